// The detector table: each row on a table of cases (valid values in their written forms,
// the near misses that must stay), every row against its PCRE2 pattern on random texts,
// the check digits against python-stdnum, the precedence between rows, and ORV_DETECT.
#include "masking/detectors.h"
#include "masking/masking.h"
#include "text/messages.h"
#include "text/unicode_text.h"
#include "support/detector_reference.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

using Values = std::vector<std::string>;

// Throws on an unknown id, so a mistyped row name in a case fails with that name. The reference
// returned points into the table itself.
const DetectorRow& row(std::string_view id) {
  for (const DetectorRow& r : detector_table()) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no row " + std::string(id));
}

// Spans are byte offsets with the end excluded. Blanks at the edges of a span are cut, so the
// cases can list the bare values.
Values values_of(std::string_view text, const std::vector<pii::Span>& spans) {
  Values out;
  for (const pii::Span& s : spans) out.push_back(trim(text.substr(s.begin, s.end - s.begin)));
  return out;
}

// Each pattern is compiled once and kept for the whole run, as the random test asks for it again
// with every text. A row without a pattern throws each time it is asked for, because its slot
// stays empty.
const reference::Regex& reference_of(const DetectorRow& r) {
  static std::map<std::string, std::unique_ptr<reference::Regex>> compiled;
  auto& slot = compiled[std::string(r.id)];
  if (!slot) {
    const std::optional<std::string> src = reference::source(r.id);
    if (!src) throw std::runtime_error("no reference pattern for row " + std::string(r.id));
    slot = std::make_unique<reference::Regex>(*src);
  }
  return *slot;
}

// The pattern finds the candidates, then the row's own `validate` drops those that fail it; a row
// without one is decided by its shape alone. Since the check is the row's own, agreement here
// proves nothing about the check digits. Those are compared with stdnum further down.
std::vector<pii::Span> reference_spans(const DetectorRow& r, std::string_view text) {
  std::vector<pii::Span> out;
  for (const reference::Match& m : reference_of(r).find_values(text)) {
    if (r.validate != nullptr && !r.validate(text.substr(m.begin, m.end - m.begin))) continue;
    out.push_back({m.begin, m.end});
  }
  return out;
}

// --- table of cases -------------------------------------------------------------------

struct Case {
  // Becomes part of the test's name, so it must be unique and made of ASCII letters and digits.
  const char* name;
  // The id of a row, not the type it reports: finds of the row "TEL+" are listed under TEL.
  const char* row;
  std::string text;
  // In the order of the text. Empty means that the row must find nothing.
  Values expected;
};

