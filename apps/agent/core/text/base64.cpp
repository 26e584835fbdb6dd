/*
 * Turns bytes into Base64 text and back. Both public encoders pass their alphabet and padding
 * choice to one shared routine, which packs three bytes into 24 bits and emits four 6-bit
 * characters. The decoder reverses this one character at a time, through a table computed at
 * compile time.
 */
#include "text/base64.h"

#include <array>

namespace orv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  // 0xFF marks a byte outside the alphabet; real values stop at 63. Only kStd is entered, so '-'
  // and '_' stay marked.
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, exact with padding and an upper bound
  // without.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second padded with zero bits: 'M' (77) gives 19 and 16,
    // "TQ".
    const std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }

std::string base64url_encode_nopad(std::span<const std::uint8_t> data) {
  return encode(data, kUrl, false);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // A separate pass, because the main loop returns at complete padding and would miss a later
  // non-ASCII byte.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  // Low bits of the previous character, still waiting for the next one to complete a byte.
  std::uint8_t left = 0;
  for (const char ch : text) {
    if (ch == '=') {
      // Padding only counts once a group has two data characters.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v == 0xFF) continue;
    // Data after an incomplete padding continues the group, so the count restarts.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<std::uint8_t>((left << 2) | (v >> 4)));
        left = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<std::uint8_t>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<std::uint8_t>((left << 6) | v));
        quad_pos = 0;
        break;
    }
  }
  // An unpadded tail such as "TQ" fails here; empty input yields an empty vector.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace orv
