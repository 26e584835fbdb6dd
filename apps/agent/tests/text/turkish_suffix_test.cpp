#include "text/turkish_suffix.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <vector>
#include <string>

namespace orv::turkish {
namespace {

// The sources named on the rows (TDK Yazım Kılavuzu, sections):
constexpr const char* kUnluUyumu = "TDK Yazım Kılavuzu, Ünlü Uyumu";            // two- and four-way harmony
constexpr const char* kUnsuzBenzesmesi = "TDK Yazım Kılavuzu, Ünsüz Benzeşmesi";  // d/t, c/ç after f s t k ç ş h p
constexpr const char* kKaynastirma = "TDK Yazım Kılavuzu, Kaynaştırma Harfleri";  // buffer letters y, n, s
constexpr const char* kKesme = "TDK Yazım Kılavuzu, Kesme İşareti";              // apostrophe after names, numbers
constexpr const char* kKisaltmalar = "TDK Yazım Kılavuzu, Kısaltmalar";          // read by letter names

// What a model writes after a token (its back vowels: KISI, KURUM), in two spellings,
// for: genitive, accusative, dative, locative, ablative, instrumental, equative, and the
// chains locative + -ki and plural + genitive.
constexpr std::array<const char*, 9> kWrittenBare = {"'ın", "'ı", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"};
constexpr std::array<const char*, 9> kWrittenBuffered = {"'nın", "'yı", "'ya", "'ta", "'tan", "'yla", "'ça", "'taki", "'ların"};

struct StemRow {
  const char* value;
  std::array<const char*, 9> expected;  // the suffix as it must follow the value
  const char* source;
};

void check_stems(const StemRow* rows, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    const StemRow& row = rows[r];
    for (std::size_t c = 0; c < row.expected.size(); ++c) {
      for (const auto& written : {kWrittenBare, kWrittenBuffered}) {
        const std::optional<std::string> got = inflect_suffix(row.value, written[c]);
        ASSERT_TRUE(got) << row.value << written[c] << " (" << row.source << ")";
        EXPECT_EQ(std::string(row.value) + *got, std::string(row.value) + row.expected[c])
            << "written " << written[c] << " (" << row.source << ")";
      }
    }
  }
}

// Words by their last vowel (all eight) and final consonant, soft then hard. Names take
// the apostrophe for inflections; the plural is glued on (Kesme İşareti: "Ahmetler").
TEST(TurkishSuffix, WordStemsByLastVowelAndConsonant) {
  const StemRow rows[] = {
      {"Aslan", {"'ın", "'ı", "'a", "'da", "'dan", "'la", "'ca", "'daki", "ların"}, kUnluUyumu},
      {"Tüpraş", {"'ın", "'ı", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "ların"}, kUnsuzBenzesmesi},
      {"Ekrem", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "lerin"}, kUnluUyumu},
      {"Ahmet", {"'in", "'i", "'e", "'te", "'ten", "'le", "'çe", "'teki", "lerin"}, kUnsuzBenzesmesi},
      {"Aydın", {"'ın", "'ı", "'a", "'da", "'dan", "'la", "'ca", "'daki", "ların"}, kUnluUyumu},
      {"Işık", {"'ın", "'ı", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "ların"}, kUnsuzBenzesmesi},
      {"Emir", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "lerin"}, kUnluUyumu},
      {"Sait", {"'in", "'i", "'e", "'te", "'ten", "'le", "'çe", "'teki", "lerin"}, kUnsuzBenzesmesi},
      {"Karakol", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "ların"}, kUnluUyumu},
      {"Ertop", {"'un", "'u", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "ların"}, kUnsuzBenzesmesi},
      {"Tokgöz", {"'ün", "'ü", "'e", "'de", "'den", "'le", "'ce", "'deki", "lerin"}, kUnluUyumu},
      {"Köşk", {"'ün", "'ü", "'e", "'te", "'ten", "'le", "'çe", "'teki", "lerin"}, kUnsuzBenzesmesi},
      {"Onur", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "ların"}, kUnluUyumu},
      {"Yusuf", {"'un", "'u", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "ların"}, kUnsuzBenzesmesi},
      {"Gönül", {"'ün", "'ü", "'e", "'de", "'den", "'le", "'ce", "'deki", "lerin"}, kUnluUyumu},
      {"Öztürk", {"'ün", "'ü", "'e", "'te", "'ten", "'le", "'çe", "'teki", "lerin"}, kUnsuzBenzesmesi},
      {"Ali Rıza Öztürk", {"'ün", "'ü", "'e", "'te", "'ten", "'le", "'çe", "'teki", "lerin"}, kUnluUyumu},
      {"Müller", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "lerin"}, kUnluUyumu},
  };
  check_stems(rows, std::size(rows));
}

