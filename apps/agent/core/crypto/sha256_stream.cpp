/*
 * Incremental SHA-256 over libcrypto's EVP digest calls: the constructor starts a context, update
 * feeds it, and finish takes the digest and drops the context, whose absence makes later calls
 * throw.
 */
#include "crypto/sha256_stream.h"

#include "crypto/openssl_library.h"

namespace orv {

struct Sha256Stream::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { openssl().EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Context>()) {
  ctx_->md.reset(openssl().EVP_MD_CTX_new());
  if (!ctx_->md || openssl().EVP_DigestInit_ex(ctx_->md.get(), openssl().EVP_sha256(), nullptr) != 1) {
    throw CryptoError();
  }
}

// Defined here because unique_ptr can delete Context only where the type is complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(ByteView data) {
  if (!ctx_->md || openssl().EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) throw CryptoError();
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  const bool ok = ctx_->md && openssl().EVP_DigestFinal_ex(ctx_->md.get(), digest.data(), &len) == 1 &&
                  len == digest.size();
  // Dropped before the result is checked, so a failed finish spends the stream too.
  ctx_->md.reset();
  if (!ok) throw CryptoError();
  return digest;
}

std::string hex_digest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const std::uint8_t b : digest) {
    // High four bits first: 0xA7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace orv
