#include "text/base64.h"
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCharacterOfTheSetAtBothEnds) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                             0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                             0x202F, 0x205F, 0x3000};
  // Guards the table itself: an entry lost or added by mistake stops the test here.
  ASSERT_EQ(std::size(spaces), 29u);
  // Each character is put at both ends and between the letters. For U+0020, " a b " must become "a
  // b": trimming stops at the first character outside the set and leaves inner white space alone.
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
  // Each of these letters takes two bytes, so the eight bytes must count as 4; the emoji below
  // take four bytes each, twelve for a count of 3.
  EXPECT_EQ(count_code_points("çşğü"), 4u);
  EXPECT_EQ(count_code_points("\U0001F600\U0001F601\U0001F602"), 3u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_TRUE(is_valid_utf8("İstanbul"));
  // C0 80 would spell U+0000 in two bytes, ED A0 80 would be U+D800, and E2 announces a three-byte
  // sequence of which only two bytes are there.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));        // truncated
}

// Turns a refusal into a marker string, so that one table can hold both outcomes and a refusal
// stays distinct from a successful decode to nothing.
std::string decode_or(std::string_view text, const char* fail = "<fail>") {
  auto d = base64_decode(text);
  return d ? std::string(d->begin(), d->end()) : std::string(fail);
}

TEST(Base64, EncodesStandardAndUrlSafeForms) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the standard
  // and URL-safe alphabets differ.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-_-_");
  const std::vector<std::uint8_t> one = {0xFB};
  // One byte fills two characters: 0xFB gives 62 and then its last two bits padded with zeros, 48,
  // which is "w". The standard form would add "==".
  EXPECT_EQ(base64url_encode_nopad(one), "-w");
}

// Lenient about stray ASCII, strict about length: skipped characters do not count towards a group
// of four, but a group left incomplete fails the whole text. "-_-_" therefore succeeds with no
// bytes, since nothing remains after skipping, while "Zm9vY" fails on its fifth character.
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
