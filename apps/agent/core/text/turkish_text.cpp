/*
 * Compares and scans Turkish text straight from its UTF-8 bytes. The string forms of folding and
 * upper-casing run the single code point forms over the text, while equal_folded folds two texts
 * side by side and builds no copy. Word tests and suffix_end take byte offsets and decode a
 * neighbouring character through a local cursor, so the caller's offset stays put. Dotted and
 * dotless i are settled here before the locale-neutral tables of unicode_text are asked.
 */
#include "text/turkish_text.h"

#include "text/unicode_text.h"

namespace orv::turkish {
namespace {

// `s` with `f` applied to every code point; invalid bytes are kept as they are.
template <class F>
std::string map_code_points(std::string_view s, F f) {
  // An eighth of headroom covers mappings that lengthen the text, such as "I" (one byte) to "ı"
  // (two).
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (c == kInvalidCodePoint) {
      out.append(s.substr(at, i - at));
    } else {
      append_utf8(out, f(c));
    }
  }
  return out;
}

}  // namespace

char32_t fold(char32_t c) {
  if (c < 0x80) {
    if (c == U'I') return U'\u0131';
    return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
  }
  // The table lower-cases U+0130 to "i" plus U+0307, two code points, which the size test below
  // would turn down, leaving the letter unfolded.
  if (c == U'\u0130') return U'i';
  if (c == kInvalidCodePoint) return c;
  const MappedChars m = to_lower_full(c);
  return m.size == 1 ? m.chars[0] : c;
}

std::string fold(std::string_view s) { return map_code_points(s, [](char32_t c) { return fold(c); }); }

bool equal_folded(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(next_code_point(a, i)) != fold(next_code_point(b, j))) return false;
  }
  // Both texts must be used up: "ab" against "abc" leaves j at 2 of 3 and gives false.
  return i == a.size() && j == b.size();
}

std::string fold_words(std::string_view s) {
  const std::string_view t = trim_view(s);
  std::string out;
  out.reserve(t.size());
  bool blank = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(t, i);
    if (c == kInvalidCodePoint) {
      out.append(t.substr(at, i - at));
    } else if (is_space_char(c)) {
      if (!blank) out += ' ';
    } else {
      append_utf8(out, fold(c));
    }
    // An invalid byte ends a run of white space, so blanks on either side of it are both written.
    blank = c != kInvalidCodePoint && is_space_char(c);
  }
  return out;
}

char32_t upper(char32_t c) {
  if (c == U'i') return U'\u0130';
  if (c == U'\u0131') return U'I';
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
  if (c == kInvalidCodePoint) return c;
  const MappedChars m = to_upper_full(c);
  // "ß" maps to "SS", two code points, and so stays "ß".
  return m.size == 1 ? m.chars[0] : c;
}

std::string upper(std::string_view s) { return map_code_points(s, [](char32_t c) { return upper(c); }); }

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return orv::is_letter(general_category(c));
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
  }
  const GeneralCategory g = general_category(c);
  return orv::is_letter(g) || g == GeneralCategory::kDecimalNumber || g == GeneralCategory::kLetterNumber ||
         g == GeneralCategory::kOtherNumber;
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

std::size_t suffix_end(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  if (i < s.size()) {
    std::size_t j = i;
    // In "Ali'nin" with pos 3, j becomes 4 and a letter follows, so i moves to 4 and the scan ends
    // at 7. In "Ali' " no letter follows, i stays 3 and pos is returned.
    if (is_apostrophe(next_code_point(s, j))) {
      std::size_t k = j;
      if (k < s.size() && is_letter(next_code_point(s, k))) i = j;
    }
  }
  std::size_t end = i;
  while (end < s.size()) {
    std::size_t next = end;
    if (!is_letter(next_code_point(s, next))) break;
    end = next;
  }
  return end == i ? pos : end;
}

bool at_word_start(std::string_view s, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t p = pos;
  return !is_word_char(prev_code_point(s, p));
}

bool at_word_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return true;
  std::size_t p = pos;
  return !is_word_char(next_code_point(s, p));
}

}  // namespace orv::turkish
