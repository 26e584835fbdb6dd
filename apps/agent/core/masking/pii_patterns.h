// The four detection patterns and the token pattern, as hand-written scanners.
//
// Each scanner finds every match of one fixed pattern: the leftmost match first, the next
// search starting where the previous match ended, no overlaps. Results are exactly those
// of a backtracking regular-expression engine with these character classes:
//   \d  any Unicode decimal digit (Nd); the bracket ranges [1-9] and [0-9] are ASCII only
//   \w  letters (Lu Ll Lt Lm Lo), numbers (Nd Nl No) and "_"
//   \s  the 29 white-space characters of is_space_char
//   \b  a word character on exactly one side; both ends of the text count as non-word
// Look-behind and \b see the text before the search start, as a resumed search does.
//
//   kTckn    \b[1-9]\d{10}\b
//   kIban    \bTR\d{24}\b                      T and R match either case, nothing else does
//   kEposta  \b[\w.+-]+@[\w-]+\.[\w.-]+\b
//   kTel     (?<!\d)(?:\+90|0)?\s?5\d{2}\s?\d{3}\s?\d{2}\s?\d{2}(?!\d)
//   kToken   \[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]
//
// Texts are UTF-8; spans are byte offsets on code-point boundaries. An invalid byte counts
// as one character that is neither word, digit nor white space.
// Thread-safe: the character table is made at build time from the ICU character database
// and only read.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orv::pii {

enum class Pattern { kTckn, kIban, kEposta, kTel, kToken };

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Every match of `pattern` in `text`, left to right.
std::vector<Span> find_all(Pattern pattern, std::string_view text);

// The character classes behind the scanners (U+FFFFFFFF and other non-scalars: false).
bool is_digit_char(char32_t c);
bool is_word_char(char32_t c);

}  // namespace orv::pii
