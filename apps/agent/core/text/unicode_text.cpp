/*
 * Decodes, encodes and trims UTF-8 and looks up character properties. next_code_point holds the
 * rules for what is well formed; stepping backwards, counting and trimming are built on it, so
 * they agree on where a character starts, while whole-text validation goes to simdjson. Properties
 * come from generated tables: categories through a two-stage index, case mappings and
 * decompositions by binary search in sorted lists. ASCII case mapping and Hangul decomposition are
 * computed without a table.
 */
#include "text/unicode_text.h"

#include "unicode_tables.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orv {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so neither is
  // accepted as a lead byte; nor is a lone continuation byte, 80 to BF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalidCodePoint;
  }
  // Tested before the loop reads ahead, since a text may end in the middle of a sequence.
  if (pos + len > n) {
    ++pos;
    return kInvalidCodePoint;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = p[pos + i];
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh: E2 41
    // yields an invalid code point and then "A".
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kInvalidCodePoint;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` is the smallest value that needs this length: E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong. ED A0 80 gives U+D800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalidCodePoint;
  }
  pos += len;
  return cp;
}

char32_t prev_code_point(std::string_view s, std::size_t& end) {
  // Walk back over at most three continuation bytes, then decode forwards and check
  // that the sequence ends exactly at `end`.
  std::size_t start = end - 1;
  int steps = 0;
  while (start > 0 && steps < 3 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t pos = start;
  const char32_t cp = next_code_point(s, pos);
  // For "a" followed by a stray 80, the walk back reaches "a", whose decoding stops one byte short
  // of `end`; the stray byte is then reported alone and "a" is left for the next call.
  if (cp != kInvalidCodePoint && pos == end) {
    end = start;
    return cp;
  }
  --end;
  return kInvalidCodePoint;
}

// The lead byte carries the length and the top bits, each later byte six more: U+0131 gives C4
// (0xC0 with 4) and B1 (0x80 with 0x31).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_code_points(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    next_code_point(s, pos);
    ++count;
  }
  return count;
}

// Request and answer texts are long, and Turkish text holds a two-byte character every few
// letters, where a byte-wise check crawls: the vector check of simdjson takes tens of bytes
// per step. Its rules are ours: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space_char(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  // Stopping at `begin` keeps prev_code_point within its precondition and makes a text of white
  // space alone come out empty.
  while (end > begin) {
    std::size_t prev = end;
    if (!is_space_char(prev_code_point(s, prev))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

namespace {

std::uint8_t category_entry(char32_t c) {
  // Keeps kInvalidCodePoint and other values past the Unicode range from indexing beyond the
  // tables.
  if (c > 0x10FFFF) return static_cast<std::uint8_t>(GeneralCategory::kUnassigned);
  constexpr int kBits = unicode_tables::kBlockBits;
  // The high bits of `c` choose a block number in stage 1, and the low bits the entry inside that
  // block; the shift leaves the low bits clear, so OR acts as addition.
  return unicode_tables::kCategoryStage2[(std::size_t{unicode_tables::kCategoryStage1[c >> kBits]} << kBits) |
                                         (c & ((char32_t{1} << kBits) - 1))];
}

MappedChars single(char32_t c) {
  MappedChars m;
  m.chars[0] = c;
  m.size = 1;
  return m;
}

// The entry of the sorted list `table` for `c`, or `c` itself.
template <std::size_t N>
MappedChars mapped(const unicode_tables::CharMapping (&table)[N], char32_t c) {
  // The search needs `table` in ascending order of `from`. It stops at the first entry not below
  // `c`, which may belong to a later character, hence the equality test after it.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const unicode_tables::CharMapping& m, char32_t v) { return m.from < v; });
  if (it == std::end(table) || it->from != c) return single(c);
  MappedChars m;
  m.size = it->size;
  // Results sit in one shared array, found by offset and size; a size above kMaxMappedChars would
  // overrun `chars`.
  std::copy_n(unicode_tables::kMappedChars + it->offset, it->size, m.chars.begin());
  return m;
}

}  // namespace

GeneralCategory general_category(char32_t c) { return static_cast<GeneralCategory>(category_entry(c) & kCategoryMask); }

bool has_numeric_value(char32_t c) { return (category_entry(c) & kHasNumericValue) != 0; }
bool assigned_by_unicode_8(char32_t c) { return (category_entry(c) & kAfterUnicode8) == 0; }

MappedChars to_upper_full(char32_t c) {
  if (c < 0x80) return single(c >= U'a' && c <= U'z' ? c - 32 : c);
  return mapped(unicode_tables::kUpper, c);
}

MappedChars to_lower_full(char32_t c) {
  if (c < 0x80) return single(c >= U'A' && c <= U'Z' ? c + 32 : c);
  return mapped(unicode_tables::kLower, c);
}

MappedChars canonical_decomposition(char32_t c) {
  // Syllable = (L, V) or (L, V, T) by the Unicode standard's arithmetic.
  if (c >= kHangulFirstSyllable && c < kHangulFirstSyllable + kHangulSyllableCount) {
    constexpr char32_t kLeadFirst = 0x1100, kVowelFirst = 0x1161, kTrailFirst = 0x11A7;
    constexpr char32_t kVowelCount = 21, kTrailCount = 28;
    // Syllables are numbered with the trail changing fastest, then the vowel, then the lead.
    // U+D55C has index 10588: lead 10588 / 588 = 18, remainder 4, vowel 4 / 28 = 0, trail 4,
    // giving U+1112 U+1161 U+11AB.
    const char32_t index = c - kHangulFirstSyllable;
    MappedChars m;
    m.chars[0] = kLeadFirst + index / (kVowelCount * kTrailCount);
    m.chars[1] = kVowelFirst + (index % (kVowelCount * kTrailCount)) / kTrailCount;
    m.size = 2;
    // Trail 0 means the syllable has no final consonant, so kTrailFirst lies one below the first
    // real one and is never written itself.
    if (index % kTrailCount != 0) m.chars[m.size++] = kTrailFirst + index % kTrailCount;
    return m;
  }
  return mapped(unicode_tables::kDecomposition, c);
}

}  // namespace orv
