// The scanners against a table of cases and against an independent formulation: the
// patterns written out for PCRE2 with explicit Unicode classes (PCRE2's own character
// tables, not ICU's).
#include "masking/pii_patterns.h"
#include "text/unicode_text.h"

#include "support/detector_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orv::pii {
namespace {

using Matches = std::vector<std::string>;

// --- reference: the patterns for PCRE2 (support/detector_reference.h) -------------------

std::string reference_source(Pattern p) {
  // The four lookups by name are dereferenced without a check, so each string has to be a name the
  // reference table knows; the token pattern comes from a function of its own.
  switch (p) {
    case Pattern::kTckn: return *reference::source("TCKN");
    case Pattern::kIban: return *reference::source("IBAN");
    case Pattern::kEposta: return *reference::source("EPOSTA");
    case Pattern::kTel: return *reference::source("TEL");
    case Pattern::kToken: return reference::token_source();
  }
  return {};
}

// Adapts the PCRE2 matcher to the scanners' Span type, so both results can be compared with ==,
// offsets included.
class Reference {
 public:
  explicit Reference(Pattern p) : regex_(reference_source(p)) {}
  std::vector<Span> find_all(std::string_view text) const {
    std::vector<Span> out;
    for (const reference::Match& m : regex_.find_all(text)) out.push_back({m.begin, m.end});
    return out;
  }