// GoogleTest finds this by its name in the namespace of Case; without it a failure would print the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Names with "Stay" in them expect an empty list: their text comes close to a value and must be
// left alone. Each text is scanned by the one row named, so a case says nothing about what other
// rows would find in it. The near misses differ from a good value in one respect where possible,
// as 1234567891 does from the valid 1234567890.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // TEL: the Turkish numbering plan's geographic codes (BTK), mobiles and landlines
      // with blanks, hyphens or dots between the groups.
      {"TelLandlineGrouped", "TEL+", "sabit hat 0216 555 44 33;", {"0216 555 44 33"}},
      {"TelLandlinePlus90", "TEL+", "+90 312 555 44 33", {"+90 312 555 44 33"}},
      {"TelLandlineParenthesesWithZero", "TEL+", "(0212) 123 45 67", {"(0212) 123 45 67"}},
      {"TelLandlineParentheses", "TEL+", "Tel: (212) 123 45 67", {"(212) 123 45 67"}},
      {"TelLandlineUnbrokenWithZero", "TEL+", "02321234567", {"02321234567"}},
      {"TelMobileHyphens", "TEL+", "0532-123-45-67", {"0532-123-45-67"}},
      {"TelMobileDots", "TEL+", "0532.123.45.67", {"0532.123.45.67"}},
      {"TelLandlineHyphens", "TEL+", "0216-555-44-33 veya 0216.555.44.33", {"0216-555-44-33", "0216.555.44.33"}},
      {"TelMobileParentheses", "TEL+", "(0532) 123 45 67", {"(0532) 123 45 67"}},
      {"TelMobileAsBefore", "TEL+", "0532 123 45 67", {"0532 123 45 67"}},
      {"TelUnknownAreaCodeStays", "TEL+", "0213 123 45 67 ve 0299 123 45 67", {}},
      {"TelServiceNumbersStay", "TEL+", "444 12 34, 0800 123 45 67, 0850 123 45 67, 0900 123 45 67", {}},
      {"TelBareLandlineRunStays", "TEL+", "2161234567", {}},
      {"TelDigitGluedStays", "TEL+", "10216 555 44 33 ve 0216 555 44 331", {}},
      {"TelTwoBlanksStay", "TEL+", "0216  555 44 33", {}},
      // IBAN as printed: ISO 13616 (TR, two check digits, 22 digits), the check of ISO
      // 7064 MOD 97-10.
      {"IbanPrinted", "IBAN+", "IBAN TR33 0006 1005 1978 6457 8413 26;", {"TR33 0006 1005 1978 6457 8413 26"}},
      {"IbanPrintedLowerCase", "IBAN+", "tr33 0006 1005 1978 6457 8413 26", {"tr33 0006 1005 1978 6457 8413 26"}},
      {"IbanPrintedNoBreakSpaces", "IBAN+", "TR33\u00A00006\u00A01005\u00A01978\u00A06457\u00A08413\u00A026",
       {"TR33\u00A00006\u00A01005\u00A01978\u00A06457\u00A08413\u00A026"}},
      {"IbanPrintedWrongCheckStays", "IBAN+", "TR34 0006 1005 1978 6457 8413 26", {}},
      {"IbanPrintedBadGroupingStays", "IBAN+", "TR33 0006 1005 1978 6457 841326 ve TR33  0006 1005 1978 6457 8413 26",
       {}},
      {"IbanPrintedLetterBeforeStays", "IBAN+", "XTR33 0006 1005 1978 6457 8413 26", {}},
      // VKN: the check digit as the Revenue Administration publishes it.
      {"VknAfterVergiNo", "VKN", "vergi no 1234567890", {"1234567890"}},
      {"VknLabels", "VKN",
       "VKN: 0010000009, V.K.N. 9876543217, Vergi Kimlik Numarası: 4567890128, VERGİ NO'SU 1234567890",
       {"0010000009", "9876543217", "4567890128", "1234567890"}},
      {"VknOfficeBeforeVd", "VKN", "Kadıköy V.D. 9876543217", {"9876543217"}},
      {"VknSuffixedLabel", "VKN", "vergi dairesine 1234567890, VKN'si: 9876543217", {"1234567890", "9876543217"}},
      {"VknNoBetween", "VKN", "VKN No: 1234567890 ve VKN numarası 9876543217", {"1234567890", "9876543217"}},
      {"VknWrongCheckDigitStays", "VKN", "vergi no 1234567891", {}},
      {"VknWithoutLabelStays", "VKN", "1234567890", {}},
      {"VknElevenDigitsStay", "VKN", "vergi no 12345678901", {}},
      {"VknLabelInsideWordStays", "VKN", "xvkn 1234567890", {}},
      // KART: ISO/IEC 7812-1 Luhn check and issuer prefixes.
      {"CardGroupsOfFour", "KART", "kart 4111 1111 1111 1111.", {"4111 1111 1111 1111"}},
      {"CardHyphensAndUnbroken", "KART", "5555-5555-5555-4444 ve 4111111111111111",
       {"5555-5555-5555-4444", "4111111111111111"}},
      {"CardAmex465", "KART", "3782 822463 10005 ve 378282246310005", {"3782 822463 10005", "378282246310005"}},
      {"CardTroyAndMastercard2", "KART", "9792 0000 0000 0003 / 2221 0000 0000 0009",
       {"9792 0000 0000 0003", "2221 0000 0000 0009"}},
      {"CardLuhnFailsStays", "KART", "4111 1111 1111 1112", {}},
      {"CardUnknownPrefixStays", "KART", "6011 1111 1111 1117", {}},
      {"CardInLongerRunStays", "KART", "14111111111111111 ve 1234 4111 1111 1111 1111", {}},
      // PLAKA: the issued shapes (Highway Traffic Regulation, the plate alphabet).
      {"PlateShapes", "PLAKA", "34 ABC 123, 06 A 1234, 35AB123, 81 ZZ 9999",
       {"34 ABC 123", "06 A 1234", "35AB123", "81 ZZ 9999"}},
      {"PlateUnissuedShapesStay", "PLAKA", "34 ABC 1234, 34 A 123, 82 AB 123, 00 AB 123, 34 AB 012", {}},
      {"PlateTurkishLetterStays", "PLAKA", "34 AŞ 123, 34 QW 123", {}},
      {"PlateGluedStays", "PLAKA", "x34 ABC 123 ve 34 ABC 123x", {}},
      // DOSYA
      {"FileNumberWithType", "DOSYA", "İstanbul 5. Asliye Hukuk Mahkemesi 2023/456 E. sayılı dosya",
       {"2023/456"}},
      {"FileNumberTypes", "DOSYA", "2023/1 Esas, 2024/2 K., 2022/3 D. İş, 2021/4 Değişik İş, 2020/5 Talimat, 2019/6 Soruşturma",
       {"2023/1", "2024/2", "2022/3", "2021/4", "2020/5", "2019/6"}},
      {"FileNumberAfterLabel", "DOSYA", "Esas No: 2023/456, Dosya No 2022/12, E. 2021/7, Karar Numarası yok",
       {"2023/456", "2022/12", "2021/7"}},
      {"FileNumberWithoutTypeStays", "DOSYA", "2015/2016 mali yılı, TBK m. 49/2, Resmî Gazete 2023/12345", {}},
      {"FileNumberTooLongStays", "DOSYA", "2023/1234567 E. ve 1949/5 E.", {}},
      // MERSIS
      {"MersisAfterLabel", "MERSIS", "MERSİS No: 0123456789012345, Mersis numarası 0999999999999999",
       {"0123456789012345", "0999999999999999"}},
      {"MersisWithoutLabelStays", "MERSIS", "0123456789012345", {}},
      // UETS
      {"UetsGroups", "UETS", "UETS: 12345-67890-12345.", {"12345-67890-12345"}},
      {"UetsLongerRunStays", "UETS", "12345-67890-12345-6 ve 123456-67890-12345", {}},
      // DOGUM
      {"BirthDateAfterLabel", "DOGUM", "Doğum Tarihi: 01.02.1980, D.T. 3/4/1975, doğ. tar. 05-06-1990",
       {"01.02.1980", "3/4/1975", "05-06-1990"}},
      {"BirthDateMonthName", "DOGUM", "doğum t. 12 Mart 1980 ve 7 Ağustos 1966 doğumlu",
       {"12 Mart 1980", "7 Ağustos 1966"}},
      {"BirthDateDogumlu", "DOGUM", "01.01.1980 doğumlu müvekkil", {"01.01.1980"}},
      {"OtherDatesStay", "DOGUM", "Karar tarihi: 01.02.2023, dilekçe 03.04.2024", {}},
      {"BirthDateMixedSeparatorsStay", "DOGUM", "Doğum Tarihi: 01.02/1980, 32.01.1980", {}},
      {"BirthDateLongMonthRunStays", "DOGUM", "D.T. 01.19809786457841320.1980", {}},
      // ADRES
      {"AddressWithNeighbourhood", "ADRES",
       "Adres: Caferağa Mah. Moda Cad. No: 12/3 Kat: 2 Daire: 5 34710 Kadıköy/İstanbul adresinde",
       {"Caferağa Mah. Moda Cad. No: 12/3 Kat: 2 Daire: 5 34710 Kadıköy/İstanbul"}},
      {"AddressStreetOnly", "ADRES", "Bağdat Caddesi No. 5, Kadıköy / İstanbul", {"Bağdat Caddesi No. 5, Kadıköy / İstanbul"}},
      {"AddressNumberedStreet", "ADRES", "19 Mayıs Mahallesi 1234. Sokak No:7 D:3", {"19 Mayıs Mahallesi 1234. Sokak No:7 D:3"}},
      {"AddressWithoutDoorStays", "ADRES", "Caferağa Mah. Moda Cad. üzerinde", {}},
      {"AddressWithoutNameStays", "ADRES", "mahallesi yok, sokak No: 5", {}},
  };
  return all;
}

