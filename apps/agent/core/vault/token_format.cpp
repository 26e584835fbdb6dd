#include "vault/token_format.h"

#include "text/unicode_text.h"

namespace orv::token_format {
namespace {

// [A-Z0-9ÇĞİÖŞÜ]: the capitals of the Turkish alphabet and the ASCII digits.
bool is_type_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == 0x00C7 || c == 0x011E || c == 0x0130 ||
         c == 0x00D6 || c == 0x015E || c == 0x00DC;
}

// \d: any Unicode decimal digit.
bool is_digit_char(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return general_category(c) == GeneralCategory::kDecimalNumber;
}

// The character at `i` (kInvalidCodePoint for an invalid byte, 0 at the end); `i` moves
// past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(s, i);
}

}  // namespace

std::string compose(std::string_view type, std::string_view number) {
  std::string token = "[";
  token += type;
  token += '_';
  token += number;
  token += ']';
  return token;
}

std::string type_prefix(std::string_view type) {
  std::string prefix = "[";
  prefix += type;
  prefix += '_';
  return prefix;
}

std::optional<std::string_view> number_of(std::string_view token, std::string_view type) {
  if (token.size() < type.size() + 4 || token.front() != '[' || token.back() != ']' ||
      token.substr(1, type.size()) != type || token[type.size() + 1] != '_') {
    return std::nullopt;
  }
  std::string_view digits = token.substr(type.size() + 2, token.size() - type.size() - 3);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

bool number_above(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::string next_number(std::string digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) return "1" + digits;
  ++digits[i - 1];
  return digits;
}

std::optional<Span> find_next(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  // Every class of the pattern is followed by a character outside it, so one forward pass
  // from each "[" decides whether a match starts there.
  for (std::size_t open = text.find('[', from); open < n; open = text.find('[', open + 1)) {
    std::size_t i = open + 1;
    std::size_t type_end = i;
    int type_len = 0;
    while (is_type_char(next_char(text, i))) {
      type_end = i;
      ++type_len;
    }
    if (type_len < 2 || type_end >= n || text[type_end] != '_') continue;
    i = type_end + 1;
    std::size_t num_end = i;
    while (is_digit_char(next_char(text, i))) num_end = i;
    if (num_end == type_end + 1 || num_end >= n || text[num_end] != ']') continue;
    return Span{open, num_end + 1};
  }
  return std::nullopt;
}

}  // namespace orv::token_format
