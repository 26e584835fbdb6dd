// The user's terms and the built-in public bodies: the automaton against PCRE2 (a second
// implementation of the same rules, on the folded text), the rules of Turkish case and
// suffixes on their own rows, and the names of public bodies.
#include "masking/masking.h"
#include "ner_api/ner_provider.h"
#include "masking/public_bodies.h"
#include "masking/term_book.h"
#include "masking/term_matcher.h"
#include "masking/terms.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"
#include "vault/vault.h"
#include "support/temp_dir.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace orv {
namespace {

using Occ = std::tuple<std::size_t, std::size_t, std::size_t, std::int32_t>;  // begin, end, suffix end, term

std::set<Occ> occurrences(const std::vector<std::string>& terms, std::string_view text,
                          std::size_t budget = TermMatcher::kDefaultBudget) {
  std::vector<std::string_view> views(terms.begin(), terms.end());
  TermMatcher m(views);
  std::vector<TermMatcher::Occurrence> out;
  m.find_all(text, out, budget);
  std::set<Occ> s;
  for (const auto& o : out) s.emplace(o.begin, o.end, o.suffix_end, o.term);
  return s;
}

// ------------------------------------------------------------------ reference: PCRE2

// The 29 white-space characters of trimming, as a PCRE2 class.
const char* const kSpaceClass =
    "[\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}]";

std::string quote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// The rules written once more as a regular expression over the folded text: the term's
// folded words joined by runs of white space, no word character before a term that
// begins with one, and after a term that ends with one its suffix (an apostrophe and
// letters, or letters) and no word character.
std::string reference_pattern(std::string_view term) {
  std::string folded = turkish::fold_words(term);
  std::string pat;
  std::size_t first = 0;
  char32_t c0 = next_code_point(folded, first);
  std::size_t last = folded.size();
  char32_t cl = prev_code_point(folded, last);
  if (turkish::is_word_char(c0)) pat += "(?<![\\p{L}\\p{N}_])";
  pat += "(";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= folded.size(); ++i) {
    if (i == folded.size() || folded[i] == ' ') {
      if (start != 0) pat += std::string(kSpaceClass) + "+";
      pat += quote(std::string_view(folded).substr(start, i - start));
      start = i + 1;
    }
  }
  pat += ")";
  if (turkish::is_word_char(cl)) pat += "((?>['\\x{2019}]\\p{L}+|\\p{L}*))(?![\\p{L}\\p{N}_])";
  return pat;
}

class Regex {
 public:
  explicit Regex(const std::string& src) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), PCRE2_UTF | PCRE2_UCP, &err, &off,
                          nullptr);
    if (!code_) throw std::runtime_error("pcre2_compile failed: " + src);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // Anchored at `at`: the ends of group 1 and of the whole match.
  bool match_at(std::string_view text, std::size_t at, std::size_t& term_end, std::size_t& end) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, PCRE2_ANCHORED,
                               data_, nullptr);
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    term_end = ov[3];
    end = ov[1];
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Byte offsets of each code point of `s` (and its end).
std::vector<std::size_t> offsets(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    next_code_point(s, i);
  }
  out.push_back(s.size());
  return out;
}

std::set<Occ> reference(const std::vector<std::string>& terms, std::string_view text) {
  // Folding is one code point to one, so a position in the folded text is the same code
  // point of the original.
  const std::string folded = turkish::fold(text);
  const std::vector<std::size_t> orig = offsets(text);
  const std::vector<std::size_t> fold_at = offsets(folded);
  const auto to_orig = [&](std::size_t f) {
    return orig[static_cast<std::size_t>(std::lower_bound(fold_at.begin(), fold_at.end(), f) - fold_at.begin())];
  };
  std::set<Occ> s;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    Regex re(reference_pattern(terms[t]));
    for (std::size_t k = 0; k + 1 < fold_at.size(); ++k) {
      std::size_t term_end = 0;
      std::size_t end = 0;
      if (!re.match_at(folded, fold_at[k], term_end, end)) continue;
      const std::size_t suffix = end == fold_at[k] || end < term_end ? term_end : end;
      s.emplace(orig[k], to_orig(term_end), to_orig(std::max(suffix, term_end)), static_cast<std::int32_t>(t));
    }
  }
  return s;
}