class DetectorCases : public ::testing::TestWithParam<Case> {};

TEST_P(DetectorCases, ScannerAndReferenceAgree) {
  const Case& c = GetParam();
  const DetectorRow& r = row(c.row);
  // The scanner runs for this row alone, without the precedence between rows.
  EXPECT_EQ(values_of(c.text, scan_row(r, c.text)), c.expected);
  // The reference must get the table right too, or the random comparison proves nothing.
  EXPECT_EQ(values_of(c.text, reference_spans(r, c.text)), c.expected);
}

// Names each test after its case, so one case can be picked with a filter; the default would be a
// running number.
INSTANTIATE_TEST_SUITE_P(Table, DetectorCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards new rows: one added without a reference pattern makes reference_of throw, and an example
// must give exactly one find in its own text.
TEST(DetectorTable, EveryRowHasAReferenceAndItsExampleMatches) {
  for (const DetectorRow& r : detector_table()) {
    SCOPED_TRACE(std::string(r.id));
    EXPECT_NO_THROW(reference_of(r));
    EXPECT_EQ(scan_row(r, r.example).size(), 1u) << r.example;
  }
}

// --- random texts against the PCRE2 form ----------------------------------------------

class TextGenerator {
 public:
  // The seed is fixed, so a difference found once comes back in the next run. Another standard
  // library may draw other texts from the same seed, as the distribution's algorithm is left to
  // it.
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}

  // One to seven pieces are joined in one string, so a value may touch what stands before and
  // after it. The rules on a value's borders are tested that way.
  std::string next() {
    std::string s;
    const int pieces = pick(1, 7);
    for (int i = 0; i < pieces; ++i) piece(s);
    return s;
  }

 private:
  // Both ends are included.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Returns a reference into the array given. The callers' arrays are static, so the chosen text
  // outlives the call.
  template <class T, std::size_t N>
  const T& any(const T (&items)[N]) {
    return items[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }
  void digits(std::string& s, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + pick(0, 9));
  }
  // A plain blank is 3 of the 15 entries, one in five. The others are the empty string, doubled
  // and unusual blanks, and the separators that may or may not stand inside a value.
  void blank(std::string& s) {
    static constexpr const char* kBlanks[] = {" ", " ", " ", "", "  ", "\u00A0", "\t", "\u200B", ":", ": ", "-",
                                              ".", ",", "/", "\n"};
    s += any(kBlanks);
  }
  void piece(std::string& s) {
    // Labels, address words and loose letters, with lookalikes among them: U+212A, which folds to
    // k, an Arabic digit, and both the straight and the curly apostrophe. They show where the
    // scanner and the pattern differ in folding case or in what they take for a digit.
    static constexpr const char* kWords[] = {
        "vergi no", "VKN", "V.K.N.", "Vergi Dairesi", "V.D.", "vergi kimlik numarası", "VERGİ NO'SU", "No",
        "no.", "numarası", "MERSİS", "Mersis", "MERSIS", "doğum tarihi", "Doğum T.", "D.T.", "doğ. tar.",
        "doğumlu", "Esas No", "E.", "K.", "Esas", "Karar", "D. İş", "Değişik İş", "Talimat", "Tk.", "Hazırlık",
        "Mart", "Ağustos", "aralık", "Caferağa", "Mah.", "Mahallesi", "Moda", "Cad.", "Sokak", "Sk.", "Bulvarı",
        "19", "Kat", "Daire", "D", "K", "Kadıköy/İstanbul", "Kadıköy / İstanbul", "TR", "tr", "(", ")", "+90",
        "0", "ABC", "A", "AB", "Ş", "x", "İ", "ı", "I", "\u212A", "'si", "’ne", "_", "٣", "e"};
    // Twelve equal chances: three for a word, three for a blank (7, 8 and 9 fall to the default),
    // and one for each of the six other kinds.
    switch (pick(0, 11)) {
      case 10: {  // a label, a separator, a value
        // Drawn piece by piece, a label would seldom stand right before a fitting value. The lists
        // also hold bad partners, such as "xVKN", a doubled blank, or 1234567891 with its wrong
        // check digit.
        static constexpr const char* kLabels[] = {"vergi no", "VKN", "V.D.", "Vergi Dairesi'ne", "MERSİS",
                                                  "mersis", "Doğum Tarihi", "D.T.", "doğ. tar.", "Esas No",
                                                  "E.", "K.", "xVKN", "VKNno", "vergi numarası"};
        static constexpr const char* kSeps[] = {" ", ": ", " No: ", " no.", " numarası ", ":", "", ". ",
                                                "  ", " No", "\u00A0"};
        static constexpr const char* kValues[] = {"1234567890", "0010000009", "9876543217", "0123456789012345",
                                                  "01.02.1980", "3/4/1975", "12 Mart 1980", "2023/456",
                                                  "5321234567", "1234567891"};
        s += any(kLabels);
        s += any(kSeps);
        s += any(kValues);
        break;
      }
      case 11: {  // an address
        static constexpr const char* kNames[] = {"Caferağa ", "19 Mayıs ", "Moda ", "ahmet ", "No ", "A.Ş. ", ""};
        static constexpr const char* kKinds[] = {"Mah. ", "Mahallesi ", "Cad.", "Sokak ", "Sk., ", "Blv. ",
                                                 "mh. "};
        static constexpr const char* kMiddle[] = {"Moda Cad. ", "Gül Sk. ", "1234. Sokak ", "", "Apt, ",
                                                  "No: A ", "a b c d e f g h i "};
        static constexpr const char* kDoors[] = {"No: 12", "No:12/3", "No. 5", "no 7", "No:", "NO5"};
        static constexpr const char* kTails[] = {" Kat: 2", " K.3", " Daire 5", " D:4", " 34710", ", Kadıköy/İstanbul",
                                                 " Kadıköy / İl", "", " 3471"};
        // Runs down to 0 inclusive, so one to three names are written; one of them may be empty.
        // The middle parts below can be missing altogether.
        for (int n = pick(0, 2); n >= 0; --n) s += any(kNames);
        s += any(kKinds);
        for (int n = pick(0, 2); n > 0; --n) s += any(kMiddle);
        s += any(kDoors);
        for (int n = pick(0, 3); n > 0; --n) s += any(kTails);
        break;
      }
      case 0:
      case 1:
      case 2:
        s += any(kWords);
        break;
      case 3:
        digits(s, pick(1, 6));
        break;
      case 4: {  // a value shape
        // 10 is the length of a VKN, 15 and 16 are lengths of card numbers; the short runs are
        // there to be joined with their neighbours.
        static constexpr int kRuns[] = {2, 3, 4, 5, 10, 15, 16};
        digits(s, any(kRuns));
        break;
      }
      case 5: {  // grouped runs
        static constexpr const char* kSeps[] = {" ", "-", ".", "/", "\u00A0"};
        // Chosen once for the whole group, since a value normally keeps to one separator.
        const char* sep = any(kSeps);
        static constexpr int kGroups[] = {2, 3, 4, 5, 6};
        for (int g = pick(2, 6); g > 0; --g) {
          digits(s, any(kGroups));
          // At one gap in seven the separator is drawn anew, which gives groups with mixed
          // separators. No separator follows the last group.
          if (g > 1) s += pick(0, 6) == 0 ? any(kSeps) : sep;
        }
        break;
      }
      case 6: {  // a likely valid value
        // Random digits seldom pass a check: about one in ten for a VKN, one in 97 for an IBAN.
        // Without ready values the rows that check digits would hardly ever match.
        static constexpr const char* kValid[] = {
            "1234567890", "0010000009", "9876543217", "4111 1111 1111 1111", "378282246310005",
            "TR33 0006 1005 1978 6457 8413 26", "0216 555 44 33", "(0212) 123-45-67", "0532.123.45.67",
            "34 ABC 123", "06 A 1234", "2023/456", "12345-67890-12345", "01.02.1980", "12 Mart 1980",
            "0123456789012345", "No: 12/3", "No:5", "34710", "TR330006100519786457841326",
            "ali.veli@ornek.com.tr"};
        s += any(kValid);
        break;
      }
      default:
        blank(s);
        break;
    }
    // A third of the pieces get no blank after them, so the next one is joined directly.
    if (pick(0, 2) != 0) blank(s);
  }

  std::mt19937_64 rng_;
};

