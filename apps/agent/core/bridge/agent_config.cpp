/*
 * Builds the agent's settings from named variables, asking for each through the lookup function
 * the caller passes in; process_env is the lookup backed by the real environment. The parsing
 * helpers throw StartupError themselves and a detector error is rethrown as one, so the first bad
 * setting ends the load and no half-filled configuration is returned.
 */
#include "bridge/agent_config.h"

#include "platform/platform.h"
#include "text/messages.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <charconv>

#ifndef ORV_DEFAULT_ORIGINS
#define ORV_DEFAULT_ORIGINS "https://orvanta.com.tr,https://www.orvanta.com.tr,https://203.0.113.24"
#endif

namespace orv {

std::optional<std::string> process_env(const char* name) {
  return platform::environment_variable(name);
}

int parse_port(std::string_view text) {
  std::string_view s = trim_view(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most ten digits always fit a long long, so the from_chars result needs no check; eleven are
  // refused even when they are leading zeros. The sign is taken off by hand because from_chars
  // does not accept "+". "-5" passes here and fails the range check.
  if (s.empty() || s.size() > 10 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw StartupError(msg::kBadPort);
  }
  long long value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (negative) value = -value;
  if (value < 1 || value > 65535) throw StartupError(msg::kBadPort);
  return static_cast<int>(value);
}

std::vector<std::string> parse_origins(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_view(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - start));
    // The piece is stored before the end test, so the text after the last comma counts too: "a,,b"
    // gives a and b.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool parse_keep(std::string_view text) {
  bool kamu = false;
  for (const std::string& entry : parse_origins(text)) {
    std::string lower = entry;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "kamu") {
      kamu = true;
      continue;
    }
    // One line on standard error whatever the entry holds.
    std::string shown;
    // The cast matters where char is signed: UTF-8 bytes would be negative there, and Turkish
    // letters would turn into "?".
    for (const char c : entry) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    throw StartupError(std::string(msg::kUnknownKeep) + "'" + shown + "'");
  }
  return kamu;
}

AgentConfig load_config(const EnvLookup& env) {
  AgentConfig config;
  config.port = parse_port(env("ORV_AGENT_PORT").value_or(kDefaultPort));
  // Set but empty differs from unset: an empty data variable still bypasses the home directory,
  // and an empty port is refused instead of defaulted.
  if (auto data = env("ORV_AGENT_DATA")) {
    config.data_dir = platform::utf8_path(*data);
  } else {
    const auto home = platform::home_directory();
    if (!home) throw StartupError(msg::kNoHome);
    config.data_dir = *home / kDataDirName;
  }
  config.allowed_origins = parse_origins(env("ORV_AGENT_ORIGINS").value_or(ORV_DEFAULT_ORIGINS));
  config.recognizer = recognizer_settings(env);
  try {
    config.detectors = parse_detector_setting(env("ORV_DETECT").value_or(""));
  } catch (const DetectorSettingError& e) {
    throw StartupError(e.what());
  }
  config.keep_public_bodies = parse_keep(env("ORV_KEEP").value_or(""));
  return config;
}

}  // namespace orv
