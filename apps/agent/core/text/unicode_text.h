// UTF-8 helpers shared by every module: code-point iteration and counting, the
// 29-character white-space set used for trimming and for \s, validity checks, and the
// character properties the recognizer's tokenizer and recovery codes need (general
// categories, numeric values, case mappings, canonical decomposition), read from tables
// the build generates from the ICU character database.
// All functions are pure and thread-safe. Texts are UTF-8 std::strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// ---------------------------------------------------------------- character properties

// The Unicode general categories, numbered as ICU numbers them (the generator checks).
enum class GeneralCategory : std::uint8_t {
  kUnassigned,  // Cn
  kUppercaseLetter,
  kLowercaseLetter,
  kTitlecaseLetter,
  kModifierLetter,
  kOtherLetter,
  kNonspacingMark,
  kEnclosingMark,
  kSpacingMark,
  kDecimalNumber,
  kLetterNumber,
  kOtherNumber,
  kSpaceSeparator,
  kLineSeparator,
  kParagraphSeparator,
  kControl,
  kFormat,
  kPrivateUse,
  kSurrogate,
  kDashPunctuation,
  kOpenPunctuation,
  kClosePunctuation,
  kConnectorPunctuation,
  kOtherPunctuation,
  kMathSymbol,
  kCurrencySymbol,
  kModifierSymbol,
  kOtherSymbol,
  kInitialPunctuation,
  kFinalPunctuation,
};

// An entry of the generated category table: the category in the low bits, and a bit for
// code points with a numeric value (digits, fractions, Roman numerals, CJK numerals).
inline constexpr std::uint8_t kCategoryMask = 0x1F;
inline constexpr std::uint8_t kHasNumericValue = 0x20;
// Code points assigned after Unicode 8.0 (or not at all): the version whose tables the
// model hub's tokenizer library classifies characters by.
inline constexpr std::uint8_t kAfterUnicode8 = 0x40;

// kUnassigned above U+10FFFF (kInvalidCodePoint included).
GeneralCategory general_category(char32_t c);
// True when `c` has a numeric value of any kind (Numeric_Type is not None).
bool has_numeric_value(char32_t c);
// True when `c` was assigned by Unicode 8.0 (its Age is 8.0 or lower).
bool assigned_by_unicode_8(char32_t c);

// L*, C* (control, format, unassigned, private use, surrogate), P*.
constexpr bool is_letter(GeneralCategory g) {
  return g >= GeneralCategory::kUppercaseLetter && g <= GeneralCategory::kOtherLetter;
}
constexpr bool is_other(GeneralCategory g) {
  return g == GeneralCategory::kUnassigned || (g >= GeneralCategory::kControl && g <= GeneralCategory::kSurrogate);
}
constexpr bool is_punctuation(GeneralCategory g) {
  return (g >= GeneralCategory::kDashPunctuation && g <= GeneralCategory::kOtherPunctuation) ||
         g == GeneralCategory::kInitialPunctuation || g == GeneralCategory::kFinalPunctuation;
}

// The longest result of one code point under the mappings below.
inline constexpr std::size_t kMaxMappedChars = 4;

// What one code point becomes under a mapping: one to kMaxMappedChars code points.
struct MappedChars {
  std::array<char32_t, kMaxMappedChars> chars{};
  std::size_t size = 0;
  const char32_t* begin() const { return chars.data(); }
  const char32_t* end() const { return chars.data() + size; }
  std::u32string str() const { return std::u32string(begin(), end()); }
};

// The full case mappings of the root locale, not the Turkish one ("i" upper-cases to "I"),
// the unconditional special cases included: "ß" upper-cases to "SS", "İ" lower-cases to
// "i" and U+0307. A lone code point has no context, so
// the final-sigma rule never applies: "Σ" gives "σ". Code points outside the scalar
// values map to themselves.
MappedChars to_upper_full(char32_t c);
MappedChars to_lower_full(char32_t c);
// The canonical decomposition (NFD) of `c`, fully applied; `c` itself when it has none.
MappedChars canonical_decomposition(char32_t c);

// Hangul syllables decompose by arithmetic, not by table.
inline constexpr char32_t kHangulFirstSyllable = 0xAC00;
inline constexpr char32_t kHangulSyllableCount = 11172;

}  // namespace orv
