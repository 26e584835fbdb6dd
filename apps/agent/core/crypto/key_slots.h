// The vault's master key, its key slots, recovery codes and the vault fingerprint.
//
// Key slot:  {"salt": b64(16 bytes), "iv": b64(12 bytes), "wrapped": b64(32+16 bytes),
//             "iters": integer}  (members in this order)
// Slot set:  {"password": slot, "recovery": slot, ...further named slots}
//
// Free functions of their arguments and of the secure random generator: nothing is
// cached or shared, any number of threads may call them. Every failure throws
// CryptoError; master keys come back in SecretBytes. Each make or open runs the slot's
// full PBKDF2 count on the calling thread (about a quarter of a second at the default):
// call them with no lock held that others wait behind.
#pragma once

#include "crypto/crypto_types.h"
#include "text/json_text.h"
#include "text/secret_bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// PBKDF2 count of every slot made here, and of a slot that carries no "iters".
inline constexpr std::int64_t kPbkdf2Iters = 600000;
// A slot asking for more rounds is refused before deriving: a slot set from a foreign
// backup must not pin a worker thread for hours.
inline constexpr std::int64_t kMaxSlotIters = 10000000;
// Crockford Base32: digits, then upper-case letters without I, L, O, U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 19 characters: four groups of four kCodeAlphabet characters joined by "-".
std::string generate_recovery_code();

// Full root-locale upper-casing, keeps letters and numeric characters only, then
// O->0, I->1, L->1. Never throws (invalid UTF-8 sequences are dropped).
std::string normalize_code(std::string_view code);

// Wraps a 32-byte master key under `secret` with a fresh salt and IV. Throws when the
// secret is not valid UTF-8, iters is not in 1..kMaxSlotIters or the key is not 32 bytes.
Json make_slot(ByteView master_key, std::string_view secret,
               std::int64_t iters = kPbkdf2Iters);

// The 32-byte master key. Throws on a wrong secret, an altered slot or a malformed one
// (not an object; salt/iv/wrapped missing, not strings or bad base64; iv not 12 bytes;
// wrapped not 48 bytes; iters present but not an integer in 1..kMaxSlotIters).
// Malformed slots fail before any derivation. An absent "iters" means kPbkdf2Iters.
SecretBytes open_slot(std::string_view secret, const Json& slot);

struct VaultKeys {
  SecretBytes master_key;  // 32 fresh random bytes
  Json slots;              // {"password": ..., "recovery": ...}
};
// The recovery slot is made under normalize_code(recovery_code).
VaultKeys new_vault_keys(std::string_view vault_password, std::string_view recovery_code);

// Open the "password" / "recovery" slot. Every failure, whatever the shape of `slots`,
// is a CryptoError (callers treat them all as a wrong secret).
SecretBytes unlock_with_password(std::string_view vault_password, const Json& slots);
SecretBytes unlock_with_recovery(std::string_view recovery_code, const Json& slots);

// A copy of `slots` with a new slot (default count) under `name`; a slot of that name is
// replaced in place, a new name goes last. `slots` itself is not changed.
Json add_slot(ByteView master_key, std::string_view name, std::string_view secret,
              const Json& slots);

// 32 lower-case hex characters that name the vault without revealing its key: the
// first 16 bytes of SHA-256 over a fixed label and the key.
std::string vault_fingerprint(ByteView master_key);

}  // namespace orv
