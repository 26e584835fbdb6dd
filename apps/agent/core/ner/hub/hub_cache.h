// Finds a model folder offline, the way the model hub's own client lays out its cache:
//   a path ("/...", "./...", "../...") the folder, used as it is;
//   "org/name" (or "name")             <cache>/models--org--name/snapshots/<commit>/,
//                                      <commit> being the text of .../refs/main;
//   <cache>                            HF_HUB_CACHE, else HF_HOME/hub, else
//                                      XDG_CACHE_HOME/huggingface/hub, else
//                                      ~/.cache/huggingface/hub.
// Nothing is downloaded. Identifiers are checked before any path is built from them:
// only letters, digits, "_", "-" and "." in at most two parts, no ".." or "--", and a
// commit of letters and digits only, so an identifier can never name a path outside
// the cache. A value is a folder only when it is written as a path, so a folder named like
// an identifier in whatever directory the agent starts in is never taken for the model.
// Nothing is used that another account could have changed: the cache folder, the model's
// folders in it and a folder the user names must be the user's own and closed to others
// (platform::folder_trust), and a snapshot's links must lead into the model's own folder.
// Functions of their arguments and the file system, thread-safe.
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

// From a lookup that gives nullopt for an unset variable (the agent's configuration).
HubEnv hub_env_from(const std::function<std::optional<std::string>(const char*)>& lookup);

// The cache folder that `env` names (it need not exist); nullopt when nothing does.
std::optional<std::filesystem::path> hub_cache_dir(const HubEnv& env);

// True for "name" and "org/name" in the hub's identifier alphabet (see above).
bool is_valid_hub_id(const std::string& id);

// True when `value` is written as a folder's path: absolute, or beginning with "./" or
// "../" (Windows: also a drive letter, a leading backslash or "/", and ".\" or "..\").
bool names_model_folder(const std::string& value);

// "models--org--name": the model's folder in the cache.
std::string hub_model_folder_name(const std::string& repo_id);

// The first folder of the cache that another account could change: the cache folder, the
// model's folder and the folders in it that hold its files (blobs, refs, snapshots, the
// snapshot of `commit` when given) and its lock folders. Folders that do not exist yet
// pass. nullopt when every one is the user's own.
std::optional<std::filesystem::path> untrusted_cache_folder(const std::filesystem::path& cache,
                                                            const std::string& repo_id,
                                                            const std::string& commit = "");

// Whether every link in `snapshot` leads to a file inside `model_folder` (copies pass).
bool snapshot_stays_inside(const std::filesystem::path& snapshot, const std::filesystem::path& model_folder);

// The model folder for `model_id`, or nullopt when there is none to be found or it is not
// to be trusted (see above).
std::optional<std::filesystem::path> resolve_model_dir(const std::string& model_id, const HubEnv& env);

// True when `dir` holds every file the loader reads: config.json, tokenizer_config.json,
// vocab.txt and model.safetensors or pytorch_model.bin (links followed).
bool is_complete_model_dir(const std::filesystem::path& dir);

}  // namespace orv::ner
