/*
 * Packs a random IV and the GCM output into one base64 text, and splits such a text at the same
 * offsets to decrypt it.
 */
#include "crypto/sealed_blob.h"

#include "crypto/primitives.h"

#include <array>

namespace orv {

std::string seal_blob(ByteView master_key, ByteView plaintext) {
  if (master_key.size() != kAes256KeyLen) throw CryptoError();
  std::array<std::uint8_t, kGcmIvLen> iv{};
  random_fill(iv);
  const Bytes sealed = gcm_encrypt(master_key, iv, plaintext);
  Bytes blob;
  blob.reserve(kGcmIvLen + sealed.size());
  blob.insert(blob.end(), iv.begin(), iv.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return _b64(blob);
}

std::string seal_blob(ByteView master_key, std::string_view plaintext) {
  return seal_blob(master_key, bytes_of(plaintext));
}

SecretBytes open_blob(ByteView master_key, std::string_view blob_b64) {
  if (master_key.size() != kAes256KeyLen) throw CryptoError();
  const Bytes blob = _unb64(blob_b64);
  // With 28 bytes the plaintext is empty; 100 bytes split into 12 of IV, 72 of ciphertext and 16
  // of tag.
  if (blob.size() < kGcmIvLen + kGcmTagLen) throw CryptoError();
  const ByteView all(blob);
  return gcm_decrypt(master_key, all.first(kGcmIvLen), all.subspan(kGcmIvLen));
}

}  // namespace orv
