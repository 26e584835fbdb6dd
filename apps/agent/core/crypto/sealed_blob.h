// Sealed blobs: bytes encrypted and authenticated under a 32-byte key, written as one
// base64 text that fits into a JSON string.
//
//   b64(IV 12 | AES-256-GCM ciphertext n | tag 16), no associated data, no version byte.
//
// Free functions, any number of threads. Failures throw CryptoError.
#pragma once

#include "crypto/crypto_types.h"
#include "text/secret_bytes.h"

#include <string>
#include <string_view>

namespace orv {

// A fresh IV each call. Throws when the key is not 32 bytes (or the generator or the
// cipher fails).
std::string seal_blob(ByteView master_key, ByteView plaintext);
std::string seal_blob(ByteView master_key, std::string_view plaintext);

// Throws on bad base64, fewer than 28 bytes, a key that is not 32 bytes, or a tag that
// does not verify (wrong key and altered blob are not told apart); no part of the
// plaintext escapes.
SecretBytes open_blob(ByteView master_key, std::string_view blob_b64);

}  // namespace orv
