// Inside the key slots, for their tests and benchmarks.
#pragma once

#include "crypto/crypto_types.h"
#include "text/secret_bytes.h"

#include <cstdint>
#include <string_view>

namespace orv {

// Hashed before the master key for the fingerprint; changing it orphans every
// fingerprint made before.
inline constexpr std::string_view kFingerprintLabel{"orvanta-fp-v1.0\0", 16};

// The slot's key-encryption key: PBKDF2-HMAC-SHA256 of the UTF-8 secret, 32 bytes.
// Throws when the secret is not valid UTF-8 (e.g. holds an encoded lone surrogate) or
// iters is not in 1..kMaxSlotIters.
SecretBytes derive_kek(std::string_view secret, ByteView salt, std::int64_t iters);

}  // namespace orv