// Vowel-final stems take the buffer letters: n before the genitive, y before the
// accusative, dative and instrumental.
TEST(TurkishSuffix, VowelFinalStemsTakeBufferLetters) {
  const StemRow rows[] = {
      {"Ankara", {"'nın", "'yı", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "ların"}, kKaynastirma},
      {"Ayşe", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "lerin"}, kKaynastirma},
      {"Çağrı", {"'nın", "'yı", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "ların"}, kKaynastirma},
      {"Ali", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "lerin"}, kKaynastirma},
      {"Tokyo", {"'nun", "'yu", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "ların"}, kKaynastirma},
      {"Bolu", {"'nun", "'yu", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "ların"}, kKaynastirma},
      {"Hüsnü", {"'nün", "'yü", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "lerin"}, kKaynastirma},
      {"José", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "lerin"}, kKaynastirma},
  };
  check_stems(rows, std::size(rows));
}

// Digits by the word of the last number read; every suffix of a number follows an
// apostrophe ("1990'ların").
TEST(TurkishSuffix, NumbersByTheirLastWord) {
  const StemRow rows[] = {
      {"1", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "'lerin"}, kKesme},           // bir
      {"2", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKesme},       // iki
      {"3", {"'ün", "'ü", "'e", "'te", "'ten", "'le", "'çe", "'teki", "'lerin"}, kKesme},           // üç
      {"4", {"'ün", "'ü", "'e", "'te", "'ten", "'le", "'çe", "'teki", "'lerin"}, kKesme},           // dört
      {"5", {"'in", "'i", "'e", "'te", "'ten", "'le", "'çe", "'teki", "'lerin"}, kKesme},           // beş
      {"6", {"'nın", "'yı", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "'ların"}, kKesme},       // altı
      {"7", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKesme},       // yedi
      {"8", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "'lerin"}, kKesme},           // sekiz
      {"9", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"}, kKesme},           // dokuz
      {"0", {"'ın", "'ı", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"}, kKesme},           // sıfır
      {"10", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"}, kKesme},          // on
      {"40", {"'ın", "'ı", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "'ların"}, kKesme},          // kırk
      {"60", {"'ın", "'ı", "'a", "'ta", "'tan", "'la", "'ça", "'taki", "'ların"}, kKesme},          // altmış
      {"100", {"'ün", "'ü", "'e", "'de", "'den", "'le", "'ce", "'deki", "'lerin"}, kKesme},         // yüz
      {"1000", {"'in", "'i", "'e", "'de", "'den", "'le", "'ce", "'deki", "'lerin"}, kKesme},        // bin
      {"1.000.000", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"}, kKesme},   // milyon
      {"10000000146", {"'nın", "'yı", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "'ların"}, kKesme},  // ... altı
      {"0532 123 45 67", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKesme},  // yedi
      {"TR33 0006 1005 1978 6457 8413 26", {"'nın", "'yı", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "'ların"}, kKesme},
  };
  check_stems(rows, std::size(rows));
}

// E-mail addresses as read (".com" is "kom", ".tr" "te re"), abbreviations without vowels
// by the names of their letters, abbreviations read as words by their vowels; all keep
// the apostrophe.
TEST(TurkishSuffix, AddressesAndAbbreviationsAsRead) {
  const StemRow rows[] = {
      {"info@aselsan.com", {"'un", "'u", "'a", "'da", "'dan", "'la", "'ca", "'daki", "'ların"}, kKesme},
      {"av.ayse@ornek.com.tr", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKisaltmalar},
      {"ali@x.net", {"'in", "'i", "'e", "'te", "'ten", "'le", "'çe", "'teki", "'lerin"}, kUnsuzBenzesmesi},
      {"TBMM", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKisaltmalar},
      {"THY", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKisaltmalar},
      {"SGK", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKisaltmalar},
      {"Akbank T.A.Ş.", {"'nin", "'yi", "'ye", "'de", "'den", "'yle", "'ce", "'deki", "'lerin"}, kKisaltmalar},
      {"NATO", {"'nun", "'yu", "'ya", "'da", "'dan", "'yla", "'ca", "'daki", "'ların"}, kKisaltmalar},
  };
  check_stems(rows, std::size(rows));
}

struct Row {
  const char* value;
  const char* written;
  const char* expected;  // nullptr: the rules cannot read it, the caller keeps `written`
  const char* source;
};

void check_rows(const Row* rows, std::size_t n) {
  for (std::size_t r = 0; r < n; ++r) {
    const Row& row = rows[r];
    const std::optional<std::string> got = inflect_suffix(row.value, row.written);
    if (row.expected == nullptr) {
      EXPECT_FALSE(got) << row.value << row.written << " -> " << got.value_or("") << " (" << row.source << ")";
    } else {
      EXPECT_EQ(got.value_or("<none>"), row.expected) << row.value << row.written << " (" << row.source << ")";
    }
  }
}

// Chains beyond the case endings: copula, -ken, past and conditional copula, -ki and what
// follows it (n before a case after -ki), the possessive and the pronominal n after it.
TEST(TurkishSuffix, ChainsAndCopulas) {
  const Row rows[] = {
      {"Ahmet", "'dır", "'tir", kUnsuzBenzesmesi},
      {"Ayşe", "'tır", "'dir", kUnluUyumu},
      {"Ahmet", "'yken", "'ken", kKaynastirma},
      {"Ayşe", "'ken", "'yken", kKaynastirma},
      {"Ahmet", "'ydı", "'ti", kUnsuzBenzesmesi},
      {"Ankara", "'ysa", "'ysa", kKaynastirma},
      {"Ahmet", "'ymış", "'miş", kUnluUyumu},
      {"Mehmet", "'nınki", "'inki", kUnluUyumu},
      {"İzmir", "'dakini", "'dekini", kKaynastirma},
      {"Ankara", "'dakilerin", "'dakilerin", kUnluUyumu},
      {"Ahmet", "'tandır", "'tendir", kUnsuzBenzesmesi},
      {"Ahmet", "'ların", "lerin", kKesme},
      {"Ayşe", "'sı", "'si", kKaynastirma},
      {"Ahmet", "'sına", "'ine", kKaynastirma},
      {"İzmir", "'lı", "li", kKesme},         // derivational suffix glued to a name
      {"1990", "'li", "'lı", kKesme},         // ... but set off from digits
      {"Ahmet", "'sız", "siz", kKesme},
  };
  check_rows(rows, std::size(rows));
}

// A pronominal n written on the token says the value ends in the possessive; it is kept
// where the last word can be one, and otherwise the value decides.
TEST(TurkishSuffix, PronominalNAfterAPossessive) {
  const char* court = "Ankara 3. Asliye Hukuk Mahkemesi";
  const Row rows[] = {
      {court, "'na", "'ne", kKaynastirma},
      {court, "'nda", "'nde", kKaynastirma},
      {court, "'ndan", "'nden", kKaynastirma},
      {court, "'nı", "'ni", kKaynastirma},
      {court, "'nca", "'nce", kKaynastirma},
      {court, "'nın", "'nin", kKaynastirma},
      {court, "'ya", "'ye", kKaynastirma},  // no n written: the buffer y
      {"Türk Dil Kurumu", "'na", "'na", kKaynastirma},
      {"Ayşe", "'na", "'ye", kKaynastirma},  // one word ending in e: no possessive
      {"Ali", "'na", "'ye", kKaynastirma},   // one word: no compound
  };
  check_rows(rows, std::size(rows));
}

// The apostrophe as written (U+2019 kept, none where it was glued to the token), the
// letter case of the suffix, and suffixes the rules cannot read.
TEST(TurkishSuffix, ApostropheCaseAndUnreadable) {
  const Row rows[] = {
      {"Ahmet", "\u2019ın", "\u2019in", kKesme},
      {"Ahmet", "ın", "'in", kKesme},
      {"Ayşe", "a", "'ye", kKesme},
      {"AHMET", "'IN", "'İN", kUnluUyumu},
      {"Ahmet", "'xyz", nullptr, kKesme},
      {"Ahmet", "'ki", nullptr, kKesme},  // -ki only after the genitive or locative
      {"Ahmet", "'nn", nullptr, kKesme},
      {"Ahmet", "", nullptr, kKesme},
      {"", "'ın", nullptr, kKesme},
      {"-", "'ın", nullptr, kKesme},
      {"\u0391\u0398\u0397\u039d\u0391", "'ın", nullptr, kKesme},  // no Turkish reading
      {"Ahmet", "'d\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n\u0131n", nullptr, kKesme},
  };
  check_rows(rows, std::size(rows));
}

TEST(TurkishSuffix, LastNumberWord) {
  const std::pair<const char*, const char*> rows[] = {
      {"0", "sıfır"}, {"000", "sıfır"}, {"7", "yedi"}, {"10", "on"}, {"90", "doksan"}, {"100", "yüz"},
      {"300", "yüz"}, {"1000", "bin"}, {"20000", "bin"}, {"100000", "bin"}, {"1000000", "milyon"},
      {"1000000000", "milyar"}, {"1000000000000", "trilyon"}, {"10000000146", "altı"}, {"05", "beş"},
      {"1000000000000000000000", ""},
  };
  for (const auto& [digits, word] : rows) EXPECT_EQ(last_number_word(digits), word) << digits;
}

}  // namespace
}  // namespace orv::turkish

namespace orv::turkish {
namespace {

// The words hunspell's Turkish dictionary (hunspell-tr) does not know, among `words`.
std::optional<std::vector<std::string>> misspelt(const std::vector<std::string>& words) {
#ifdef _WIN32
  (void)words;
  return std::nullopt;  // the dictionary is a Linux tool
#else
  if (std::system("command -v hunspell >/dev/null 2>&1 && test -f /usr/share/hunspell/tr_TR.dic") != 0) {
    return std::nullopt;
  }
  const std::string in = ::testing::TempDir() + "orv-suffix-words.txt";
  {
    std::ofstream f(in);
    for (const std::string& w : words) f << w << '\n';
  }
  FILE* p = ::popen(("hunspell -l -i utf-8 -d tr_TR < '" + in + "'").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::vector<std::string> out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string w(line);
    while (!w.empty() && (w.back() == '\n' || w.back() == '\r')) w.pop_back();
    if (!w.empty()) out.push_back(w);
  }
  ::pclose(p);
  return out;
#endif
}

// The suffixes written by these rules, glued to common nouns and to the number words
// they read, checked against the dictionary (a second implementation of the same rules:
// TDK Yazım Kılavuzu, Ünlü Uyumu, Ünsüz Benzeşmesi, Kaynaştırma Harfleri). The stems
// neither soften nor drop a vowel, so that the word is stem + suffix as for a name; the
// wrong harmony is checked to be refused, so the reference can tell.
TEST(TurkishSuffix, WrittenSuffixesAreWordsOfTheDictionary) {
  const char* stems[] = {"kalem", "kapı", "masa", "okul", "köy", "gül", "kuzu", "köprü", "defter", "araba",
                         "kedi", "göl", "yol", "kız", "el", "dosya", "belge", "müdür", "bahçe",
                         "halı", "konut", "sözleşme", "dava", "karar", "ödeme", "hakem", "saç", "hak"};
  // "dört" softens to "dörd-" before a vowel, which digits do not show ("4'e"); the
  // dictionary knows number words with case endings and the plural only.
  const char* numbers[] = {"1", "2", "3", "5", "6", "7", "8", "9", "10", "20", "30", "40",
                           "50", "60", "70", "80", "90", "100", "1000", "1000000", "0"};
  // Case endings and chains, as a model writes them after a back-vowel token (-CA and
  // -ken, which the dictionary does not take on nouns, are left to the tables above).
  const char* written[] = {"'ın", "'ı", "'a", "'da", "'dan", "'la", "'daki", "'ların", "'dır", "'ydı",
                           "'lar", "'sı", "'sına", "'sında", "'larda", "'yla"};
  std::vector<std::string> words;
  std::vector<std::string> wrong;
  const char* written_after_numbers[] = {"'ın", "'ı", "'a", "'da", "'dan", "'ların", "'larda"};
  const auto add = [&](const std::string& stem, const std::string& value, std::span<const char* const> forms) {
    for (const char* w : forms) {
      std::optional<std::string> suffix = inflect_suffix(value, w);
      ASSERT_TRUE(suffix) << value << w;
      if (!suffix->empty() && (*suffix)[0] == '\'') suffix->erase(0, 1);
      words.push_back(stem + *suffix);
      // The model's back-vowel form, wrong wherever the value takes front vowels.
      std::string as_written = std::string(w).substr(1);
      if (words.back() != stem + as_written) wrong.push_back(stem + as_written);
    }
  };
  for (const char* s : stems) add(s, s, written);
  for (const char* n : numbers) add(last_number_word(n), n, written_after_numbers);
  const std::optional<std::vector<std::string>> bad = misspelt(words);
  if (!bad) GTEST_SKIP() << "hunspell with tr_TR is not installed (scripts/deps installs it)";
  // Words the dictionary lacks although they follow its own rules ("altmışta" it knows).
  const std::set<std::string> gaps = {"yetmişte"};
  for (const std::string& w : *bad) {
    if (!gaps.contains(w)) ADD_FAILURE() << w << " (of " << words.size() << " words)";
  }
  const std::optional<std::vector<std::string>> refused = misspelt(wrong);
  ASSERT_TRUE(refused);
  EXPECT_GT(refused->size(), wrong.size() * 9 / 10) << "of " << wrong.size() << " wrongly harmonised words";
}

}  // namespace
}  // namespace orv::turkish
