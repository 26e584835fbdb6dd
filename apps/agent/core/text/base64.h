// Base64 forms used by the agent. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Standard alphabet (RFC 4648) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Lenient decoder: ASCII characters outside the alphabet are skipped; "=" ends the
// data once a group holds at least two characters and enough padding follows (a "=" at
// the start of a group is skipped); anything after a complete padding is ignored.
// Fails (nullopt) on a byte outside ASCII and when the data characters do not form
// whole groups (wrong padding).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding.
std::string base64url_encode_nopad(std::span<const std::uint8_t> data);

}  // namespace orv
