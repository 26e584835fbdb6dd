// What the scanners of the detector table share: the characters around a position, the
// runs of digits, the label before a value, and the scanners the rows name. Private to
// the detector files of masking/.
//
// Every wider detector's value holds ASCII digits, so each scanner starts from the runs of
// ASCII digits (found once per text, eight bytes at a time) and looks at the few
// characters around a run: one pass over the runs, a bounded look around each, and no
// search that restarts inside a run of digits, slashes or blanks. Labels are matched
// backwards from the value, over at most a colon, "No", "no.", "numarası" and blanks.
// The property test compares every row with its pattern run by PCRE2.
#pragma once

#include "masking/detectors.h"
#include "masking/pii_patterns.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <cstddef>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace orv::detectors_internal {

using pii::Span;

// --- characters ------------------------------------------------------------------------

constexpr char32_t kNone = 0;  // before the start, after the end: in no class

inline bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
inline bool digit(char32_t c) { return c != kNone && pii::is_digit_char(c); }
inline bool word(char32_t c) { return c != kNone && pii::is_word_char(c); }
inline bool space(char32_t c) { return is_space_char(c); }
inline bool letter(char32_t c) { return c != kNone && turkish::is_letter(c); }
inline bool upper_letter(char32_t c) { return c != kNone && general_category(c) == GeneralCategory::kUppercaseLetter; }

// The character at `i` (kNone at the end); `i` moves past it.
inline char32_t next(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return kNone;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(s, i);
}
inline char32_t at(std::string_view s, std::size_t i) { return next(s, i); }
// The character that ends at `i` (kNone at the start); `i` moves to its start.
inline char32_t prev(std::string_view s, std::size_t& i) {
  if (i == 0) return kNone;
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b < 0x80) {
    --i;
    return b;
  }
  return prev_code_point(s, i);
}
inline char32_t before(std::string_view s, std::size_t i) { return prev(s, i); }

inline std::size_t skip_space(std::string_view s, std::size_t i) {
  for (std::size_t j = i; space(next(s, j)); j = i) i = j;
  return i;
}
inline std::size_t skip_space_back(std::string_view s, std::size_t i) {
  for (std::size_t j = i; space(prev(s, j)); j = i) i = j;
  return i;
}
// Moves `i` over one white-space character, if one is there.
inline bool skip_one_space(std::string_view s, std::size_t& i) {
  std::size_t j = i;
  if (!space(next(s, j))) return false;
  i = j;
  return true;
}

// The run of ASCII digits that starts at `i`, or an empty span.
inline Span run_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return {i, j};
}
inline std::size_t len(const Span& r) { return r.end - r.begin; }
// The value of a run of digits; runs too long for an int count as its largest value.
inline int number(std::string_view s, const Span& r) {
  if (len(r) > 9) return std::numeric_limits<int>::max();
  int v = 0;
  for (std::size_t i = r.begin; i < r.end; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// --- labels (detectors_phrases.cpp) ----------------------------------------------------

// True when a label of `labels` stands before the value at `v`, with at most a colon,
// "No", "no.", "numarası" and white space between (a "." may end the label too).
bool label_before(std::string_view s, std::size_t v, std::span<const std::string_view> labels);

// --- the scanners the rows name --------------------------------------------------------

// detectors_runs.cpp: values read from their groups of digits.
void scan_tel_wide(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_iban_printed(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_card(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_plate(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_uets(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
// detectors_phrases.cpp: values told by the words around them.
void scan_file_number(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_birth_date(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);
void scan_address(const ScanText& t, const DetectorRow& row, std::vector<Span>& out);

// --- runs of a fixed length after a label (VKN, MERSIS) --------------------------------

template <std::size_t Digits>
void scan_labelled_run(const ScanText& t, const DetectorRow& row, std::vector<Span>& out) {
  const std::string_view s = t.text();
  for (const Span& r : t.digit_runs()) {
    if (len(r) != Digits || digit(at(s, r.end))) continue;
    if (label_before(s, r.begin, row.labels)) out.push_back(r);
  }
}

}  // namespace orv::detectors_internal
