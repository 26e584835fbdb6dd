// The character tables the build generates, against ICU itself for every code point: the
// agent reads only the tables, so this is where a mistake of the generator or of a lookup
// shows. Built where ICU is at hand (the native builds).
#include "crypto/key_slots.h"
#include "masking/pii_patterns.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace orv {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

std::u32string from_utf16(const UChar* s, int32_t len) {
  std::u32string out;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s, i, len, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::u16string to_utf16(char32_t c) {
  UChar buf[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  return std::u16string(buf, buf + len);
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::u32string icu_case(CaseFn fn, const std::u16string& src) {
  UChar dst[64];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t len = fn(dst, 64, src.data(), static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err)) return U"<failed>";
  return from_utf16(dst, len);
}

std::u32string icu_nfd(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  UChar buf[32];
  const int32_t len = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 32, &err);
  if (U_FAILURE(err)) return U"<failed>";
  return len < 0 ? std::u32string(1, c) : from_utf16(buf, len);
}

std::string hex(const std::u32string& s) {
  std::ostringstream out;
  out << std::hex;
  for (char32_t c : s) out << "U+" << static_cast<unsigned>(c) << ' ';
  return out.str();
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Every property for every code point; a few failures are shown, then only counted.
TEST(UnicodeTables, EveryCodePointAsIcuSaysIt) {
  int wrong = 0;
  const auto report = [&](const char* what, char32_t c, const std::string& ours, const std::string& icu) {
    if (++wrong <= 20) ADD_FAILURE() << what << " of U+" << std::hex << static_cast<unsigned>(c) << ": " << ours << "vs ICU " << icu;
  };
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    const auto cp = static_cast<UChar32>(c);
    if (static_cast<int>(general_category(c)) != u_charType(cp)) {
      report("category", c, std::to_string(static_cast<int>(general_category(c))) + " ", std::to_string(u_charType(cp)));
    }
    if (has_numeric_value(c) != (u_getNumericValue(cp) != U_NO_NUMERIC_VALUE)) report("numeric value", c, "", "");
    UVersionInfo age;
    u_charAge(cp, age);
    const bool by_8 = u_charType(cp) != U_UNASSIGNED && (age[0] < 8 || (age[0] == 8 && age[1] == 0));
    if (assigned_by_unicode_8(c) != by_8) report("assigned by Unicode 8.0", c, "", "");
    // No surrogate comes out of UTF-8 decoding, so none reaches a mapping.
    if (is_surrogate(c)) continue;
    const std::u16string one = to_utf16(c);
    if (const auto ours = to_upper_full(c).str(), icu = icu_case(u_strToUpper, one); ours != icu) {
      report("upper case", c, hex(ours), hex(icu));
    }
    if (const auto ours = to_lower_full(c).str(), icu = icu_case(u_strToLower, one); ours != icu) {
      report("lower case", c, hex(ours), hex(icu));
    }
    if (const auto ours = canonical_decomposition(c).str(), icu = icu_nfd(c); ours != icu) {
      report("decomposition", c, hex(ours), hex(icu));
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(UnicodeTables, BeyondTheLastCodePoint) {
  for (char32_t c : {char32_t{0x110000}, kInvalidCodePoint}) {
    EXPECT_EQ(general_category(c), GeneralCategory::kUnassigned);
    EXPECT_FALSE(has_numeric_value(c));
    EXPECT_EQ(to_upper_full(c).str(), std::u32string(1, c));
    EXPECT_EQ(canonical_decomposition(c).str(), std::u32string(1, c));
  }
}

// The scanners' own table: \d and \w as the categories say.
TEST(UnicodeTables, ScannerClassesAsIcuSaysThem) {
  int wrong = 0;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    const bool digit = type == U_DECIMAL_DIGIT_NUMBER;
    const bool word = digit || c == U'_' || type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                      type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER || type == U_OTHER_LETTER ||
                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (pii::is_digit_char(c) != digit || pii::is_word_char(c) != word) {
      if (++wrong < 10) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Recovery codes normalised by ICU's string functions directly: upper-casing the whole
// text at once must give what the per-character table gives, context and all.
std::string icu_normalize_code(const std::string& code) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t u16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &u16_len, code.data(), static_cast<int32_t>(code.size()), 0xFFFD, nullptr, &err);
  std::u16string src(static_cast<std::size_t>(u16_len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), u16_len, &u16_len, code.data(), static_cast<int32_t>(code.size()), 0xFFFD,
                       nullptr, &err);
  err = U_ZERO_ERROR;
  const int32_t up_len = u_strToUpper(nullptr, 0, src.data(), u16_len, "", &err);
  std::u16string upper(static_cast<std::size_t>(up_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToUpper(upper.data(), up_len, src.data(), u16_len, "", &err);
  std::string out;
  for (int32_t i = 0; i < up_len;) {
    UChar32 c;
    U16_NEXT(upper.data(), i, up_len, c);
    const int8_t cat = u_charType(c);
    const bool letter = cat == U_UPPERCASE_LETTER || cat == U_LOWERCASE_LETTER || cat == U_TITLECASE_LETTER ||
                        cat == U_MODIFIER_LETTER || cat == U_OTHER_LETTER;
    if (!letter && u_getNumericValue(c) == U_NO_NUMERIC_VALUE) continue;
    if (c == 'O') {
      out += '0';
    } else if (c == 'I' || c == 'L') {
      out += '1';
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

TEST(UnicodeTables, RecoveryCodesNormaliseAsIcuDoesOnRandomText) {
  // Characters whose case mappings have special cases or context rules elsewhere (final
  // sigma, Lithuanian dots, Turkish i, Greek accents), next to any code point and to bytes
  // that are not UTF-8.
  const char32_t kTricky[] = {U'i', U'I', U'ı', U'İ', U'ß', U'ẞ', U'Σ', U'σ', U'ς', U'ΐ', U'ﬁ', U'ǅ',
                              U'\u0307', U'\u0301', U'\u0345', U'ά', U'ᾳ', U'Ω', U'o', U'l', U'-', U' '};
  std::mt19937_64 rng(24);
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  int wrong = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::size_t len = pick(24);
    for (std::size_t i = 0; i < len; ++i) {
      switch (pick(4)) {
        case 0:
          append_utf8(text, kTricky[pick(std::size(kTricky))]);
          break;
        case 1: {
          char32_t c = static_cast<char32_t>(pick(0x3000));
          if (is_surrogate(c)) c = U'x';
          append_utf8(text, c);
          break;
        }
        case 2: {
          char32_t c = static_cast<char32_t>(pick(kMaxCodePoint + 1));
          if (is_surrogate(c)) c = U'y';
          append_utf8(text, c);
          break;
        }
        default:
          text.push_back(static_cast<char>(0x80 + pick(0x80)));  // a stray or lead byte
      }
    }
    const std::string ours = normalize_code(text);
    if (ours != icu_normalize_code(text) && ++wrong <= 5) ADD_FAILURE() << "text #" << n;
  }
  EXPECT_EQ(wrong, 0);
}

// The Turkish case rules against ICU's "tr" locale, one code point at a time: folding is
// the locale's lower case wherever that is one code point (Unicode SpecialCasing.txt, the
// tr conditional mappings of I and İ), and so is the upper case.
TEST(UnicodeTables, TurkishCaseAsIcuSaysIt) {
  int wrong = 0;
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar in[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(in, n, static_cast<UChar32>(c));
    UChar out[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t lower_len = u_strToLower(out, 8, in, n, "tr", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    const std::u32string lower = from_utf16(out, lower_len);
    if (lower.size() == 1 && turkish::fold(c) != lower[0] && ++wrong < 10) {
      ADD_FAILURE() << std::hex << "fold U+" << static_cast<std::uint32_t>(c);
    }
    err = U_ZERO_ERROR;
    const int32_t upper_len = u_strToUpper(out, 8, in, n, "tr", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    const std::u32string upper = from_utf16(out, upper_len);
    if (upper.size() == 1 && turkish::upper(c) != upper[0] && ++wrong < 10) {
      ADD_FAILURE() << std::hex << "upper U+" << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace orv
