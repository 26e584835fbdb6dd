// _unb64 reads every base64 member of slots, blobs and pairing keys. Besides not crashing
// it must keep the lenient rule's promises: a byte outside ASCII fails, characters outside
// the alphabet (other than "=") change nothing wherever they stand, and what _b64 writes
// reads back unchanged.
#include "fuzz_support.h"
#include "crypto/primitives.h"

#include <optional>

namespace {

std::optional<orv::Bytes> decode(std::string_view text) {
  try {
    return orv::_unb64(text);
  } catch (const orv::CryptoError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orv::fuzz::as_text(data, size);
  const std::optional<orv::Bytes> decoded = decode(text);

  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) FUZZ_CHECK(!decoded);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= text.size() / 4 * 3 + 2);
    FUZZ_CHECK(decode(orv::_b64(*decoded)) == decoded);
  }

  // A skipped character at a position chosen by the input leaves the outcome unchanged.
  if (size > 0) {
    static constexpr char kSkipped[] = {'\n', ' ', '\r', '\t', '*', '-', '_', '.', '\0', '\x7f'};
    const std::size_t at = data[0] % (size + 1);
    std::string widened(text);
    widened.insert(at, 1, kSkipped[data[size - 1] % sizeof kSkipped]);
    FUZZ_CHECK(decode(widened) == decoded);
  }

  // Any bytes survive the trip through _b64.
  const orv::ByteView bytes(data, size);
  const std::string encoded = orv::_b64(bytes);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  const std::optional<orv::Bytes> back = decode(encoded);
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), data, data + size) &&
             back->size() == size);
  return 0;
}
