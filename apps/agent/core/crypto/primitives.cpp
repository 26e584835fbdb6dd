/*
 * Wraps OpenSSL's digest, cipher, MAC and derivation calls in one-shot functions that keep nothing
 * between calls. Each builds its own context, runs it to the end and leaves the freeing to a
 * unique_ptr, which also works when a check throws midway. Return codes are compared with 1, and
 * reported lengths with the expected ones, before a result is handed back.
 */
#include "crypto/primitives.h"

#include "text/base64.h"
#include "crypto/openssl_library.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace orv {
namespace {

[[noreturn]] void fail() { throw CryptoError(); }

void check(bool ok) {
  if (!ok) fail();
}

// The deleters are noexcept although openssl() can throw: a context to free came from the loaded
// table, so the call here only returns that table.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { openssl().EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { openssl().EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { openssl().EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL's length arguments are int; feed long inputs in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // The size is tested first, so the narrowing to int cannot change it.
  check(out.size() <= INT_MAX && openssl().RAND_bytes(out.data(), static_cast<int>(out.size())) == 1);
}

// No separator or length goes between parts: {"ab", "c"} and {"a", "bc"} give the same digest, so
// callers must keep the boundaries unambiguous themselves.
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
  MdCtx ctx(openssl().EVP_MD_CTX_new());
  check(ctx && openssl().EVP_DigestInit_ex(ctx.get(), openssl().EVP_sha256(), nullptr) == 1);
  for (ByteView p : parts) {
    check(openssl().EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1);
  }
  Sha256Digest digest{};
  unsigned int len = 0;
  check(openssl().EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1 && len == digest.size());
  return digest;
}

// The caller must never repeat an IV under one key: in GCM that exposes the XOR of the two
// plaintexts and weakens the tag.
Bytes gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  // OpenSSL gets bare pointers and reads 32 and 12 bytes from them, so the sizes must be settled
  // here. Twelve is also GCM's default IV length, so none is set.
  check(key.size() == kAes256KeyLen && iv.size() == kGcmIvLen);
  CipherCtx ctx(openssl().EVP_CIPHER_CTX_new());
  check(ctx && openssl().EVP_EncryptInit_ex(ctx.get(), openssl().EVP_aes_256_gcm(), nullptr, key.data(),
                                  iv.data()) == 1);
  Bytes out(plaintext.size() + kGcmTagLen);
  std::size_t done = 0;
  // GCM returns as many bytes as it takes, so `done` serves as offset into both buffers. A 2.5 GiB
  // text takes three passes; an empty one takes none and yields just the tag.
  while (done < plaintext.size()) {
    const std::size_t n = std::min(kChunk, plaintext.size() - done);
    int len = 0;
    check(openssl().EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, plaintext.data() + done,
                            static_cast<int>(n)) == 1 &&
          static_cast<std::size_t>(len) == n);
    done += n;
  }
  int len = 0;
  // The final call adds no bytes but completes the tag, which can be read only after it. For 100
  // bytes of text the tag lands at offset 100 of 116.
  check(openssl().EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &len) == 1 && len == 0);
  check(openssl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen),
                            out.data() + done) == 1);
  return out;
}

SecretBytes gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext_and_tag) {
  // The minimum size keeps the subtraction below from wrapping; exactly 16 bytes means an empty
  // ciphertext.
  check(key.size() == kAes256KeyLen && iv.size() == kGcmIvLen &&
        ciphertext_and_tag.size() >= kGcmTagLen);
  const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagLen;
  // The tag control takes a non-const pointer, so hand it a copy.
  std::array<std::uint8_t, kGcmTagLen> tag{};
  std::memcpy(tag.data(), ciphertext_and_tag.data() + ct_len, kGcmTagLen);

  CipherCtx ctx(openssl().EVP_CIPHER_CTX_new());
  check(ctx && openssl().EVP_DecryptInit_ex(ctx.get(), openssl().EVP_aes_256_gcm(), nullptr, key.data(),
                                  iv.data()) == 1);
  // Until the final call succeeds these bytes are unauthenticated and must not be used or
  // returned.
  SecretBytes out(ct_len);
  std::size_t done = 0;
  while (done < ct_len) {
    const std::size_t n = std::min(kChunk, ct_len - done);
    int len = 0;
    check(openssl().EVP_DecryptUpdate(ctx.get(), out.data() + done, &len,
                            ciphertext_and_tag.data() + done, static_cast<int>(n)) == 1 &&
          static_cast<std::size_t>(len) == n);
    done += n;
  }
  // The expected tag has to be in place before the final call, which does the comparison.
  check(openssl().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen),
                            tag.data()) == 1);
  std::uint8_t scratch[16];
  int len = 0;
  // A tag that does not verify: `out` is wiped on the way out.
  check(openssl().EVP_DecryptFinal_ex(ctx.get(), scratch, &len) == 1 && len == 0);
  return out;
}

SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // The setters below take int lengths, so longer inputs are refused before the casts.
  check(ikm.size() <= INT_MAX && salt.size() <= INT_MAX && info.size() <= INT_MAX);
  PkeyCtx ctx(openssl().EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // The order matters: derive_init selects the operation that the setters then configure.
  check(ctx && openssl().EVP_PKEY_derive_init(ctx.get()) == 1 &&
        openssl().EVP_PKEY_CTX_set_hkdf_md(ctx.get(), openssl().EVP_sha256()) == 1 &&
        openssl().EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) ==
            1 &&
        openssl().EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
        openssl().EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) ==
            1);
  SecretBytes out(length);
  // Goes in as the buffer's capacity and comes back as the bytes written. HKDF-SHA256 can give at
  // most 255 * 32 = 8160 bytes.
  std::size_t out_len = length;
  check(openssl().EVP_PKEY_derive(ctx.get(), out.data(), &out_len) == 1 && out_len == length);
  return out;
}

// The keyed HMAC context is set up once and re-initialised each round; the library's
// PKCS5_PBKDF2_HMAC copies a whole HMAC context per round, which costs 15-25% over the
// primitive on every unlock.
SecretBytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::int64_t iters) {
  check(iters >= 1);
  constexpr std::size_t kBlockLen = 32;
  struct MacFree {
    void operator()(EVP_MAC* m) const { openssl().EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { openssl().EVP_MAC_CTX_free(c); }
  };
  const std::unique_ptr<EVP_MAC, MacFree> mac(openssl().EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  check(mac != nullptr);
  const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(openssl().EVP_MAC_CTX_new(mac.get()));
  check(ctx != nullptr);
  // A writable array because the parameter takes a non-const pointer; the 0 passed with it makes
  // OpenSSL measure the string. It must live until EVP_MAC_init has read it.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {openssl().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               openssl().OSSL_PARAM_construct_end()};
  // An empty password is a valid key of length zero: the pointer must not be null.
  static const unsigned char kNoKey[1] = {0};
  const unsigned char* key = password.empty() ? kNoKey : password.data();
  check(openssl().EVP_MAC_init(ctx.get(), key, password.size(), params) == 1);

  SecretBytes out(kBlockLen);
  SecretBytes u(kBlockLen);
  // The block number, 1 as a big-endian 32-bit integer, follows the salt in the first round. One
  // SHA-256 block is the whole output, so there is no second.
  static const unsigned char kBlockIndex[4] = {0, 0, 0, 1};
  std::size_t len = 0;
  bool ok = openssl().EVP_MAC_update(ctx.get(), salt.data(), salt.size()) == 1 &&
            openssl().EVP_MAC_update(ctx.get(), kBlockIndex, sizeof kBlockIndex) == 1 &&
            openssl().EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) == 1 && len == kBlockLen;
  check(ok);
  std::memcpy(out.data(), u.data(), kBlockLen);
  const CryptoFunctions& ssl = openssl();  // once, not three times a round
  // Round one is already in `out`, so iters = 1 skips the loop, and iters = 3 gives U1 ^ U2 ^ U3.
  for (std::int64_t i = 1; i < iters; ++i) {
    // A null key restarts the MAC with the key already set. `u` can be both input and output
    // because the update has consumed it before the final call overwrites it.
    ok = ssl.EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1 &&
         ssl.EVP_MAC_update(ctx.get(), u.data(), kBlockLen) == 1 &&
         ssl.EVP_MAC_final(ctx.get(), u.data(), &len, kBlockLen) == 1;
    check(ok);
    for (std::size_t k = 0; k < kBlockLen; ++k) out.data()[k] ^= u.data()[k];
  }
  return out;
}

std::string _b64(ByteView data) { return base64_encode(data); }

// The decoder reports bad text as an empty optional, turned here into the same CryptoError as
// other failures.
Bytes _unb64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded) fail();
  return std::move(*decoded);
}

}  // namespace orv
