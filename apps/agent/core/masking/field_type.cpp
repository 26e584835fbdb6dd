#include "masking/field_type.h"

#include "masking/masking.h"
#include "text/unicode_text.h"

#include <string>

namespace orv {
namespace {

bool is_capital(char32_t c) {
  return (c >= U'A' && c <= U'Z') || c == U'Ç' || c == U'Ğ' || c == U'İ' || c == U'Ö' || c == U'Ş' || c == U'Ü';
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

bool is_field_type(std::string_view type, const DetectorSet& detectors) {
  if (!is_valid_utf8(type)) return false;
  std::size_t length = 0;
  // The type with underscores as blanks, and that again with a blank wherever letters and
  // digits meet: "KISI_10000000146" or "A5321234567" would carry a value that the
  // detectors skip only because a word character touches it.
  std::string blanks, apart;
  bool previous_digit = false;
  for (std::size_t pos = 0; pos < type.size();) {
    const std::size_t from = pos;
    const char32_t c = next_code_point(type, pos);
    if (++length > kMaxFieldTypeLength) return false;
    const bool digit = is_ascii_digit(c);
    if (length == 1 ? !is_capital(c) : !(is_capital(c) || digit || c == U'_')) return false;
    const std::string_view piece = c == U'_' ? std::string_view(" ") : type.substr(from, pos - from);
    blanks += piece;
    if (length > 1 && c != U'_' && digit != previous_digit) apart += ' ';
    apart += piece;
    previous_digit = digit;
  }
  if (length < kMinFieldTypeLength) return false;
  for (const std::string_view form : {type, std::string_view(blanks), std::string_view(apart)}) {
    if (!detect(form, nullptr, detectors).empty()) return false;
  }
  return true;
}

}  // namespace orv