 private:
  reference::Regex regex_;
};

// Builds the five matchers once, on the first call, and hands out references that stay valid for
// the rest of the run.
const Reference& reference(Pattern p) {
  static const std::array<std::unique_ptr<Reference>, 5> refs = {
      std::make_unique<Reference>(Pattern::kTckn), std::make_unique<Reference>(Pattern::kIban),
      std::make_unique<Reference>(Pattern::kEposta), std::make_unique<Reference>(Pattern::kTel),
      std::make_unique<Reference>(Pattern::kToken)};
  // The enumerator's numeric value is the index, so the array must list the patterns in enum order
  // with values 0 to 4. A new or moved enumerator needs the same change here, or a scanner is
  // compared with the wrong pattern.
  return *refs[static_cast<std::size_t>(p)];
}

// Spans are half-open byte offsets into the UTF-8 text: begin 4 and end 7 give the three bytes 4,
// 5 and 6. The pieces are copied, so the result does not depend on the text staying alive.
Matches texts_of(std::string_view text, const std::vector<Span>& spans) {
  Matches out;
  for (const Span& s : spans) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

// --- table of cases -------------------------------------------------------------------

struct Case {
  // Doubles as the GoogleTest parameter name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  Pattern pattern;
  std::string text;
  // The matched substrings in text order; an empty list means the pattern must find nothing.
  Matches expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Rows pair near misses with hits, so the edges of each pattern are pinned from both sides. For
// telephone numbers, "Tel: 5321234567" yields the number with its leading blank, while "90 532 123
// 45 67" yields it without: there the blank follows a digit, so the match can only begin at the 5.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // TCKN
      {"TcknAfterLabelBeforeFullStop", Pattern::kTckn, "T.C. Kimlik No: 12345678901.", {"12345678901"}},
      {"TcknWrongCheckDigitStillCounts", Pattern::kTckn, "10000000000", {"10000000000"}},
      {"TcknTwelveDigits", Pattern::kTckn, "123456789012", {}},
      {"TcknLeadingZero", Pattern::kTckn, "01234567890", {}},
      {"TcknLetterBefore", Pattern::kTckn, "a12345678901", {}},
      {"TcknLetterAfter", Pattern::kTckn, "12345678901b", {}},
      {"TcknUnderscoreAround", Pattern::kTckn, "_12345678901 12345678901_", {}},
      {"TcknTurkishLetterBefore", Pattern::kTckn, "ş12345678901", {}},
      {"TcknArabicIndicTail", Pattern::kTckn, "1٢٣٤٥٦٧٨٩٠١", {"1٢٣٤٥٦٧٨٩٠١"}},
      {"TcknFullWidthTail", Pattern::kTckn, "No:1２３４５６７８９０１", {"1２３４５６７８９０１"}},
      {"TcknFirstDigitMustBeAscii", Pattern::kTckn, "١٢٣٤٥٦٧٨٩٠١ ７２３４５６７８９０１", {}},
      {"TcknTwelfthDigitInOtherScript", Pattern::kTckn, "12345678901٢", {}},
      {"TcknSuperscriptIsWord", Pattern::kTckn, "²12345678901", {}},
      {"TcknCombiningMarkIsNotWord", Pattern::kTckn, "e\u030112345678901\u0301", {"12345678901"}},
      {"TcknTwoRuns", Pattern::kTckn, "12345678901,98765432109", {"12345678901", "98765432109"}},
      {"TcknLocalPartOfEmail", Pattern::kTckn, "12345678901@ornek.com", {"12345678901"}},
      // IBAN
      {"IbanPlain", Pattern::kIban, "IBAN: TR330006100519786457841326.", {"TR330006100519786457841326"}},
      {"IbanLowerCaseKept", Pattern::kIban, "tr330006100519786457841326", {"tr330006100519786457841326"}},
      {"IbanMixedCase", Pattern::kIban, "Tr330006100519786457841326 tR330006100519786457841326",
       {"Tr330006100519786457841326", "tR330006100519786457841326"}},
      {"IbanGroupsOfFour", Pattern::kIban, "TR33 0006 1005 1978 6457 8413 26", {}},
      {"IbanLetterBefore", Pattern::kIban, "XTR330006100519786457841326", {}},
      {"IbanTooManyDigits", Pattern::kIban, "TR3300061005197864578413261", {}},
      {"IbanTooFewDigits", Pattern::kIban, "TR33000610051978645784132", {}},
      {"IbanFullWidthDigits", Pattern::kIban, "TR３３０００６１００５１９７８６４５７８４１３２６",
       {"TR３３０００６１００５１９７８６４５７８４１３２６"}},
      {"IbanOtherLetterRDoesNotMatch", Pattern::kIban, "TŘ330006100519786457841326", {}},
      // EPOSTA
      {"EpostaFullStopLeftOut", Pattern::kEposta, "Adres: ali.veli+dava@hukuk-bürosu.öz.tr.",
       {"ali.veli+dava@hukuk-bürosu.öz.tr"}},
      {"EpostaNoDotAfterDomain", Pattern::kEposta, "ali@ornek ve", {}},
      {"EpostaNothingAfterDot", Pattern::kEposta, "ali@ornek. ali@ornek.-", {}},
      {"EpostaTrailingHyphenLeftOut", Pattern::kEposta, "ali@ornek.com-", {"ali@ornek.com"}},
      {"EpostaLeadingDotLeftOut", Pattern::kEposta, ".ali@x.com", {"ali@x.com"}},
      {"EpostaLocalWithoutWordCharacter", Pattern::kEposta, "+-.@y.z", {}},
      {"EpostaTwoAts", Pattern::kEposta, "a@b@c.d ali@@x.com", {"b@c.d"}},
      {"EpostaUnderscoreAndDigits", Pattern::kEposta, "ali_veli1@b_c.d2", {"ali_veli1@b_c.d2"}},
      {"EpostaCombiningMarkEndsLabel", Pattern::kEposta, "a@b\u0301c.com", {}},
      {"EpostaTurkishLettersBothSides", Pattern::kEposta, "çağrı@örnek.com.tr", {"çağrı@örnek.com.tr"}},
      {"EpostaResumesInsideRun", Pattern::kEposta, "a@b.c.+d@e.f", {"a@b.c", ".+d@e.f"}},
      {"EpostaDomainStopsAtNextAt", Pattern::kEposta, "x@y.com.tr@z.com", {"x@y.com.tr"}},
      {"EpostaTcknLocalPart", Pattern::kEposta, "12345678901@ornek.com", {"12345678901@ornek.com"}},
      // TEL
      {"TelPlus90", Pattern::kTel, "+905321234567", {"+905321234567"}},
      {"TelPlus90Grouped", Pattern::kTel, "+90 532 123 45 67", {"+90 532 123 45 67"}},
      {"TelZeroGrouped", Pattern::kTel, "0532 123 45 67", {"0532 123 45 67"}},
      {"TelZeroBlankGrouped", Pattern::kTel, "0 532 123 45 67", {"0 532 123 45 67"}},
      {"TelZero", Pattern::kTel, "05321234567", {"05321234567"}},
      {"TelPartlyGrouped", Pattern::kTel, "532 1234567 / +90 532123 4567",
       {"532 1234567", "+90 532123 4567"}},
      {"TelNoBreakSpace", Pattern::kTel, "532\u00A0123\u00A045\u00A067", {"532\u00A0123\u00A045\u00A067"}},
      {"TelFileSeparatorIsSpace", Pattern::kTel, "0532\u001C123 45 67", {"0532\u001C123 45 67"}},
      {"TelIdeographicSpaceAfterPrefix", Pattern::kTel, "+90\u3000532 123 45 67", {"+90\u3000532 123 45 67"}},
      {"TelHyphens", Pattern::kTel, "0532-123-45-67", {}},
      {"TelParentheses", Pattern::kTel, "(532) 123 45 67", {}},
      {"TelTwoBlanks", Pattern::kTel, "532  123 45 67", {}},
      {"TelZeroWidthSpaceIsNoSpace", Pattern::kTel, "532\u200B123 45 67", {}},
      {"TelLabelBlankTaken", Pattern::kTel, "Tel: 5321234567", {" 5321234567"}},
      {"TelLettersGlued", Pattern::kTel, "a5321234567b", {"5321234567"}},
      {"TelElevenDigits", Pattern::kTel, "53212345678", {}},
      {"Tel90WithoutPlus", Pattern::kTel, "90 532 123 45 67", {"532 123 45 67"}},
      {"TelDigitBeforePlus", Pattern::kTel, "1+905321234567", {}},
      {"TelDoubleZero", Pattern::kTel, "005321234567", {}},
      {"TelArabicIndicDigits", Pattern::kTel, "5٣٢١٢٣٤٥٦٧", {"5٣٢١٢٣٤٥٦٧"}},
      {"TelArabicDigitAfter", Pattern::kTel, "5321234567١", {}},
      {"TelArabicDigitBefore", Pattern::kTel, "٠5321234567", {}},
      {"TelFullWidthFiveIsNotFive", Pattern::kTel, "５321234567", {}},
      {"TelTwoInARow", Pattern::kTel, "5321234567 05331234567", {"5321234567", "05331234567"}},
      // token pattern
      {"TokenPlain", Pattern::kToken, "[KISI_1] ve [TCKN_12]", {"[KISI_1]", "[TCKN_12]"}},
      {"TokenTurkishCapitals", Pattern::kToken, "[İL_3] [ÇĞÖŞÜ_5] [A1_0]", {"[İL_3]", "[ÇĞÖŞÜ_5]", "[A1_0]"}},
      {"TokenLeadingZeroKept", Pattern::kToken, "[KISI_01]", {"[KISI_01]"}},
      {"TokenUnicodeDigits", Pattern::kToken, "[KISI_١٢]", {"[KISI_١٢]"}},
      {"TokenOutsideThePattern", Pattern::kToken, "[kisi_1] [K_1] [AD_SOYAD_1] [KISI_] [KISI_1 [ç_5]", {}},
      {"TokenNested", Pattern::kToken, "[[KISI_1]]", {"[KISI_1]"}},
  };
  return all;
}

class PatternCases : public ::testing::TestWithParam<Case> {};

TEST_P(PatternCases, ScannerAndReferenceAgree) {
  const Case& c = GetParam();
  // Only the matched texts are compared here, not their positions; the property test below
  // compares the spans themselves.
  EXPECT_EQ(texts_of(c.text, find_all(c.pattern, c.text)), c.expected);
  // The reference must get the table right too, or the property test below proves nothing.
  EXPECT_EQ(texts_of(c.text, reference(c.pattern).find_all(c.text)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PatternCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CharClasses, FollowTheUnicodeCategories) {
  // Decimal digits of several scripts all count, including one outside the basic plane. The cast
  // makes a failure print the code point as a number.
  for (char32_t c : {U'7', U'٣', U'३', U'７', U'\U0001D7D9'}) EXPECT_TRUE(is_digit_char(c)) << static_cast<unsigned>(c);
  // Numeric characters such as superscript two, one half and the Roman numeral are word characters
  // but not digits: they block a match beside them, as in TcknSuperscriptIsWord, yet cannot stand
  // in for a digit.
  for (char32_t c : {U'²', U'½', U'Ⅻ', U'a', U'_', U'ʰ', U'ǅ', U'中'}) {
    EXPECT_FALSE(is_digit_char(c)) << static_cast<unsigned>(c);
    EXPECT_TRUE(is_word_char(c)) << static_cast<unsigned>(c);
  }
  // A combining mark is not a word character, so it neither blocks an identity number beside it
  // nor continues a domain label.
  for (char32_t c : {U'\u0301', U'-', U'.', U'\u00A0', U'@', U'\U0001F600', U'\u200B'}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_word_char(kInvalidCodePoint));
}

// --- property test --------------------------------------------------------------------

class TextGenerator {
 public:
  // All choices draw from this one engine, so a seed fixes the whole sequence of texts for a given
  // standard library. Adding, removing or reordering a draw changes every text after it.
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}

  // Pieces are joined with no separator, so the end of one becomes the context of the next: a
  // digit run may touch a letter, another digit or a bracket, which exercises the boundary rules.
  std::string next() {
    std::string s;
    const int pieces = pick(1, 8);
    for (int i = 0; i < pieces; ++i) piece(s);
    return s;
  }

 private:
  // Both ends are inclusive, and lo must not exceed hi.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T, std::size_t N>
  const T& any(const T (&items)[N]) {
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  void put(std::string& s, char32_t c) { append_utf8(s, c); }

  char32_t digit() {
    static constexpr char32_t kOther[] = {U'٠', U'٣', U'۵', U'०', U'९', U'０', U'５', U'\U0001D7CE',
                                          U'\U000104A5', U'௫'};
    // Four in five digits are ASCII; the rest come from other scripts.
    if (pick(0, 9) < 8) return static_cast<char32_t>('0' + pick(0, 9));
    return any(kOther);
  }
  char32_t space() {
    // The zero entry puts a NUL inside the text, so its end is given by the string's length and
    // not by a terminator.
    static constexpr char32_t kSpaces[] = {
        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
        0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
        0x205F, 0x3000,
        // look-alikes outside the set
        0x200B, 0x180E, 0xFEFF, 0x1B, 0x7F, 0x00};
    if (pick(0, 3) == 0) return U' ';
    return any(kSpaces);
  }
  char32_t tricky() {
    // U+212A and U+017F fold to k and s under Unicode case-insensitive matching, and the dotted
    // and dotless i are similar traps, so the list probes case handling as well as character
    // classes.
    static constexpr char32_t kChars[] = {
        U'a', U'z', U'T', U't', U'R', U'r', U'İ', U'ı', U'ç', U'Ç', U'ğ', U'Ğ', U'ö', U'Ö', U'ş', U'Ş',
        U'ü', U'Ü', U'ʰ', U'ǅ', U'ا', U'中', U'Ω', U'\u212A', U'\u017F', U'Ⅻ', U'〇', U'²', U'½', U'①',
        U'\u0301', U'\u0307', U'\u0903', U'\u20DD', U'+', U'@', U'.', U'-', U'_', U'[', U']', U'(',
        U')', U'/', U':', U',', U'\'', U'€', U'\U0001F600', U'A', U'K', U'I', U'S'};
    // Three in ten are digits, two in ten are spaces, and half come from the list.
    const int k = pick(0, 9);
    if (k < 3) return digit();
    if (k < 5) return space();
    return any(kChars);
  }

  // Counts n code points, not bytes; a digit from another script takes two to four bytes.
  void digits(std::string& s, int n) {
    for (int i = 0; i < n; ++i) put(s, digit());
  }

  void piece(std::string& s) {
    // Eight equally likely outcomes: the first two labels share a branch, so loose characters make
    // up a quarter of the pieces and each other kind an eighth.
    switch (pick(0, 7)) {
      case 0:
      case 1:
        // The count is drawn once, in the initialiser. A draw in the loop condition would be
        // repeated on every pass and skew the lengths.
        for (int i = pick(1, 4); i > 0; --i) put(s, tricky());
        break;
      case 2:  // identity-number-like runs
        // One time in five the first digit may be zero or non-ASCII, which the identity pattern
        // must refuse; otherwise it is 1 to 9.
        put(s, pick(0, 4) == 0 ? digit() : static_cast<char32_t>('1' + pick(0, 8)));
        // With the first digit this gives 10, 11 or 12 digits: one short, exact, or one too many.
        digits(s, pick(9, 11));
        break;
      case 3: {  // IBAN-like
        static constexpr const char* kPre[] = {"TR", "tr", "Tr", "tR", "TŘ", "T"};
        s += any(kPre);
        // The pattern wants 24 digits after the prefix, so the range covers two short, one short,
        // exact and one over.
        digits(s, pick(22, 25));
        break;
      }
      case 4: {  // telephone-like
        // The empty prefix is listed twice to double its chance; "90", "+9", "+900" and "00" are
        // near misses of the accepted "+90" and "0".
        static constexpr const char* kPre[] = {"", "", "+90", "0", "90", "+9", "+900", "00"};
        s += any(kPre);
        // Together with the leading digit these make ten, as in 532 123 45 67. A separator is
        // drawn before every group, the first included, so it can also fall right after the
        // leading digit, as in "5 32".
        const int groups[] = {2, 3, 2, 2};
        if (pick(0, 2) == 0) put(s, space());
        s += pick(0, 9) == 0 ? "4" : "5";
        for (int g : groups) {
          const int sp = pick(0, 5);
          if (sp == 0) put(s, space());
          if (sp == 1) s += "-";
          // The two spaces are drawn separately and may be different characters.
          if (sp == 2) {
            put(s, space());
            put(s, space());
          }
          // One group in ten redraws its size by -1, 0 or +1, so about one in fifteen really has
          // the wrong length.
          digits(s, g + (pick(0, 9) == 0 ? pick(-1, 1) : 0));
        }
        break;
      }
      case 5: {  // e-mail-like
        // The list contains "@" itself, so a piece can hold several; both runs may also be empty,
        // leaving just "@.".
        static constexpr const char* kBits[] = {"ali", ".", "+", "-", "_", "ş", "Ö", "1", "@", "x"};
        for (int i = pick(0, 4); i > 0; --i) s += any(kBits);
        s += "@";
        for (int i = pick(0, 4); i > 0; --i) s += any(kBits);
        s += ".";
        // Zero draws leave the dot last, the case where the address needs something from the next
        // piece to match.
        for (int i = pick(0, 3); i > 0; --i) put(s, tricky());
        break;
      }
      case 6: {  // token-like
        static constexpr const char* kTypes[] = {"KISI", "İL", "A1", "K", "kisi", "AD_SOYAD", "ÇĞÖŞÜ", ""};
        s += "[";
        s += any(kTypes);
        // Underscore and closing bracket are each left out one time in six, and the digit count
        // may be zero, so broken tokens appear beside well-formed ones.
        if (pick(0, 5) != 0) s += "_";
        digits(s, pick(0, 3));
        if (pick(0, 5) != 0) s += "]";
        break;
      }
      default:
        put(s, space());
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(PatternProperty, ScannersEqualThePcre2FormOnRandomTexts) {
  constexpr int kTexts = 120000;
  constexpr Pattern kAll[] = {Pattern::kTckn, Pattern::kIban, Pattern::kEposta, Pattern::kTel,
                              Pattern::kToken};
  // A fixed seed makes a reported difference reproducible on the next run.
  TextGenerator gen(20240611);
  std::array<long, 5> matches{};
  int differences = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = gen.next();
    // Every text goes to all five patterns, because a piece shaped for one may match another or
    // disturb it.
    for (Pattern p : kAll) {
      const std::vector<Span> ours = find_all(p, text);
      const std::vector<Span> ref = reference(p).find_all(text);
      // Counted from the reference, so the coverage check below does not depend on the scanners
      // under test.
      matches[static_cast<std::size_t>(p)] += static_cast<long>(ref.size());
      // The counter rises only when the spans differ, since && stops early otherwise. The first
      // ten differences are printed in full; later ones are only counted and show up in the total.
      if (ours != ref && ++differences <= 10) {
        ADD_FAILURE() << "pattern " << static_cast<int>(p) << " text \"" << text << "\"\n ours "
                      << ::testing::PrintToString(texts_of(text, ours)) << "\n ref  "
                      << ::testing::PrintToString(texts_of(text, ref));
      }
    }
  }
  EXPECT_EQ(differences, 0);
  // The generator must reach every pattern often, or agreement means little.
  for (long m : matches) EXPECT_GT(m, 1000);
  // The labels assume the enum order tckn, iban, eposta, tel, token, because the counts are
  // indexed by enumerator value.
  std::cout << "[ matches  ] tckn " << matches[0] << ", iban " << matches[1] << ", eposta "
            << matches[2] << ", tel " << matches[3] << ", token " << matches[4] << "\n";
}

}  // namespace
}  // namespace orv::pii
