// Finds a model folder offline, the way the model hub's own client lays out its cache:
//   an existing folder                 used as it is;
//   "org/name" (or "name")             <cache>/models--org--name/snapshots/<commit>/,
//                                      <commit> being the text of .../refs/main;
//   <cache>                            HF_HUB_CACHE, else HF_HOME/hub, else
//                                      XDG_CACHE_HOME/huggingface/hub, else
//                                      ~/.cache/huggingface/hub.
// Nothing is downloaded. Identifiers are checked before any path is built from them:
// only letters, digits, "_", "-" and "." in at most two parts, no ".." or "--", and a
// commit of letters and digits only, so an identifier can never name a path outside
// the cache. Pure functions of their arguments (hub_env_from_process reads the
// environment once), thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orv::ner {

// The environment values that decide where the cache is; absent or empty means unset.
struct HubEnv {
  std::optional<std::string> hf_hub_cache;
  std::optional<std::string> hf_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
};

HubEnv hub_env_from_process();
// The same from a lookup that gives nullopt for an unset variable.
HubEnv hub_env_from(const std::function<std::optional<std::string>(const char*)>& lookup);

// The cache folder that `env` names (it need not exist); nullopt when nothing does.
std::optional<std::filesystem::path> hub_cache_dir(const HubEnv& env);

// True for "name" and "org/name" in the hub's identifier alphabet (see above).
bool is_valid_hub_id(const std::string& id);

// The model folder for `model_id`, or nullopt when there is none to be found.
std::optional<std::filesystem::path> resolve_model_dir(const std::string& model_id, const HubEnv& env);

// True when `dir` holds every file the loader reads: config.json, tokenizer_config.json,
// vocab.txt and model.safetensors or pytorch_model.bin (links followed).
bool is_complete_model_dir(const std::filesystem::path& dir);

}  // namespace orv::ner
