// open_blob on arbitrary text under a fixed key (the mappings_ct of a backup), and the
// sealing round trip on arbitrary plaintext: what seal_blob writes opens to the same bytes,
// and changing any one byte of it makes opening fail.
#include "fuzz_support.h"
#include "crypto/primitives.h"
#include "crypto/sealed_blob.h"

namespace {

using orv::fuzz::kBlobKey;

bool opens(orv::ByteView key, std::string_view blob, orv::SecretBytes* plain = nullptr) {
  try {
    orv::SecretBytes p = orv::open_blob(key, blob);
    if (plain != nullptr) *plain = std::move(p);
    return true;
  } catch (const orv::CryptoError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orv::fuzz::as_text(data, size);
  orv::SecretBytes plain;
  if (opens(kBlobKey, text, &plain)) {
    // An opened blob is IV, ciphertext and tag: 28 bytes more than its plaintext.
    const orv::Bytes raw = orv::_unb64(text);
    FUZZ_CHECK(raw.size() == plain.size() + 28);
  }
  // A key of another length is refused whatever the text.
  FUZZ_CHECK(!opens(orv::ByteView(kBlobKey).first(31), text));

  const std::string sealed = orv::seal_blob(kBlobKey, orv::ByteView(data, size));
  FUZZ_CHECK(sealed.size() == (size + 28 + 2) / 3 * 4);
  orv::SecretBytes back;
  FUZZ_CHECK(opens(kBlobKey, sealed, &back));
  FUZZ_CHECK(back.size() == size && std::equal(data, data + size, back.data()));

  orv::Bytes raw = orv::_unb64(sealed);
  const std::size_t at = size == 0 ? 0 : (data[0] * 131u + size) % raw.size();
  raw[at] ^= static_cast<std::uint8_t>(1u << (size % 8));
  FUZZ_CHECK(!opens(kBlobKey, orv::_b64(raw)));
  return 0;
}
