// Device pairing: hands a vault's master key from one device to another over an
// ephemeral P-256 ECDH agreement, confirmed by a six-digit code that the user compares
// on both screens. No endpoint calls these; the channel between the devices is the
// caller's.
//
//   1. Each device: pair_new_keypair(), send pub_b64 to the other.
//   2. Each device: pair_shared_key(own priv, other's pub_b64), show
//      pair_verification_code(shared key); the user confirms both show the same digits.
//   3. A: pair_seal_master(shared key, master key) -> B: pair_open_master(...).
//
// Free functions, any number of pairings at once. Failures throw CryptoError.
#pragma once

#include "crypto/crypto_types.h"
#include "text/secret_bytes.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace orv {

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

// HKDF-SHA256 over the ECDH x-coordinate under fixed labels, 32 bytes. Throws when the
// text is not base64, not exactly one DER SubjectPublicKeyInfo, not a P-256 point in
// uncompressed form, or not a valid point.
SecretBytes pair_shared_key(const PairPrivateKey& my_priv, std::string_view their_pub_b64);

// seal_blob / open_blob under the shared key.
std::string pair_seal_master(ByteView shared_key, ByteView master_key);
SecretBytes pair_open_master(ByteView shared_key, std::string_view blob_b64);

// Six decimal digits with leading zeros, from SHA-256 over a fixed label and the key.
std::string pair_verification_code(ByteView shared_key);

}  // namespace orv
