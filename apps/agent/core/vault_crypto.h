// Key crypto core: master key, key slots, recovery codes, vault fingerprint, sealed
// blobs and the device pairing primitives.
//
// Every operation is a free function of its arguments and of OpenSSL's secure random
// generator; nothing is cached or shared, so any number of threads may call them at once.
// Failures throw CryptoError, whose text is fixed and never holds secret material;
// callers decide what the user is told. Secrets come back in SecretBytes (wiped when
// dropped). Byte inputs are read-only views; a SecretBytes converts to one.
//
// Key slot:  {"salt": b64(16 bytes), "iv": b64(12 bytes), "wrapped": b64(32+16 bytes),
//             "iters": integer}  (members in this order)
// Slot set:  {"password": slot, "recovery": slot, ...further named slots}
// Sealed blob: b64(IV 12 | AES-256-GCM ciphertext n | tag 16), no associated data.
#pragma once

#include "json_text.h"
#include "secret_bytes.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

struct CryptoError : std::runtime_error {
  CryptoError() : std::runtime_error("key crypto operation failed") {}
};

// PBKDF2 count of every slot made here, and of a slot that carries no "iters".
inline constexpr std::int64_t PBKDF2_ITERS = 600000;
// A slot asking for more rounds is refused before deriving: a slot set from a foreign
// backup must not pin a worker thread for hours.
inline constexpr std::int64_t MAX_SLOT_ITERS = 10000000;
// Crockford Base32: digits, then upper-case letters without I, L, O, U.
inline constexpr std::string_view CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Fixed labels; changing any of them orphans every fingerprint or pairing made before.
inline constexpr std::string_view _FINGERPRINT_LABEL{"orvanta-fp-v1.0\0", 16};
inline constexpr std::string_view _PAIR_SALT{"orv-pair-salt-v1", 16};
inline constexpr std::string_view _PAIR_INFO{"orvanta-pair-v1.0", 17};
inline constexpr std::string_view _VERIFY_LABEL{"vc", 2};

// ---- base64 (standard alphabet, "=" padding; lenient decoding) ----

std::string _b64(ByteView data);
// Throws CryptoError when the text is not valid base64 by the lenient rule.
Bytes _unb64(std::string_view text);

// ---- master key, key slots, recovery codes (all throw CryptoError) ----

// 19 characters: four groups of four CODE_ALPHABET characters joined by "-".
std::string generate_recovery_code();

// Full root-locale upper-casing, keeps letters and numeric characters only, then
// O->0, I->1, L->1. Never throws (invalid UTF-8 sequences are dropped).
std::string normalize_code(std::string_view code);

// PBKDF2-HMAC-SHA256 of the UTF-8 secret, 32 bytes. Throws when the secret is not valid
// UTF-8 (e.g. holds an encoded lone surrogate) or iters is not in 1..MAX_SLOT_ITERS.
SecretBytes _derive_kek(std::string_view secret, ByteView salt, std::int64_t iters);

// Wraps a 32-byte master key under `secret` with a fresh salt and IV.
// Throws as _derive_kek, or when the master key is not 32 bytes.
Json make_slot(ByteView master_key, std::string_view secret,
               std::int64_t iters = PBKDF2_ITERS);

// The 32-byte master key. Throws on a wrong secret, an altered slot or a malformed one
// (not an object; salt/iv/wrapped missing, not strings or bad base64; iv not 12 bytes;
// wrapped not 48 bytes; iters present but not an integer in 1..MAX_SLOT_ITERS).
// Malformed slots fail before any derivation. An absent "iters" means PBKDF2_ITERS.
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

// 32 lower-case hex characters: the first 16 bytes of SHA-256(_FINGERPRINT_LABEL | key).
std::string vault_fingerprint(ByteView master_key);

// ---- sealed blobs ----

// Throws CryptoError when the key is not 32 bytes (or the generator/cipher fails).
std::string seal_blob(ByteView master_key, ByteView plaintext);
std::string seal_blob(ByteView master_key, std::string_view plaintext);
// Throws CryptoError on bad base64, fewer than 28 bytes, a key that is not 32 bytes, or
// a tag that does not verify (wrong key and altered blob are not told apart).
SecretBytes open_blob(ByteView master_key, std::string_view blob_b64);

// ---- device pairing ----

// Owns one P-256 private key (an EVP_PKEY); move-only, freed (and cleared by OpenSSL)
// when dropped. Never serialised.
class PairPrivateKey {
 public:
  PairPrivateKey() noexcept = default;
  // Takes ownership of `pkey`.
  explicit PairPrivateKey(EVP_PKEY* pkey) noexcept : pkey_(pkey) {}
  EVP_PKEY* get() const noexcept { return pkey_.get(); }
  explicit operator bool() const noexcept { return pkey_ != nullptr; }

 private:
  struct Free {
    void operator()(EVP_PKEY* pkey) const noexcept;
  };
  std::unique_ptr<EVP_PKEY, Free> pkey_;
};

struct PairKeypair {
  PairPrivateKey priv;
  std::string pub_b64;  // b64 of the 91-byte DER SubjectPublicKeyInfo, 124 characters
};
PairKeypair pair_new_keypair();

// HKDF-SHA256(ECDH x-coordinate, _PAIR_SALT, _PAIR_INFO), 32 bytes. Throws CryptoError
// when the text is not base64, not exactly one DER SubjectPublicKeyInfo, not a P-256
// point in uncompressed form, or not a valid point.
SecretBytes pair_shared_key(const PairPrivateKey& my_priv, std::string_view their_pub_b64);

// seal_blob / open_blob under the shared key.
std::string pair_seal_master(ByteView shared_key, ByteView master_key);
SecretBytes pair_open_master(ByteView shared_key, std::string_view blob_b64);

// Six decimal digits: big-endian first 4 bytes of SHA-256(_VERIFY_LABEL | key) mod 10^6.
std::string pair_verification_code(ByteView shared_key);

// ---- primitives, exposed for known-answer tests ----

// AES-256-GCM, 12-byte IV, no associated data; result is ciphertext | 16-byte tag.
Bytes _gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext);
SecretBytes _gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext_and_tag);
SecretBytes _hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace orv