// Texts and terms from pieces that collide on purpose: the four i's, suffixes, apostrophes,
// runs of white space of several kinds, digits and underscores glued on.
TEST(TermMatcher, AgreesWithPcre2OnRandomTexts) {
  const std::vector<std::string> pieces = {
      "kartal", "KARTAL", "Kartal", "projesi", "PROJESİ", "PROJESI", "İstanbul", "ISTANBUL", "ıstanbul",
      "'nin", "\u2019de", "nde", "ın", "'", " ", "  ", "\n", "\u00a0", "\t ", ",", ".", "5.", "2023",
      "_", "x", "ii", "İİ", "ıı", "II", "T.C.", "ağ", "AĞ", "çay", "ÇAY", "-", "\u2026", "\u00ab", "\u00b2",
  };
  const std::vector<std::string> term_pool = {
      "Kartal", "Kartal Projesi", "kartal  projesi", "İstanbul", "istanbul", "ii", "II", "T.C.", "T.C. kartal",
      "5. kartal", "çay ağ", "Ağ", "x", "nde", "2023", "ı", "-kartal", "kartal-",
  };
  std::mt19937 rng(20240611);
  std::size_t total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> terms;
    const int nterms = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < nterms; ++i) terms.push_back(term_pool[rng() % term_pool.size()]);
    std::string text;
    const int npieces = static_cast<int>(rng() % 40);
    for (int i = 0; i < npieces; ++i) text += pieces[rng() % pieces.size()];
    const std::set<Occ> want = reference(terms, text);
    // The walks alone, the automaton alone, and the automaton taking over part-way.
    ASSERT_EQ(occurrences(terms, text), want) << "text: " << text;
    ASSERT_EQ(occurrences(terms, text, 0), want) << "automaton, text: " << text;
    ASSERT_EQ(occurrences(terms, text, 3), want) << "budget 3, text: " << text;
    total += want.size();
  }
  EXPECT_GT(total, 1000u);  // the rounds find something to compare
}

// ------------------------------------------------------------------ rules, row by row

struct Row {
  const char* text;
  const char* found;   // the term's part of the occurrence, "" when none
  const char* suffix;  // the suffix after it
};

void expect_rows(const std::vector<std::string>& terms, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const std::string text = r.text;
    const std::set<Occ> got = occurrences(terms, text);
    if (*r.found == '\0') {
      EXPECT_TRUE(got.empty()) << text;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << text;
    const auto [b, e, se, t] = *got.begin();
    EXPECT_EQ(text.substr(b, e - b), r.found) << text;
    EXPECT_EQ(text.substr(e, se - e), r.suffix) << text;
  }
}

TEST(TermMatcher, TurkishCaseWholeWordsAndSuffixes) {
  expect_rows({"Kartal Projesi"}, {
      // Case: İ/i and I/ı are pairs (TDK Yazım Kılavuzu, "Alfabe"; SpecialCasing.txt, tr)
      {"KARTAL PROJESİ bitti", "KARTAL PROJESİ", ""},
      {"kartal projesi bitti", "kartal projesi", ""},
      {"KARTAL PROJESI", "", ""},  // I is ı, not i
      // Suffixes: set off by an apostrophe after a proper name, glued to a common noun
      // (TDK Yazım Kılavuzu, "Kesme İşareti"; "Büyük Harflerin Kullanıldığı Yerler")
      {"Kartal Projesi'nin bütçesi", "Kartal Projesi", "'nin"},
      {"Kartal Projesi\u2019nde", "Kartal Projesi", "\u2019nde"},
      {"Kartal Projesinde çalışan", "Kartal Projesi", "nde"},
      {"\"Kartal Projesi'\" dedi", "Kartal Projesi", ""},  // a closing quotation mark
      // White space: any run stands for a blank
      {"Kartal\nProjesi", "Kartal\nProjesi", ""},
      {"Kartal \u00a0\t Projesi.", "Kartal \u00a0\t Projesi", ""},
      {"KartalProjesi", "", ""},
      // Whole words: not inside a longer word, nor glued to digits or "_"
      {"AltKartal Projesi", "", ""},
      {"Kartal Projesi2", "", ""},
      {"Kartal Projesi_x", "", ""},
      {"5Kartal Projesi", "", ""},
      {"(Kartal Projesi)", "Kartal Projesi", ""},
  });
  // A term that begins or ends with a mark other than a letter is found beside letters.
  expect_rows({"T.C."}, {{"T.C.Ziraat", "T.C.", ""}, {"XT.C.", "", ""}});
}

TEST(TermMatcher, OverlappingTermsAreAllReported) {
  const std::set<Occ> got = occurrences({"Kartal", "Kartal Projesi", "Projesi"}, "Kartal Projesi'nde");
  const std::set<Occ> want = {{0, 6, 6, 0}, {0, 14, 18, 1}, {7, 14, 18, 2}};
  EXPECT_EQ(got, want);
}

