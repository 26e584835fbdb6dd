// The bridge server: start-up and wiring.
//
// `run` reads the configuration from the environment (agent_config.h), opens the vault,
// builds the HTTP application and serves on 127.0.0.1 until the process is asked to
// stop. Every failure before serving prints one Turkish line on standard error and
// returns non-zero. The pieces: the HTTP edge (http_edge.h), the route table
// (routes.h), the endpoint families (endpoints.h).
#pragma once

#include <string>

namespace orv {

inline constexpr const char* kAppTitle = "Orvanta Yerel Kasa Ajanı";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kDatabaseFileName = "yerel-kasa.db";
inline constexpr const char* kPairHeader = "X-ORV-Pair";

// 24 bytes of the secure random generator in URL-safe base64 without padding.
std::string pairing_token();

int run();

}  // namespace orv
