// Byte views and the one error type shared by the key crypto core.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orv {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline ByteView bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every failure of the key crypto core. The text is fixed and never holds secret
// material; callers decide what the user is told.
struct CryptoError : std::runtime_error {
  CryptoError() : std::runtime_error("key crypto operation failed") {}
};

}  // namespace orv
