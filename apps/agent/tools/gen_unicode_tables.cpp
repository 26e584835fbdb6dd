// Writes every character table the agent reads as C++ source, from the ICU character
// database of the build machine: the build runs it, so the agent neither loads ICU nor
// builds a table when it starts.
//
//   pii       flags per code point for the detection scanners: \d, \w, \s and the classes
//             built from them (pii_patterns.cpp names the bits)
//   category  the general category of each code point (GeneralCategory of unicode_text.h),
//             with a bit for "has a numeric value"
//   upper, lower, decomposition
//             what one code point becomes under the full upper-case and lower-case
//             mappings of the root locale and under canonical decomposition (NFD), for the
//             code points where that is not the code point itself; Hangul syllables
//             decompose by arithmetic and are not listed
//
// The per-code-point tables are two-stage: stage1[cp >> 7] names a 128-entry block of
// stage2, and equal blocks are stored once. The mappings are sorted lists into one pool of
// code points. Usage: gen_unicode_tables <output header>
#include "text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using orv::GeneralCategory;

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr int kBlockBits = 7;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;

// The agent's category numbers are ICU's, so that the table holds u_charType's answer as is.
static_assert(static_cast<int>(GeneralCategory::kUnassigned) == U_UNASSIGNED);
static_assert(static_cast<int>(GeneralCategory::kUppercaseLetter) == U_UPPERCASE_LETTER);
static_assert(static_cast<int>(GeneralCategory::kLowercaseLetter) == U_LOWERCASE_LETTER);
static_assert(static_cast<int>(GeneralCategory::kTitlecaseLetter) == U_TITLECASE_LETTER);
static_assert(static_cast<int>(GeneralCategory::kModifierLetter) == U_MODIFIER_LETTER);
static_assert(static_cast<int>(GeneralCategory::kOtherLetter) == U_OTHER_LETTER);
static_assert(static_cast<int>(GeneralCategory::kNonspacingMark) == U_NON_SPACING_MARK);
static_assert(static_cast<int>(GeneralCategory::kEnclosingMark) == U_ENCLOSING_MARK);
static_assert(static_cast<int>(GeneralCategory::kSpacingMark) == U_COMBINING_SPACING_MARK);
static_assert(static_cast<int>(GeneralCategory::kDecimalNumber) == U_DECIMAL_DIGIT_NUMBER);
static_assert(static_cast<int>(GeneralCategory::kLetterNumber) == U_LETTER_NUMBER);
static_assert(static_cast<int>(GeneralCategory::kOtherNumber) == U_OTHER_NUMBER);
static_assert(static_cast<int>(GeneralCategory::kSpaceSeparator) == U_SPACE_SEPARATOR);
static_assert(static_cast<int>(GeneralCategory::kLineSeparator) == U_LINE_SEPARATOR);
static_assert(static_cast<int>(GeneralCategory::kParagraphSeparator) == U_PARAGRAPH_SEPARATOR);
static_assert(static_cast<int>(GeneralCategory::kControl) == U_CONTROL_CHAR);
static_assert(static_cast<int>(GeneralCategory::kFormat) == U_FORMAT_CHAR);
static_assert(static_cast<int>(GeneralCategory::kPrivateUse) == U_PRIVATE_USE_CHAR);
static_assert(static_cast<int>(GeneralCategory::kSurrogate) == U_SURROGATE);
static_assert(static_cast<int>(GeneralCategory::kDashPunctuation) == U_DASH_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kOpenPunctuation) == U_START_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kClosePunctuation) == U_END_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kConnectorPunctuation) == U_CONNECTOR_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kOtherPunctuation) == U_OTHER_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kMathSymbol) == U_MATH_SYMBOL);
static_assert(static_cast<int>(GeneralCategory::kCurrencySymbol) == U_CURRENCY_SYMBOL);
static_assert(static_cast<int>(GeneralCategory::kModifierSymbol) == U_MODIFIER_SYMBOL);
static_assert(static_cast<int>(GeneralCategory::kOtherSymbol) == U_OTHER_SYMBOL);
static_assert(static_cast<int>(GeneralCategory::kInitialPunctuation) == U_INITIAL_PUNCTUATION);
static_assert(static_cast<int>(GeneralCategory::kFinalPunctuation) == U_FINAL_PUNCTUATION);
static_assert(orv::kCategoryMask >= U_CHAR_CATEGORY_COUNT - 1 && (orv::kCategoryMask & orv::kHasNumericValue) == 0 &&
              ((orv::kCategoryMask | orv::kHasNumericValue) & orv::kAfterUnicode8) == 0);

