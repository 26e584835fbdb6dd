// SHA-256 over content that arrives in pieces or is too large to hold at once (a model
// file of gigabytes checked against the digest its hub announced).
//
// One object per digest, used by one thread at a time. The constructor and update throw
// CryptoError when libcrypto fails, LibraryUnavailable when it cannot be loaded.
#pragma once

#include "crypto/crypto_types.h"

#include <memory>
#include <string>

namespace orv {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(ByteView data);
  // The digest of everything given so far; the stream is spent afterwards (a further
  // call throws CryptoError).
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest as 64 lower-case hex characters.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace orv
