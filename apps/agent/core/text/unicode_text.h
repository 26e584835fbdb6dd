// UTF-8 helpers shared by every module: code-point iteration and counting, the
// 29-character white-space set used for trimming and for \s, and validity checks.
// All functions are pure and thread-safe. Texts are UTF-8 std::strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// Marks a byte that does not start a valid UTF-8 sequence; decoding moves on by one byte.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point that starts at byte `pos` and advances `pos` past it.
// Invalid or truncated sequences (and surrogates, overlongs) yield kInvalidCodePoint
// and advance by one byte. Precondition: pos < s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Decodes the code point that ends just before byte `end` and moves `end` to its start.
// Invalid sequences yield kInvalidCodePoint and move back by one byte. Precondition: end > 0.
char32_t prev_code_point(std::string_view s, std::size_t& end);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Number of code points; each invalid byte counts as one.
std::size_t count_code_points(std::string_view s);

// True when `s` is well-formed UTF-8 without surrogates.
bool is_valid_utf8(std::string_view s);

// The white-space set: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_space_char(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes white-space characters (is_space_char) from both ends; nothing inside changes.
std::string_view trim_view(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

}  // namespace orv