// The bits of pii_patterns.cpp.
enum : std::uint8_t {
  kDigit = 1,       // \d: Nd
  kWord = 2,        // \w: L*, Nd, Nl, No and "_"
  kSpace = 4,       // \s: the 29 white-space characters
  kLocal = 8,       // [\w.+-]
  kLabel = 16,      // [\w-]
  kDomain = 32,     // [\w.-]
  kTokenType = 64,  // [A-Z0-9ÇĞİÖŞÜ]
};

std::uint8_t pii_flags(char32_t c) {
  std::uint8_t f = 0;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      f = kWord;
      break;
    case U_DECIMAL_DIGIT_NUMBER:
      f = kWord | kDigit;
      break;
    default:
      break;
  }
  if (c == '_') f |= kWord;
  if (orv::is_space_char(c)) f |= kSpace;
  if (f & kWord) f |= kLocal | kLabel | kDomain;
  if (c == '.') f |= kLocal | kDomain;
  if (c == '+') f |= kLocal;
  if (c == '-') f |= kLocal | kLabel | kDomain;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == 0x00C7 || c == 0x011E || c == 0x0130 ||
      c == 0x00D6 || c == 0x015E || c == 0x00DC) {
    f |= kTokenType;
  }
  return f;
}

bool assigned_by_unicode_8(UChar32 cp) {
  if (u_charType(cp) == U_UNASSIGNED) return false;
  UVersionInfo age;
  u_charAge(cp, age);
  return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

std::uint8_t category_entry(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  std::uint8_t v = static_cast<std::uint8_t>(u_charType(cp));
  if (u_getNumericValue(cp) != U_NO_NUMERIC_VALUE) v |= orv::kHasNumericValue;
  if (!assigned_by_unicode_8(cp)) v |= orv::kAfterUnicode8;
  return v;
}

template <class Flags>
std::size_t write_stage_table(std::ofstream& out, const char* name, Flags flags) {
  std::vector<std::uint16_t> stage1;
  std::vector<std::uint8_t> stage2;
  std::map<std::string, std::uint16_t> seen;
  for (char32_t block = 0; block <= kMaxCodePoint; block += kBlockSize) {
    std::string bytes(kBlockSize, '\0');
    for (std::size_t i = 0; i < kBlockSize; ++i) bytes[i] = static_cast<char>(flags(block + static_cast<char32_t>(i)));
    const auto [it, inserted] = seen.emplace(bytes, static_cast<std::uint16_t>(seen.size()));
    if (inserted) stage2.insert(stage2.end(), bytes.begin(), bytes.end());
    stage1.push_back(it->second);
  }
  out << "inline constexpr std::uint16_t " << name << "Stage1[" << stage1.size() << "] = {";
  for (std::size_t i = 0; i < stage1.size(); ++i) out << (i % 24 == 0 ? "\n  " : "") << stage1[i] << ",";
  out << "\n};\n";
  out << "inline constexpr std::uint8_t " << name << "Stage2[" << stage2.size() << "] = {";
  for (std::size_t i = 0; i < stage2.size(); ++i) out << (i % 32 == 0 ? "\n  " : "") << unsigned{stage2[i]} << ",";
  out << "\n};\n\n";
  return stage1.size() * sizeof(std::uint16_t) + stage2.size();
}

// ---------------------------------------------------------------- mappings

using Chars = std::u32string;

Chars from_utf16(const UChar* s, int32_t len) {
  Chars out;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s, i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

// What the root locale's full case mapping makes of `c` alone, as ICU's string functions
// do it; empty when ICU fails.
template <class CaseFn>
Chars case_mapping(char32_t c, CaseFn fn) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = fn(dst, 16, src, src_len, "", &err);
  if (U_FAILURE(err) || len <= 0 || len > 16) return {};
  return from_utf16(dst, len);
}

Chars upper_mapping(char32_t c) { return case_mapping(c, u_strToUpper); }
Chars lower_mapping(char32_t c) { return case_mapping(c, u_strToLower); }

Chars nfd_mapping(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  if (U_FAILURE(err)) return {};
  UChar buf[32];
  const int32_t len = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 32, &err);
  if (U_FAILURE(err) || len <= 0) return {};
  return from_utf16(buf, len);
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_hangul_syllable(char32_t c) {
  return c >= orv::kHangulFirstSyllable && c < orv::kHangulFirstSyllable + orv::kHangulSyllableCount;
}

struct Pool {
  std::vector<char32_t> chars;
  std::map<Chars, std::size_t> offsets;
  std::size_t max_size = 0;

  std::size_t add(const Chars& s) {
    if (s.size() > max_size) max_size = s.size();
    const auto [it, inserted] = offsets.emplace(s, chars.size());
    if (inserted) chars.insert(chars.end(), s.begin(), s.end());
    return it->second;
  }
};

// The code points that `map` changes (surrogates never reach the agent's mappings), each
// with its offset and length in the pool. Throws on a mapping ICU cannot give.
template <class Map, class Skip>
std::size_t write_mapping(std::ofstream& out, const char* name, Pool& pool, Map map, Skip skip) {
  struct Entry {
    char32_t from;
    std::size_t offset, size;
  };
  std::vector<Entry> entries;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c) || skip(c)) continue;
    const Chars to = map(c);
    if (to.empty() || to == Chars(1, c)) continue;
    entries.push_back({c, pool.add(to), to.size()});
  }
  out << "inline constexpr CharMapping " << name << "[" << entries.size() << "] = {";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << (i % 6 == 0 ? "\n  " : " ") << "{" << static_cast<unsigned long>(entries[i].from) << ","
        << entries[i].offset << "," << entries[i].size << "},";
  }
  out << "\n};\n\n";
  return entries.size() * 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen_unicode_tables <output header>\n");
    return 2;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    char version[U_MAX_VERSION_STRING_LENGTH];
    UVersionInfo info;
    u_getUnicodeVersion(info);
    u_versionToString(info, version);
    out << "// Generated by gen_unicode_tables from the ICU character database (Unicode " << version
        << "). Do not edit.\n"
           "#pragma once\n\n#include <cstdint>\n\nnamespace orv::unicode_tables {\n\n"
           "inline constexpr int kBlockBits = "
        << kBlockBits << ";\n\n";
    std::size_t bytes = write_stage_table(out, "kPii", pii_flags);
    bytes += write_stage_table(out, "kCategory", category_entry);

    // A code point of `from` maps to size code points of kMappedChars from offset.
    out << "struct CharMapping {\n  char32_t from;\n  std::uint16_t offset;\n  std::uint16_t size;\n};\n\n";
    Pool pool;
    const auto none = [](char32_t) { return false; };
    bytes += write_mapping(out, "kUpper", pool, upper_mapping, none);
    bytes += write_mapping(out, "kLower", pool, lower_mapping, none);
    bytes += write_mapping(out, "kDecomposition", pool, nfd_mapping, is_hangul_syllable);
    if (pool.chars.size() > 0xFFFF || pool.max_size > orv::kMaxMappedChars) {
      std::fprintf(stderr, "gen_unicode_tables: mappings do not fit (pool %zu, longest %zu)\n",
                   pool.chars.size(), pool.max_size);
      return 1;
    }
    out << "inline constexpr char32_t kMappedChars[" << pool.chars.size() << "] = {";
    for (std::size_t i = 0; i < pool.chars.size(); ++i) {
      out << (i % 16 == 0 ? "\n  " : "") << static_cast<unsigned long>(pool.chars[i]) << ",";
    }
    out << "\n};\n\n";
    bytes += pool.chars.size() * sizeof(char32_t);
    out << "// " << bytes << " bytes in all.\n}  // namespace orv::unicode_tables\n";
    if (!out) return 1;
  }
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