TEST(DetectorProperty, EveryRowEqualsItsPcre2FormOnRandomTexts) {
  constexpr int kTexts = 150000;
  TextGenerator gen(20250107);
  const auto rows = detector_table();
  // Counts what the reference finds for each row, so a scanner that finds too much cannot raise
  // the number.
  std::vector<long> matches(rows.size(), 0);
  int differences = 0;
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = gen.next();
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::vector<pii::Span> ours = scan_row(rows[k], text);
      const std::vector<pii::Span> ref = reference_spans(rows[k], text);
      matches[k] += static_cast<long>(ref.size());
      // Compares the spans, not only their texts, so the same value found at another place is a
      // difference too. Every difference is counted, but only the first twelve are printed; one
      // faulty rule could otherwise fill the log.
      if (ours != ref && ++differences <= 12) {
        ADD_FAILURE() << "row " << rows[k].id << " text \"" << text << "\"\n ours "
                      << ::testing::PrintToString(values_of(text, ours)) << "\n ref  "
                      << ::testing::PrintToString(values_of(text, ref));
      }
    }
  }
  EXPECT_EQ(differences, 0);
  std::cout << "[ matches  ]";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::cout << " " << rows[k].id << " " << matches[k];
    // The generator must reach every row, or agreement means little.
    EXPECT_GT(matches[k], 100) << rows[k].id;
  }
  std::cout << "\n";
}

