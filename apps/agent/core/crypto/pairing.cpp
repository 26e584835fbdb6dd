/*
 * Makes P-256 key pairs, combines one side's private key with the other's public key, and uses the
 * resulting 32-byte key to seal or open a master key and to show a short code. The public key
 * travels as fixed-size DER, so its length and form byte are tested before OpenSSL parses it, and
 * its curve and point afterwards. The functions share no state: the caller carries the shared key
 * from one step to the next.
 */
#include "crypto/pairing.h"

#include "crypto/openssl_library.h"
#include "crypto/pairing_internal.h"
#include "crypto/primitives.h"
#include "crypto/sealed_blob.h"

#include <cstdint>

namespace orv {
namespace {

[[noreturn]] void fail() { throw CryptoError(); }

void check(bool ok) {
  if (!ok) fail();
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { openssl().EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { openssl().EVP_PKEY_free(k); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kSharedKeyLen = 32;
// DER SubjectPublicKeyInfo of a P-256 key with an uncompressed point:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 00 04 X Y } }.
constexpr std::size_t kSpkiLen = 91;
// The point starts here and takes 1 form byte, 32 bytes of X and 32 of Y: 26 + 65 = 91, the whole
// length.
constexpr std::size_t kSpkiPointOffset = 26;  // the 0x04 form byte of the point

}  // namespace

// Defined here so that the header needs only OpenSSL's type declarations, not the library table.
void PairPrivateKey::Free::operator()(EVP_PKEY* pkey) const noexcept { openssl().EVP_PKEY_free(pkey); }

PairKeypair pair_new_keypair() {
  Pkey pkey(openssl().EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")));
  check(pkey != nullptr);
  // With a null target i2d_PUBKEY only reports the length; the second call writes the bytes and
  // moves `p` past them, hence a pointer apart from `der`.
  const int len = openssl().i2d_PUBKEY(pkey.get(), nullptr);
  check(len == static_cast<int>(kSpkiLen));
  Bytes der(kSpkiLen);
  unsigned char* p = der.data();
  check(openssl().i2d_PUBKEY(pkey.get(), &p) == len);
  check(der[kSpkiPointOffset] == 0x04);
  return PairKeypair{PairPrivateKey(pkey.release()), _b64(der)};
}

SecretBytes pair_shared_key(const PairPrivateKey& my_priv, std::string_view their_pub_b64) {
  check(static_cast<bool>(my_priv));
  const Bytes der = _unb64(their_pub_b64);
  // Only the uncompressed P-256 form has this length and form byte; the decoder and the
  // curve check below refuse everything else that might share them.
  if (der.size() != kSpkiLen || der[kSpkiPointOffset] != 0x04) fail();
  // d2i_PUBKEY moves `p` to the end of what it parsed, so a shorter structure padded to 91 bytes
  // fails the comparison below.
  const unsigned char* p = der.data();
  Pkey peer(openssl().d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!peer || p != der.data() + der.size()) fail();
  if (openssl().EVP_PKEY_is_a(peer.get(), "EC") != 1) fail();
  char group[64] = {0};
  std::size_t group_len = 0;
  if (openssl().EVP_PKEY_get_utf8_string_param(peer.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                     sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    fail();
  }

  PkeyCtx ctx(openssl().EVP_PKEY_CTX_new_from_pkey(nullptr, my_priv.get(), nullptr));
  // validate_peer = 1: the point must lie on the curve and not be the identity.
  check(ctx && openssl().EVP_PKEY_derive_init(ctx.get()) == 1 &&
        openssl().EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) == 1);
  std::size_t z_len = 0;
  // The null buffer asks for the size, which for P-256 is the 32 bytes of the x-coordinate.
  check(openssl().EVP_PKEY_derive(ctx.get(), nullptr, &z_len) == 1 && z_len == kSharedKeyLen);
  SecretBytes z(z_len);
  check(openssl().EVP_PKEY_derive(ctx.get(), z.data(), &z_len) == 1 && z_len == kSharedKeyLen);
  return hkdf_sha256(z, bytes_of(kPairSalt), bytes_of(kPairInfo), kSharedKeyLen);
}

std::string pair_seal_master(ByteView shared_key, ByteView master_key) {
  return seal_blob(shared_key, master_key);
}

SecretBytes pair_open_master(ByteView shared_key, std::string_view blob_b64) {
  return open_blob(shared_key, blob_b64);
}

// The first four digest bytes, read big-endian, are reduced modulo 1000000: FF FF FF FF is
// 4294967295 and gives "967295".
std::string pair_verification_code(ByteView shared_key) {
  const Sha256Digest digest = sha256({bytes_of(kVerifyLabel), shared_key});
  const std::uint32_t v = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string out(6, '0');
  std::uint32_t n = v % 1000000;
  // Digits are filled from the right, so a remainder of 42 leaves the leading zeros in "000042".
  for (int i = 5; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out;
}

}  // namespace orv
