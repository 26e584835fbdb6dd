// The agent's configuration: every setting, read from the environment in one step when
// the agent starts (load_config) and passed down from there; nothing below reads the
// environment.
//
// A new setting: a member of AgentConfig (or of RecognizerSettings for the recognizer),
// and its reading in load_config (agent_config.cpp), with the default it had before.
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

inline constexpr const char* kDataDirName = ".orvanta-yerel-kasa";
inline constexpr const char* kDefaultPort = "8791";

// A start-up failure; what() is the Turkish line shown to the user.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AgentConfig {
  int port = 0;                                // ORV_AGENT_PORT
  std::filesystem::path data_dir;              // ORV_AGENT_DATA, else ~/.orvanta-yerel-kasa
  std::vector<std::string> allowed_origins;    // ORV_AGENT_ORIGINS, else the built-in list
  RecognizerSettings recognizer;  // used at the first detection or POST /ner/prepare
  DetectorSet detectors;          // ORV_DETECT: the rows of the detector table that run
  bool keep_public_bodies = false;  // ORV_KEEP=kamu
};

// Environment lookup: nullopt when the variable is not set (a set, empty one is "").
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Trimmed whole decimal number, optionally signed, within 1..65535; else StartupError.
int parse_port(std::string_view text);
// Split at every ",", pieces trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> parse_origins(std::string_view text);
// ORV_KEEP: a comma-separated list, each entry trimmed, empty ones dropped, ASCII letters
// compared without regard to case; "kamu" keeps the built-in public bodies. True when
// it is named; StartupError (naming the entry) for any other entry.
bool parse_keep(std::string_view text);
// Reads port, then data directory, then origins, then the recognizer's settings (which
// never fail), then ORV_DETECT, then ORV_KEEP. Throws StartupError.
AgentConfig load_config(const EnvLookup& env);

}  // namespace orv
