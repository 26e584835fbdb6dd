// The primitives under the key crypto core: AES-256-GCM, HKDF-SHA256,
// PBKDF2-HMAC-SHA256, SHA-256, the secure random generator and the core's base64.
// Key slots, sealed blobs and pairing are built on them; known-answer tests pin them.
// Code outside the crypto core includes those headers, not this one.
//
// Stateless, any number of threads. Every failure throws CryptoError; derived keys and
// decrypted bytes come back in SecretBytes.
#pragma once

#include "crypto/crypto_types.h"
#include "text/secret_bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::size_t kAes256KeyLen = 32;
inline constexpr std::size_t kGcmIvLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;

// Fills `out` from the operating system's secure generator.
void random_fill(std::span<std::uint8_t> out);

// SHA-256 over the concatenation of `parts`, without building it (a part may be a key).
Sha256Digest sha256(std::initializer_list<ByteView> parts);

// AES-256-GCM with a 12-byte IV and no associated data; the result is the ciphertext
// followed by the 16-byte tag. Throws on a key that is not 32 bytes or an IV that is not
// 12; decryption also on a tag that does not verify (nothing of the plaintext escapes).
Bytes gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext);
SecretBytes gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext_and_tag);

// HKDF-SHA256 (RFC 5869): extract with `salt`, expand with `info` to `length` bytes.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// PBKDF2-HMAC-SHA256 (RFC 8018), one 32-byte block. Throws when iters < 1.
SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::int64_t iters);

// Standard base64 with "=" padding. Decoding is lenient (ASCII outside the alphabet is
// skipped) and throws on a character outside ASCII or on wrong padding.
std::string _b64(ByteView data);
Bytes _unb64(std::string_view text);

}  // namespace orv