// --- check digits against python-stdnum -----------------------------------------------
// (on the Linux run; the Windows run under Wine has no Python)
#ifndef _WIN32

std::string python() {
  // The system's interpreter comes first, because the Debian package python3-stdnum installs for
  // that one; a python3 found through PATH may be another.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// One verdict per line from stdnum for `kind` (vkn, iban, luhn) over `inputs`.
std::vector<bool> stdnum_verdicts(const std::string& kind, const std::vector<std::string>& inputs) {
  // The numbers go through a file, as thousands of them are too many for a command line. The kind
  // is part of the name, so the three sets do not share a file.
  const std::filesystem::path in = std::filesystem::temp_directory_path() / ("orv-stdnum-" + kind + ".txt");
  {
    FILE* f = std::fopen(in.c_str(), "w");
    for (const std::string& s : inputs) std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
  }
  // Stands between double quotes in the shell command below, so it may hold only single quotes,
  // and nothing the shell would expand.
  const std::string script =
      "import sys\n"
      "from stdnum.tr import vkn\n"
      "from stdnum import iban, luhn\n"
      "check = {'vkn': vkn.is_valid, 'iban': iban.is_valid, 'luhn': luhn.is_valid}[sys.argv[1]]\n"
      "for line in open(sys.argv[2]):\n"
      "    print(1 if check(line.strip()) else 0)\n";
  // Error output joins the normal output, so that a Python traceback does not end up in the test's
  // own log.
  const std::string cmd = python() + " -c \"" + script + "\" " + kind + " " + in.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<bool> out;
  char line[256];
  while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
    // Other lines, such as a traceback, are skipped. When stdnum is missing the result is
    // therefore too short, and the caller's size check fails.
    if (line[0] == '0' || line[0] == '1') out.push_back(line[0] == '1');
  }
  if (p != nullptr) pclose(p);
  std::filesystem::remove(in);
  return out;
}

