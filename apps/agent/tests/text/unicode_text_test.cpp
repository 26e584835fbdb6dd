/*
 * Pins down the text helpers by known answers: trimming, UTF-8 counting and validation, character
 * properties and base64. The cases are mostly tables of input and expected result run through one
 * loop, with the failing input printed so a broken row can be found. None of the tests shares
 * state, so they hold in whatever order they run.
 */
#include "text/base64.h"
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

// Each character is placed before, between and after two letters. The outer two must go and the
// middle one must stay, so a trim that strips inside the text fails as well as one that misses a
// character.
TEST(Trim, RemovesEveryWhiteSpaceCharacterOfTheSetAtBothEnds) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                             0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  ASSERT_EQ(std::size(spaces), 29u);
  for (char32_t c : spaces) {
    std::string s;
    append_utf8(s, c);
    s += "a";
    append_utf8(s, c);
    s += "b";
    append_utf8(s, c);
    std::string inner;
    inner += "a";
    append_utf8(inner, c);
    inner += "b";
    EXPECT_EQ(trim(s), inner) << static_cast<unsigned>(c);
  }
}

TEST(Trim, KeepsCharactersOutsideTheSet) {
  // Zero-width space, BOM and U+180E are not white space here.
  for (const char* s : {"\u200Bx\u200B", "\uFEFFx\uFEFF", "\u180Ex\u180E"}) {
    EXPECT_EQ(trim(s), s);
  }
  EXPECT_EQ(trim(" \t\n "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xFF "), "\xFF");  // invalid bytes are kept, not misread
}

TEST(Utf8, CountsCodePoints) {
  // Four letters of two bytes each: the answer is 4, where a byte count would give 8. The three
  // emoji below take four bytes each, 12 in all.
  EXPECT_EQ(count_code_points("çşğü"), 4u);
  EXPECT_EQ(count_code_points("\U0001F600\U0001F601\U0001F602"), 3u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_TRUE(is_valid_utf8("İstanbul"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));        // truncated
}

// The tables are checked against ICU where the build has it (unicode_tables_test); these
// cases hold wherever the agent runs, the Windows build included.
TEST(CharacterProperties, KnownCharacters) {
  using G = GeneralCategory;
  // Category and numeric value are checked apart because one does not give the other: 中 and 一 are
  // both kOtherLetter, yet only 一 is a number. The value 0x110000 lies one past the last code
  // point and must still get an answer.
  const struct {
    char32_t c;
    G category;
    bool numeric;
  } categories[] = {
      {U'A', G::kUppercaseLetter, false}, {U'ş', G::kLowercaseLetter, false}, {U'ǅ', G::kTitlecaseLetter, false},
      {U'中', G::kOtherLetter, false},    {U'一', G::kOtherLetter, true},      {U'7', G::kDecimalNumber, true},
      {U'Ⅻ', G::kLetterNumber, true},     {U'½', G::kOtherNumber, true},       {U'\u0301', G::kNonspacingMark, false},
      {U'«', G::kInitialPunctuation, false}, {U'-', G::kDashPunctuation, false}, {U'€', G::kCurrencySymbol, false},
      {U'\u200B', G::kFormat, false},     {U'\n', G::kControl, false},         {U'\uE000', G::kPrivateUse, false},
      {0x0378, G::kUnassigned, false},    {0x10FFFF, G::kUnassigned, false},   {0x110000, G::kUnassigned, false},
  };
  for (const auto& c : categories) {
    EXPECT_EQ(general_category(c.c), c.category) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(has_numeric_value(c.c), c.numeric) << std::hex << static_cast<unsigned>(c.c);
  }

  // Each row names the mapping to call. One character may become several (ß gives SS), and a
  // character without a mapping comes back as itself, as Ç does in upper case. The Hangul 한 is
  // U+D55C, offset 10588 from U+AC00: 18 * 588 + 0 * 28 + 4, hence U+1112, U+1161 and U+11AB.
  const struct {
    MappedChars (*map)(char32_t);
    char32_t c;
    std::u32string to;
  } mappings[] = {
      {to_upper_full, U'i', U"I"},          {to_upper_full, U'ı', U"I"},
      {to_upper_full, U'ß', U"SS"},         {to_upper_full, U'ΐ', U"\u0399\u0308\u0301"},
      {to_upper_full, U'Ç', U"Ç"},          {to_upper_full, U'\U0001E922', U"\U0001E900"},
      {to_lower_full, U'İ', U"i\u0307"},    {to_lower_full, U'I', U"i"},
      {to_lower_full, U'Σ', U"σ"},          {to_lower_full, U'Ş', U"ş"},
      {canonical_decomposition, U'ş', U"s\u0327"},
      {canonical_decomposition, U'İ', U"I\u0307"},
      {canonical_decomposition, U'\u1F82', U"\u03B1\u0313\u0300\u0345"},  // the longest
      {canonical_decomposition, U'한', U"\u1112\u1161\u11AB"},            // Hangul, with a final
      {canonical_decomposition, U'가', U"\u1100\u1161"},
      {canonical_decomposition, U'ı', U"ı"},
      {canonical_decomposition, U'\u00A0', U"\u00A0"},  // a compatibility mapping only
  };
  for (const auto& m : mappings) EXPECT_EQ(m.map(m.c).str(), m.to) << std::hex << static_cast<unsigned>(m.c);
}

// Turns a failed decode into a marker text, so that failure and a successful empty result stay
// apart: "-_-_" decodes to "", while "Zg" gives "<fail>".
std::string decode_or(std::string_view text, const char* fail = "<fail>") {
  auto d = base64_decode(text);
  return d ? std::string(d->begin(), d->end()) : std::string(fail);
}

TEST(Base64, EncodesStandardAndUrlSafeForms) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  // These bits split into the six-bit values 62, 63, 62, 63, the two letters in which the standard
  // and URL-safe alphabets differ.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-_-_");
  const std::vector<std::uint8_t> one = {0xFB};
  EXPECT_EQ(base64url_encode_nopad(one), "-w");
}

// Skipping stray characters does not excuse an unfinished group. "Zm9vY" holds a complete "foo"
// and one letter more, and the whole decode fails instead of returning the part that was read.
TEST(Base64, DecodesLeniently) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy\r\n", "foobar"},   // line breaks skipped
      {"Zm9v YmFy", "foobar"},        // blanks skipped
      {"Zm9v*Ym$Fy", "foobar"},       // other ASCII outside the alphabet skipped
      {"Zg==", "f"},
      {"Zg==trailing", "f"},          // data after complete padding ignored
      {"Zm8=", "fo"},
      {"=Zm8=", "fo"},                // "=" at the start of a group is skipped
      {"Zg=", "<fail>"},              // incomplete padding
      {"Zg", "<fail>"},               // missing padding
      {"Z", "<fail>"},                // one extra character
      {"Zm9vY", "<fail>"},
      {"Zm9v\xC3\xA7", "<fail>"},     // non-ASCII
      {"-_-_", ""},                   // URL-safe letters are outside the standard alphabet
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_or(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orv