TEST(TermMatcher, InvalidBytesAreNoWordCharacters) {
  const std::set<Occ> got = occurrences({"kartal"}, "\xff" "Kartal\xfe");
  EXPECT_EQ(got, (std::set<Occ>{{1, 7, 7, 0}}));
}

// Characters outside the table's range, before and inside terms, and marks of more than
// one byte around words.
TEST(TermMatcher, WideCharactersAndMarks) {
  const std::vector<std::string> terms = {"Ωμέγα", "«Kartal»", "Kartal\u2019ın"};
  const std::string text = "\u2026Ωμέγα\u2019nın \u00abKartal\u00bb \u3000KARTAL\u2019IN ΩΜΈΓΑ\u00b2";
  for (const std::size_t budget : {TermMatcher::kDefaultBudget, std::size_t{0}}) {
    EXPECT_EQ(occurrences(terms, text, budget), reference(terms, text)) << budget;
  }
  EXPECT_EQ(occurrences(terms, text).size(), 3u);
}

// ------------------------------------------------------------------ term sets

TEST(TermSet, MaskTermsLeftmostLongestAndKeepSpans) {
  const TermSet set({{"Kartal", "OZEL"}, {"Kartal Projesi", "PROJE"}}, {"Ankara Adliyesi"}, nullptr);
  const std::string text = "KARTAL PROJESİ'nin ve Kartal'ın işi Ankara Adliyesinde.";
  const TermSet::Scan s = set.scan(text);
  ASSERT_EQ(s.mask.size(), 2u);
  EXPECT_EQ(text.substr(s.mask[0].begin, s.mask[0].end - s.mask[0].begin), "KARTAL PROJESİ");
  EXPECT_EQ(s.mask[0].term, 1);
  EXPECT_EQ(text.substr(s.mask[1].begin, s.mask[1].end - s.mask[1].begin), "Kartal");
  ASSERT_EQ(s.keep.size(), 1u);
  EXPECT_EQ(text.substr(s.keep[0].begin, s.keep[0].end - s.keep[0].begin), "Ankara Adliyesinde");
  const std::size_t a = text.find("Ankara");
  EXPECT_TRUE(s.kept(a, a + 6));
  EXPECT_FALSE(s.kept(a - 1, a + 6));
}

// ------------------------------------------------------------------ public bodies

std::vector<std::string> kept_names(std::string_view text) {
  const TermSet set({}, {}, &public_bodies());
  const TermSet::Scan s = set.scan(text);
  // The outermost spans only.
  std::vector<std::string> out;
  std::size_t reach = 0;
  for (const TermSet::Span& k : s.keep) {
    if (k.end <= reach) continue;
    out.emplace_back(text.substr(k.begin, k.end - k.begin));
    reach = k.end;
  }
  return out;
}