TEST(CheckDigits, AgreeWithPythonStdnum) {
  // A fixed seed, reduced with % and not with a distribution, gives the same numbers on each run.
  std::mt19937_64 rng(7);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  std::vector<std::string> vkns, ibans, cards;
  for (int i = 0; i < 4000; ++i) {
    vkns.push_back(digits(10));
    ibans.push_back("TR" + digits(24));
    // Prefixes that card_check knows, so that Luhn decides.
    static const char* kPrefixes[] = {"4", "51", "55", "2221", "2720", "9792"};
    // The 6 is the number of prefixes in the list above and has to change with it.
    std::string c = kPrefixes[rng() % 6];
    // Filled up to 16 digits whatever the prefix: "4" gets 15 more, "2221" gets 12.
    cards.push_back(c + digits(16 - static_cast<int>(c.size())));
  }
  // Make about a tenth of each set valid, so both verdicts are tested.
  for (std::size_t i = 0; i < vkns.size(); i += 10) {
    // Tries the last digit from 0 to 9 until the check accepts one. Using our own check to build
    // the numbers does not settle the result: stdnum still judges each of them.
    for (char d = '0'; d <= '9'; ++d) {
      vkns[i][9] = d;
      if (vkn_check(vkns[i])) break;
    }
    // An IBAN has its check digits behind "TR", at positions 2 and 3, so both are tried together
    // from 00 to 99.
    for (int c = 0; c < 100; ++c) {
      ibans[i][2] = static_cast<char>('0' + c / 10);
      ibans[i][3] = static_cast<char>('0' + c % 10);
      if (iban_check(ibans[i])) break;
    }
    for (char d = '0'; d <= '9'; ++d) {
      cards[i][15] = d;
      if (card_check(cards[i])) break;
    }
  }
  const std::vector<bool> v = stdnum_verdicts("vkn", vkns);
  const std::vector<bool> b = stdnum_verdicts("iban", ibans);
  const std::vector<bool> l = stdnum_verdicts("luhn", cards);
  // The sizes must agree before the loop below indexes the verdicts.
  ASSERT_EQ(v.size(), vkns.size()) << "python3 with stdnum (Debian: python3-stdnum) is needed";
  ASSERT_EQ(b.size(), ibans.size());
  ASSERT_EQ(l.size(), cards.size());
  int valid = 0;
  for (std::size_t i = 0; i < vkns.size(); ++i) {
    // The VKN check digit as the Revenue Administration publishes it (stdnum.tr.vkn).
    EXPECT_EQ(vkn_check(vkns[i]), v[i]) << vkns[i];
    // ISO 13616 / ISO 7064 MOD 97-10 (stdnum.iban).
    EXPECT_EQ(iban_check(ibans[i]), b[i]) << ibans[i];
    // ISO/IEC 7812-1 Luhn (stdnum.luhn), on numbers with a known issuer prefix.
    EXPECT_EQ(card_check(cards[i]), l[i]) << cards[i];
    // Adds up the verdicts of stdnum as 0 or 1.
    valid += v[i] + b[i] + l[i];
  }
  // 400 of each set were made valid, 1200 in all, besides those valid by chance. Fewer than this
  // would mean that mostly refusals were compared.
  EXPECT_GT(valid, 1000);
}
#endif

