/*
 * Turns a model id or a folder path into a local folder to load, reading only the environment and
 * the disk. For an id, the environment gives the cache, the id its model folder, refs/main the
 * commit, and the commit the snapshot folder. Ids and commits are checked as text before they
 * become path parts; then folder trust and the places links lead to are checked on disk. A failed
 * step gives nullopt or false, with no reason attached. Whether the folder holds all its files is
 * a separate question, which resolve_model_dir does not ask.
 */
#include "ner/hub/hub_cache.h"

#include "ner/checkpoint/weight_formats.h"
#include "platform/platform.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace orv::ner {
namespace {

namespace fs = std::filesystem;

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
  // "--" stands for the slash in the cache's folder names: were it allowed here, "a--b/c" and
  // "a/b--c" would both become "models--a--b--c".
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
    // "~/models" loses two characters, since a right side that kept its slash would be absolute
    // and replace the home folder instead of extending it. A bare "~" loses one, and "~name" never
    // gets here.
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
  // A file shorter than the buffer sets the stream's fail bit, so the byte count, not the stream's
  // state, tells what was read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A ref file may end in a newline, which is_valid_commit would refuse. Leading blanks stay and
  // make the ref invalid.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (!is_valid_commit(text)) return std::nullopt;
  return text;
}

}  // namespace

HubEnv hub_env_from(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto value = [&](const char* name) -> std::optional<std::string> {
    auto v = lookup(name);
    // An empty variable counts as unset, so hub_cache_dir falls through to the next one.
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

// The first variable set wins, whether or not its folder exists. HF_HUB_CACHE is the cache itself,
// while HF_HOME=/data/hf gives /data/hf/hub.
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
  // For "org/" this view has length 0, which is_valid_part refuses.
  const std::string_view name(id.data() + slash + 1, id.size() - slash - 1);
  return name.find('/') == std::string_view::npos && is_valid_part(org) && is_valid_part(name);
}

// Decided by the text alone: "org/name" is an id even where such a folder exists in the working
// directory.
bool names_model_folder(const std::string& value) {
  if (value.starts_with("./") || value.starts_with("../")) return true;
#ifdef _WIN32
  if (value.starts_with("\\") || value.starts_with("/") || value.starts_with(".\\") || value.starts_with("..\\")) {
    return true;
  }
  // "C:model" is relative to the drive's current folder, so is_absolute() would miss it.
  if (value.size() >= 2 && value[1] == ':' && ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'))) {
    return true;
  }
#endif
  return !value.empty() && platform::utf8_path(value).is_absolute();
}

std::string hub_model_folder_name(const std::string& repo_id) {
  std::string folder = "models--" + repo_id;
  if (const std::size_t slash = folder.find('/'); slash != std::string::npos) folder.replace(slash, 1, "--");
  return folder;
}

std::optional<fs::path> untrusted_cache_folder(const fs::path& cache, const std::string& repo_id,
                                               const std::string& commit) {
  const std::string folder = hub_model_folder_name(repo_id);
  const fs::path repo = cache / folder;
  std::vector<fs::path> folders = {cache,          repo,           repo / "blobs", repo / "refs", repo / "snapshots",
                                   cache / ".locks", cache / ".locks" / folder};
  if (!commit.empty()) folders.push_back(repo / "snapshots" / commit);
  for (const fs::path& dir : folders) {
    const auto trust = platform::folder_trust(dir);
    // A missing folder passes, as a cache not yet filled has few of these.
    if (trust != platform::FolderTrust::kOwn && trust != platform::FolderTrust::kMissing) return dir;
  }
  return std::nullopt;
}

bool snapshot_stays_inside(const fs::path& snapshot, const fs::path& model_folder) {
  std::error_code ec;
  const fs::path root = platform::resolved_path(model_folder, ec);
  if (ec) return false;
  const fs::path here = platform::resolved_path(snapshot, ec);
  if (ec) return false;
  const auto inside = [&root](const fs::path& p) {
    // Compared part by part, so "models--a--bc" is not taken to be inside "models--a--b" as a
    // string prefix would be. The root itself does not count as inside.
    const auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() && q != p.end();
  };
  if (!inside(here)) return false;
  // Every entry where it leads, not only what std::filesystem calls a link: on Windows it
  // calls nothing so.
  for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = platform::resolved_path(it->path(), ec);
    // A dangling link is a missing file, which the completeness check reports.
    if (ec) {
      // Left set, the error would end the loop and turn the final result false.
      ec.clear();
      continue;
    }
    if (!inside(target)) return false;
  }
  // An error in opening or advancing the iterator also ends the loop, so the entries count as
  // checked only when none is left.
  return !ec;
}

std::optional<fs::path> resolve_model_dir(const std::string& model_id, const HubEnv& env) {
  if (model_id.empty()) return std::nullopt;
  if (names_model_folder(model_id)) {
    const fs::path dir = platform::utf8_path(model_id);
    // Unlike in the cache check, a missing folder is refused here.
    if (platform::folder_trust(dir) != platform::FolderTrust::kOwn) return std::nullopt;
    return dir;
  }
  if (!is_valid_hub_id(model_id)) return std::nullopt;
  const auto cache = hub_cache_dir(env);
  if (!cache) return std::nullopt;

  const fs::path repo = *cache / hub_model_folder_name(model_id);
  // Comes before refs/main is read, so that the commit is not taken from a folder someone else
  // controls.
  if (untrusted_cache_folder(*cache, model_id)) return std::nullopt;
  const auto commit = read_ref(repo / "refs" / "main");
  if (!commit) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / *commit;
  std::error_code ec;
  // Needed before the next check, which lets a missing snapshot folder pass.
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  if (untrusted_cache_folder(*cache, model_id, *commit) || !snapshot_stays_inside(snapshot, repo)) return std::nullopt;
  return snapshot;
}

bool is_complete_model_dir(const fs::path& dir) {
  std::error_code ec;
  for (const char* name : {"config.json", "tokenizer_config.json", "vocab.txt"}) {
    // Follows links, so an entry linking to its blob counts and a dangling one does not.
    if (!fs::is_regular_file(dir / name, ec)) return false;
  }
  return weights_in(dir) != nullptr;
}

}  // namespace orv::ner