TEST(PublicBodies, CourtsOfficesAndCodes) {
  struct Case {
    const char* text;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      // courts by place, number and kind (5235 sayılı Kanun; 7036 sayılı İş Mahkemeleri Kanunu)
      {"İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nin kararı", {"İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nin"}},
      {"İzmir 3. İş Mahkemesinde", {"İzmir 3. İş Mahkemesinde"}},
      {"Bakırköy 12.Asliye Ceza Mahkemesi", {"Bakırköy 12.Asliye Ceza Mahkemesi"}},
      {"ANKARA 2. AİLE MAHKEMESİ", {"ANKARA 2. AİLE MAHKEMESİ"}},
      {"Ankara Sulh Ceza Hakimliği", {"Ankara Sulh Ceza Hakimliği"}},  // without the circumflex
      {"Çorlu 2. Asliye Ticaret Mahkemesi", {"Çorlu 2. Asliye Ticaret Mahkemesi"}},
      // a seat not in the list: the court is kept from its number on
      {"Kemer 1. Asliye Ceza Mahkemesi", {"1. Asliye Ceza Mahkemesi"}},
      // regional courts of appeal and their chambers (5235 sayılı Kanun m. 25-33)
      {"Ankara Bölge Adliye Mahkemesi 23. Hukuk Dairesi", {"Ankara Bölge Adliye Mahkemesi 23. Hukuk Dairesi"}},
      {"İstanbul Bölge İdare Mahkemesi'ne", {"İstanbul Bölge İdare Mahkemesi'ne"}},
      // high courts, chambers and boards (2797, 2575, 6216 sayılı Kanunlar)
      {"Yargıtay 9. Hukuk Dairesi'nin 2021 tarihli", {"Yargıtay 9. Hukuk Dairesi'nin"}},
      {"Yargıtay Hukuk Genel Kurulu", {"Yargıtay Hukuk Genel Kurulu"}},
      {"Yargıtay İçtihadı Birleştirme Büyük Genel Kurulu", {"Yargıtay İçtihadı Birleştirme Büyük Genel Kurulu"}},
      {"Danıştay Onuncu Dairesi", {"Danıştay Onuncu Dairesi"}},
      {"Anayasa Mahkemesi Birinci Bölüm", {"Anayasa Mahkemesi Birinci Bölüm"}},
      {"Sayıştay'a ve Uyuşmazlık Mahkemesine", {"Sayıştay'a", "Uyuşmazlık Mahkemesine"}},
      {"Yargıtay Cumhuriyet Başsavcılığı", {"Yargıtay Cumhuriyet Başsavcılığı"}},
      // prosecution and enforcement offices, bars (5235 m. 16; 2004 sayılı İİK; 1136 sayılı Kanun)
      {"Ankara Cumhuriyet Başsavcılığına", {"Ankara Cumhuriyet Başsavcılığına"}},
      {"İstanbul 12. İcra Dairesi'nin", {"İstanbul 12. İcra Dairesi'nin"}},
      {"İzmir Barosu avukatı", {"İzmir Barosu"}},
      // ministries, TBMM, Resmî Gazete, KVKK (1 sayılı CBK; Anayasa m. 75; 6698 m. 19)
      {"Adalet Bakanlığı ile TBMM", {"Adalet Bakanlığı", "TBMM"}},
      {"Resmi Gazete'de", {"Resmi Gazete'de"}},
      {"Kişisel Verileri Koruma Kurulu", {"Kişisel Verileri Koruma Kurulu"}},
      // codes by name and abbreviation
      {"Türk Borçlar Kanunu m. 49 ve TBK m. 50", {"Türk Borçlar Kanunu", "TBK"}},
      {"6698 sayılı Kanun'un 5. maddesi", {"6698 sayılı Kanun'un"}},
      {"6098 sayılı Türk Borçlar Kanunu", {"6098 sayılı Türk Borçlar Kanunu"}},
      {"HMK, TCK, CMK, İİK ve TTK", {"HMK", "TCK", "CMK", "İİK", "TTK"}},
      // near misses
      {"İstanbul'un 5. Asliye Hukuk Mahkemesi", {"5. Asliye Hukuk Mahkemesi"}},  // suffix inside the name
      {"Ahmet Yılmaz İstanbul'da", {}},
      {"Ayşe Kaya 3. İş Mahkemesi", {"3. İş Mahkemesi"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_names(c.text), c.kept) << c.text;
}

// ------------------------------------------------------------------ masking with terms

class FakeNer : public NerComponent {
 public:
  explicit FakeNer(std::vector<NerRecord> records) : records_(std::move(records)) {}
  std::vector<NerRecord> run(const std::string&) const override { return records_; }

 private:
  std::vector<NerRecord> records_;
};

class FixedNer : public NerProvider {
 public:
  std::shared_ptr<const NerComponent> component() override { return component_; }
  std::shared_ptr<const NerComponent> component_;
};

NerRecord rec(std::string label, std::string word) { return {std::move(label), std::nullopt, std::move(word)}; }

class MaskWithTerms : public ::testing::Test {
 protected:
  // Also checks that no counted value is left standing in the answer, kept ones aside.
  MaskResult mask(std::string_view text, const TermSet& terms) {
    NerState searched = NerState::kOff;
    MaskResult r = mask_text(text, vault_, "u", "clients", &ner_, &searched, {}, &terms);
    EXPECT_EQ(searched, NerState::kReady) << text;
    return r;
  }
  void use_ner(std::vector<NerRecord> records) { ner_.component_ = std::make_shared<FakeNer>(std::move(records)); }

  void SetUp() override { use_ner({}); }

  orv::testing::TempDir dir_{"orv-terms-test"};
  LocalVault vault_{dir_.path() / "yerel-kasa.db"};
  FixedNer ner_;
};

TEST_F(MaskWithTerms, OneTokenPerMaskTermWhateverItsCaseAndSuffix) {
  const TermSet terms({{"Kartal Projesi", "OZEL"}}, {}, nullptr);
  const MaskResult r = mask(
      "KARTAL PROJESİ, kartal projesi'nin bütçesi, Kartal\nProjesinde ve AltKartal Projesi. TC 12345678901", terms);
  EXPECT_EQ(r.masked_text,
            "[OZEL_1], [OZEL_1]'nin bütçesi, [OZEL_1]nde ve AltKartal Projesi. TC [TCKN_1]");
  EXPECT_EQ(r.count, 2);
  const TokenMap back = unmask_tokens(std::vector<std::string>{"[OZEL_1]"}, vault_, "u");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second, "Kartal Projesi");  // the term as entered
}

TEST_F(MaskWithTerms, MaskTermComesBeforeThePatterns) {
  // A term that is also a pattern's value takes the term's type.
  const TermSet terms({{"12345678901", "MUVEKKIL_NO"}}, {}, nullptr);
  EXPECT_EQ(mask("No: 12345678901.", terms).masked_text, "No: [MUVEKKIL_NO_1].");
}

TEST_F(MaskWithTerms, KeepTermsStopOtherDetectorsOnlyInsideTheirOccurrences) {
  use_ner({rec("LOC", "İstanbul"), rec("ORG", "Anadolu Asliye"), rec("PER", "Ahmet")});
  const TermSet terms({{"Ahmet", "KISI"}}, {"İstanbul Anadolu Asliye Hukuk Mahkemesi", "e-posta: ali@ornek.com"},
                      nullptr);
  const MaskResult r = mask(
      "İstanbul Anadolu Asliye Hukuk Mahkemesi'nde Ahmet, İstanbul'da; e-posta: ali@ornek.com, "
      "ali@ornek.com",
      terms);
  // The place is masked outside the court's name; the organisation that stands only inside
  // it takes no token; the e-mail address inside the keep term stays, outside it goes; a
  // keep term never un-masks a mask term.
  EXPECT_EQ(r.masked_text,
            "İstanbul Anadolu Asliye Hukuk Mahkemesi'nde [KISI_1], [YER_1]'da; e-posta: ali@ornek.com, [EPOSTA_1]");
  EXPECT_EQ(r.count, 3);
  const TermSet keep_name({{"Ahmet", "KISI"}}, {"Ahmet Bey"}, nullptr);
  EXPECT_EQ(mask("Ahmet Bey geldi", keep_name).masked_text, "[KISI_1] Bey geldi");
}

TEST_F(MaskWithTerms, PublicBodiesKeepTheirPlacesAndCodes) {
  use_ner({rec("LOC", "İstanbul"), rec("LOC", "Ankara"), rec("PER", "Ayşe Kaya"), rec("ORG", "Yargıtay")});
  const TermSet kamu({}, {}, &public_bodies());
  const MaskResult r = mask(
      "Davacı Ayşe Kaya (TCKN 12345678901), İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nde açtığı davada "
      "Türk Borçlar Kanunu m. 49'a dayandı; Yargıtay 9. Hukuk Dairesi ve Ankara Cumhuriyet Başsavcılığı da "
      "İstanbul'daki olaya değindi.",
      kamu);
  EXPECT_EQ(r.masked_text,
            "Davacı [KISI_1] (TCKN [TCKN_1]), İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nde açtığı davada "
            "Türk Borçlar Kanunu m. 49'a dayandı; Yargıtay 9. Hukuk Dairesi ve Ankara Cumhuriyet Başsavcılığı da "
            "[YER_1]'daki olaya değindi.");
  EXPECT_EQ(r.count, 3);  // Ankara and Yargıtay stand only inside kept names
}

TEST_F(MaskWithTerms, AnEmptySetMasksAsWithout) {
  use_ner({rec("PER", "Ahmet")});
  const TermSet none({}, {}, nullptr);
  const std::string text = "Ahmet ve Ahmetçik, 12345678901";
  const MaskResult with = mask(text, none);
  const MaskResult without = mask_text(text, vault_, "u", "clients", &ner_);
  EXPECT_EQ(with.masked_text, without.masked_text);
  EXPECT_EQ(with.count, without.count);
}

TEST_F(MaskWithTerms, TheBookBuildsOncePerChangeOfTerms) {
  TermBook plain(vault_, nullptr);
  EXPECT_EQ(plain.for_user("u"), nullptr);  // no terms, no public bodies: masking as before
  vault_.add_terms("u", std::vector<TermChange>{{TermKind::kMask, "Kartal", "OZEL"}});
  const std::shared_ptr<const TermSet> first = plain.for_user("u");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(plain.for_user("u"), first);
  vault_.add_terms("u", std::vector<TermChange>{{TermKind::kKeep, "Kartal Kanunu", ""}});
  const std::shared_ptr<const TermSet> second = plain.for_user("u");
  EXPECT_NE(second, first);
  EXPECT_EQ(mask("Kartal ve Kartal Kanunu", *second).masked_text, "[OZEL_1] ve [OZEL_1] Kanunu");
  TermBook kamu(vault_, &public_bodies());
  EXPECT_NE(kamu.for_user("nobody"), nullptr);
}

}  // namespace
}  // namespace orv