TEST(CheckDigits, KnownAnswers) {
  // Published test numbers: the IBAN of ISO 13616's Turkish example, the card networks'
  // test card numbers.
  EXPECT_TRUE(iban_check("TR33 0006 1005 1978 6457 8413 26"));
  // Differs from the valid one in the last digit alone.
  EXPECT_FALSE(iban_check("TR33 0006 1005 1978 6457 8413 27"));
  EXPECT_TRUE(card_check("4111 1111 1111 1111"));
  // Hyphens between the groups do not count as digits.
  EXPECT_TRUE(card_check("3782-822463-10005"));
  EXPECT_FALSE(card_check("3782-822463-10006"));
  EXPECT_FALSE(card_check("4111 1111 1111 111"));  // 15 digits are Amex alone
  // Nine digits, one too few.
  EXPECT_FALSE(vkn_check("123456789"));
}

// --- precedence and the setting -------------------------------------------------------

TEST(DetectorPrecedence, EarlierRowsDecideTheType) {
  // A ten-digit mobile shape that is also a labelled VKN stays TEL: the TEL row comes first.
  const std::string text = "vergi no 5321234565 ve vergi no 1234567890";
  ASSERT_TRUE(vkn_check("5321234565"));  // both rows take it
  const DetectionResult r = detect(text, nullptr, DetectorSet::all());
  // front() below needs at least one entry.
  ASSERT_FALSE(r.entries().empty());
  EXPECT_EQ(r.entries().front().type, "TEL");
  EXPECT_EQ(r.entries().front().values, Values{"5321234565"});
  // The number is listed under VKN as well: detection keeps the finds of both rows, and the order
  // of the entries is what gives TEL the first claim.
  const Values* vkn = r.values("VKN");
  ASSERT_NE(vkn, nullptr);
  EXPECT_EQ(*vkn, (Values{"5321234565", "1234567890"}));
  // An address holds a door number and a postcode: one value of its own, the longest,
  // which the replacement takes whole.
  const DetectionResult a = detect("Moda Cad. No: 12 34710 Kadıköy/İstanbul", nullptr, DetectorSet::all());
  // values() gives null for a type that was not found, so this comes before the value is read.
  ASSERT_NE(a.values("ADRES"), nullptr);
  EXPECT_EQ(*a.values("ADRES"), Values{"Moda Cad. No: 12 34710 Kadıköy/İstanbul"});
}

TEST(DetectorPrecedence, TheDefaultSetIsTheOriginalFour) {
  const std::string text =
      "Müvekkil (TCKN: 10000000146, tel 0532 123 45 67) 2023/456 E. sayılı dosyada; IBAN TR33 0006 1005 1978 "
      "6457 8413 26; sabit hat 0216 555 44 33; vergi no 1234567890; plaka 34 ABC 123";
  // Without a set only the identity number and the mobile number are found. The IBAN in groups and
  // the landline are of types the default knows, but in forms that only the wider rows take.
  const DetectionResult plain = detect(text);
  ASSERT_EQ(plain.entries().size(), 2u);
  EXPECT_EQ(plain.entries()[0].type, "TCKN");
  EXPECT_EQ(plain.entries()[1].type, "TEL");
  EXPECT_EQ(plain.entries()[1].values, Values{"0532 123 45 67"});
  // The same text with the wider rows switched on.
  const DetectionResult wide = detect(text, nullptr, parse_detector_setting("hukuk"));
  std::vector<std::string> types;
  for (const auto& e : wide.entries()) types.push_back(e.type);
  // The types come in the order of the table, not of the text: the plate stands last in the text
  // but comes before the file number.
  EXPECT_EQ(types, (Values{"TCKN", "TEL", "IBAN", "VKN", "PLAKA", "DOSYA"}));
  // Finds of "TEL" and "TEL+" share one entry, so a reader of the result sees a single type.
  EXPECT_EQ(*wide.values("TEL"), (Values{"0532 123 45 67", "0216 555 44 33"}));
  EXPECT_EQ(*wide.values("DOSYA"), Values{"2023/456"});
}

