#include "ner/hub/hub_cache.h"

#include "platform/platform.h"

#include <fstream>
#include <string_view>
#include <system_error>

namespace orv::ner {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  auto v = platform::environment_variable(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One part of an identifier: 1 to 96 characters of [A-Za-z0-9_.-], starting and ending
// with a letter, digit or "_" (so never "." or ".."), without ".." or "--" inside.
bool is_valid_part(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  if (!is_word_char(part.front()) || !is_word_char(part.back())) return false;
  for (char c : part) {
    if (!is_word_char(c) && c != '-' && c != '.') return false;
  }
  return part.find("..") == std::string_view::npos && part.find("--") == std::string_view::npos;
}

// A commit as written in refs/main: hexadecimal in practice; letters and digits only.
bool is_valid_commit(std::string_view commit) {
  if (commit.empty() || commit.size() > 64) return false;
  for (char c : commit) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

fs::path expand_home(const std::string& value, const HubEnv& env) {
  if (env.home && (value == "~" || value.starts_with("~/"))) {
    return platform::utf8_path(*env.home) / platform::utf8_path(value.substr(value.size() > 1 ? 2 : 1));
  }
  return platform::utf8_path(value);
}

std::optional<std::string> read_ref(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (!is_valid_commit(text)) return std::nullopt;
  return text;
}

}  // namespace

HubEnv hub_env_from_process() {
  return hub_env_from([](const char* name) { return env_value(name); });
}

HubEnv hub_env_from(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto value = [&](const char* name) -> std::optional<std::string> {
    auto v = lookup(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  HubEnv env;
  env.hf_hub_cache = value("HF_HUB_CACHE");
  env.hf_home = value("HF_HOME");
  env.xdg_cache_home = value("XDG_CACHE_HOME");
  env.home = value(platform::kHomeVariable);
  return env;
}

std::optional<fs::path> hub_cache_dir(const HubEnv& env) {
  if (env.hf_hub_cache) return expand_home(*env.hf_hub_cache, env);
  if (env.hf_home) return expand_home(*env.hf_home, env) / "hub";
  if (env.xdg_cache_home) return expand_home(*env.xdg_cache_home, env) / "huggingface" / "hub";
  if (env.home) return platform::utf8_path(*env.home) / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

bool is_valid_hub_id(const std::string& id) {
  const std::size_t slash = id.find('/');
  if (slash == std::string::npos) return is_valid_part(id);
  const std::string_view org(id.data(), slash);
  const std::string_view name(id.data() + slash + 1, id.size() - slash - 1);
  return name.find('/') == std::string_view::npos && is_valid_part(org) && is_valid_part(name);
}

std::optional<fs::path> resolve_model_dir(const std::string& model_id, const HubEnv& env) {
  if (model_id.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(platform::utf8_path(model_id), ec)) return platform::utf8_path(model_id);
  if (!is_valid_hub_id(model_id)) return std::nullopt;
  const auto cache = hub_cache_dir(env);
  if (!cache) return std::nullopt;

  std::string folder = "models--" + model_id;
  if (const std::size_t slash = folder.find('/'); slash != std::string::npos) folder.replace(slash, 1, "--");
  const fs::path repo = *cache / folder;
  const auto commit = read_ref(repo / "refs" / "main");
  if (!commit) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / *commit;
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  return snapshot;
}

bool is_complete_model_dir(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"config.json", "tokenizer_config.json", "vocab.txt"}) {
    if (!fs::is_regular_file(dir / name, ec)) return false;
  }
  return fs::is_regular_file(dir / "model.safetensors", ec) || fs::is_regular_file(dir / "pytorch_model.bin", ec);
}

}  // namespace orv::ner
