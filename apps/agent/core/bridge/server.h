// The bridge server: configuration, agent state, access guards, routes and handlers.
//
// `run` reads the configuration from the environment, opens the vault, builds the HTTP
// application and serves on 127.0.0.1 until the process is asked to stop. Every failure
// before serving prints one Turkish line on standard error and returns non-zero.
#pragma once

#include "masking/detectors.h"
#include "ner/recognizer_service.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

inline constexpr const char* kAppTitle = "Orvanta Yerel Kasa Ajanı";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kDatabaseFileName = "yerel-kasa.db";
inline constexpr const char* kDataDirName = ".orvanta-yerel-kasa";
inline constexpr const char* kDefaultPort = "8791";
inline constexpr const char* kPairHeader = "X-ORV-Pair";

// A start-up failure; what() is the Turkish line shown to the user.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AgentConfig {
  int port = 0;
  std::filesystem::path data_dir;
  std::vector<std::string> allowed_origins;
  RecognizerSettings recognizer;  // used at the first detection or POST /ner/prepare
  DetectorSet detectors;          // ORV_DETECT: the rows of the detector table that run
};

// Environment lookup: nullopt when the variable is not set (a set, empty one is "").
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Trimmed whole decimal number, optionally signed, within 1..65535; else StartupError.
int parse_port(std::string_view text);
// Split at every ",", pieces trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> parse_origins(std::string_view text);
// Reads port, then data directory, then origins, then the recognizer's settings (which
// never fail), then ORV_DETECT. Throws StartupError.
AgentConfig load_config(const EnvLookup& env);

// 24 bytes of the secure random generator in URL-safe base64 without padding.
std::string pairing_token();

// The effective user id: the first candidate that is present and not empty, else "local".
std::string effective_user_id(const std::optional<std::string>& first,
                              const std::optional<std::string>& second = std::nullopt);

int run();

}  // namespace orv