TEST(DetectorSetting, NamesAndErrors) {
  // No setting means the default set, not an empty one.
  EXPECT_EQ(parse_detector_setting(""), DetectorSet());
  // Empty entries are skipped, also when a no-break space is all they hold.
  EXPECT_EQ(parse_detector_setting(" , \u00A0,"), DetectorSet());
  // Naming default types changes nothing and does not narrow the set to those two.
  EXPECT_EQ(parse_detector_setting("tckn, EPOSTA"), DetectorSet());
  EXPECT_EQ(parse_detector_setting("hukuk"), DetectorSet::all());
  EXPECT_EQ(parse_detector_setting(" HUKUK "), DetectorSet::all());
  DetectorSet all_named;
  // All the names one by one must add up to what "hukuk" switches on; a name that switches on too
  // little would show here.
  for (const std::string& n : detector_setting_names()) all_named.add_setting(n);
  EXPECT_EQ(all_named, DetectorSet::all());
  const DetectorSet some = parse_detector_setting(" vkn ,Plaka,,");
  EXPECT_TRUE(some.wide());
  // The text holds a file number too, but its row was not named and stays off.
  const DetectionResult r = detect("vergi no 1234567890, 34 ABC 123, 2023/5 E.", nullptr, some);
  EXPECT_NE(r.values("VKN"), nullptr);
  EXPECT_NE(r.values("PLAKA"), nullptr);
  EXPECT_EQ(r.values("DOSYA"), nullptr);
  try {
    parse_detector_setting("VKN, vergino");
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "accepted an unknown name";
  } catch (const DetectorSettingError& e) {
    const std::string line = e.what();
    // rfind with position 0 looks at the start only: the line has to begin with the message.
    EXPECT_EQ(line.rfind(msg::kUnknownDetector, 0), 0u) << line;
    EXPECT_NE(line.find("\"vergino\""), std::string::npos) << line;
    // The reader gets all accepted names in the one line, so a new name has to be added to this
    // text.
    EXPECT_NE(line.find("TCKN, IBAN, EPOSTA, TEL, VKN, KART, PLAKA, DOSYA, MERSIS, UETS, DOGUM, ADRES, hukuk"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  try {
    parse_detector_setting("x\ny");
    FAIL() << "accepted an unknown name";
  } catch (const DetectorSettingError& e) {
    // A control character from the setting is shown as "?", which keeps the message on one line.
    EXPECT_NE(std::string(e.what()).find("\"x?y\""), std::string::npos) << e.what();
  }
  // "İ" is not an ASCII letter: it is compared as it is.
  EXPECT_THROW(parse_detector_setting("Hİkuk"), DetectorSettingError);
}

// --- linear time -----------------------------------------------------------------------

TEST(DetectorSpeed, RepeatedPiecesStayLinear) {
  // A megabyte of each shape that would make a backtracking matcher restart inside runs;
  // the scanners read each once. (Timings are the benchmark's; this checks the results.)
  for (const std::string piece : {"1/", "1 ", "Mah. ", "1", " ", "No: 1 ", "2023/", "vergi no ", "34 A "}) {
    // Filled to at least 1048576 bytes, enough for quadratic work to show as a test that hardly
    // ends.
    std::string text;
    while (text.size() < (1u << 20)) text += piece;
    const DetectionResult r = detect(text, nullptr, DetectorSet::all());
    // The same piece over and over can give a type at most one distinct value here; a second would
    // mean that the scan cut equal pieces differently.
    for (const auto& e : r.entries()) EXPECT_LE(e.values.size(), 1u) << piece << " " << e.type;
  }
}

}  // namespace
}  // namespace orv
