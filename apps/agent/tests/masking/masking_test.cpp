#include "masking/masking.h"
#include "bridge/backup_format.h"
#include "masking/masking_internal.h"
#include "ner_api/ner_provider.h"
#include "vault/vault.h"
#include "support/detection_entries.h"
#include "support/raw_db.h"
#include "support/temp_dir.h"
#include "text/messages.h"
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv {

namespace masking_internal {
// Makes the replacement miss the last occurrence of each text, as a faulty matcher would.
struct MaskingTestAccess {
  static void drop_last(Occurrences& found, std::size_t first) {
    if (found.size() > first) found.pop_back();
  }
  MaskingTestAccess() { ReplacementSeam::tamper.store(&drop_last); }
  ~MaskingTestAccess() { ReplacementSeam::tamper.store(nullptr); }
};
}  // namespace masking_internal

namespace {

namespace fs = std::filesystem;

using test_support::as_result;
using test_support::Result;
using test_support::Values;

// Fake recognizer: returns fixed records, or throws.
class FakeNer : public NerComponent {
 public:
  explicit FakeNer(std::vector<NerRecord> records, bool fail = false)
      : records_(std::move(records)), fail_(fail) {}
  std::vector<NerRecord> run(const std::string&) const override {
    if (fail_) throw std::runtime_error("model failed");
    return records_;
  }

 private:
  std::vector<NerRecord> records_;
  bool fail_;
};

NerRecord rec(std::optional<std::string> group, std::optional<std::string> entity,
              std::optional<std::string> word) {
  return {std::move(group), std::move(entity), std::move(word)};
}
NerRecord per(std::string word) { return rec("PER", std::nullopt, std::move(word)); }

// A recognizer that is there at once (or not at all), as the masking engine's provider.
class FixedNer : public NerProvider {
 public:
  std::shared_ptr<const NerComponent> component() override { return component_; }
  std::shared_ptr<const NerComponent> component_;
} g_ner;

void use_ner(std::vector<NerRecord> records) { g_ner.component_ = std::make_shared<FakeNer>(std::move(records)); }

class MaskingTest : public ::testing::Test {
 protected:
  void SetUp() override { g_ner.component_ = nullptr; }  // no recognizer unless a test adds one
  void TearDown() override { g_ner.component_ = nullptr; }

  std::size_t rows(const std::string& user = "u") { return vault_.all_tokens(user).size(); }
  MaskResult mask(std::string_view text, const std::string& scope = "clients") {
    return mask_text(text, vault_, "u", scope, &g_ner);
  }

  orv::testing::TempDir dir_{"orv-masking-test"};
  LocalVault vault_{dir_.path() / "yerel-kasa.db"};
};

// --- detect --------------------------------------------------------------------------

TEST_F(MaskingTest, DetectKeepsTableOrderTrimsAndDropsRepeats) {
  const std::string text =
      "Tel: 5321234567, e-posta ali@ornek.com, TC 12345678901; tekrar 12345678901 ve "
      "IBAN TR330006100519786457841326.";
  EXPECT_EQ(as_result(detect(text, &g_ner)),
            (Result{{"TCKN", {"12345678901"}},
                    {"IBAN", {"TR330006100519786457841326"}},
                    {"EPOSTA", {"ali@ornek.com"}},
                    {"TEL", {"5321234567"}}}));
}

TEST_F(MaskingTest, DetectFindsOneValueUnderSeveralTypes) {
  // An identity number as the local part, and eleven digits that begin with 5.
  EXPECT_EQ(as_result(detect("12345678901@ornek.com 53212345678", &g_ner)),
            (Result{{"TCKN", {"12345678901", "53212345678"}}, {"EPOSTA", {"12345678901@ornek.com"}}}));
  EXPECT_TRUE(detect("Ahmet Yılmaz İstanbul'da oturur.", &g_ner).empty());  // no recognizer: no names
}

TEST_F(MaskingTest, NerRecordsFollowTheLabelAndWordRules) {
  use_ner({
      rec("LOC", std::nullopt, " Ankara "),       // trimmed
      rec("", "PER", "Ayşe"),                      // empty group: falls back to entity
      rec(std::nullopt, "ORG", "Boğaziçi Gıda"),  // absent group likewise
      rec("XYZ", "PER", "Yok1"),                   // a non-empty group wins even if unknown
      rec("B-PER", std::nullopt, "Yok2"),          // position prefixes are not stripped
      rec("per", std::nullopt, "Yok3"),
      rec(std::nullopt, std::nullopt, "Yok4"),
      rec("PER", std::nullopt, std::nullopt),      // absent, empty, blank words add nothing
      rec("PER", std::nullopt, ""),
      rec("PER", std::nullopt, " \u00A0\u3000"),
      rec("PER", std::nullopt, "Ayşe"),            // repeat
      rec("LOC", std::nullopt, "Ayşe"),            // same value, other type: kept
  });
  EXPECT_EQ(as_result(detect("TC 12345678901", &g_ner)),
            (Result{{"TCKN", {"12345678901"}},
                    {"YER", {"Ankara", "Ayşe"}},
                    {"KISI", {"Ayşe"}},
                    {"KURUM", {"Boğaziçi Gıda"}}}));
}

NerRecord span(const char* group, std::size_t start, std::size_t end, std::string word = "elle yazılmış") {
  NerRecord r = rec(group, std::nullopt, std::move(word));
  r.start = start;
  r.end = end;
  return r;
}

TEST_F(MaskingTest, NerValuesAreTheTextOnTheRecordsSpans) {
  // Code points: "Müvekkil " is 9, "Ayşe  Yılmaz" 9-21, "Ankara" 25-31, "Ş." 32-34.
  const std::string text = "Müvekkil Ayşe  Yılmaz ve Ankara Ş. ";
  use_ner({
      span("LOC", 25, 31),                 // the span wins over the record's text
      span("PER", 9, 21, "Ayşe Yılmaz"),   // an earlier span after a later one
      span("ORG", 31, 35),                 // trimmed: " Ş. " is "Ş."
      span("PER", 21, 22),                 // only white space: nothing
      rec("PER", std::nullopt, "Kasa"),    // no span: the record's text
  });
  EXPECT_EQ(as_result(detect(text, &g_ner)),
            (Result{{"YER", {"Ankara"}}, {"KISI", {"Ayşe  Yılmaz", "Kasa"}}, {"KURUM", {"Ş."}}}));
  NerState searched = NerState::kOff;
  EXPECT_EQ(mask_text(text, vault_, "u", "clients", &g_ner, &searched).masked_text,
            "Müvekkil [KISI_1] ve [YER_1] [KURUM_1] ");
  EXPECT_EQ(searched, NerState::kReady);
}

TEST_F(MaskingTest, BrokenSpanIsTheRecognizersFailure) {
  for (NerRecord broken : {span("PER", 0, 99), span("PER", 5, 3), span("PER", 0, 4)}) {
    if (broken.end == 4u) broken.end.reset();  // a start without an end
    use_ner({broken, span("LOC", 0, 6)});  // what came before a failure would stay
    NerState searched = NerState::kOff;
    const MaskResult r = mask_text("Ankara 12345678901", vault_, "u", "clients", &g_ner, &searched);
    EXPECT_EQ(r.masked_text, "Ankara [TCKN_1]");  // the patterns' values stay, names were not searched
    EXPECT_EQ(searched, NerState::kFailed);
  }
}

TEST_F(MaskingTest, FailingRecognizerKeepsTheRegexValues) {
  g_ner.component_ = std::make_shared<FakeNer>(std::vector<NerRecord>{per("Ali")}, true);
  EXPECT_EQ(as_result(detect("TC 12345678901", &g_ner)), (Result{{"TCKN", {"12345678901"}}}));
}

// --- mask_text -----------------------------------------------------------------------

TEST_F(MaskingTest, EmptyTextOrNothingFoundLeavesTextAndVaultAlone) {
  for (const char* text : {"", "Dava 2021/123 Esas, 0212 123 45 67", "   "}) {
    const MaskResult r = mask(text);
    EXPECT_EQ(r.masked_text, text);
    EXPECT_EQ(r.count, 0);
  }
  EXPECT_EQ(rows(), 0u);
}

TEST_F(MaskingTest, LongestValueAtAPositionWins) {
  use_ner({per("Ahmet Yılmaz"), per("Ahmet")});
  const MaskResult r = mask("Ahmet Yılmaz geldi; Ahmet gitti; Ahmetler kaldı.");
  EXPECT_EQ(r.masked_text, "[KISI_1] geldi; [KISI_2] gitti; [KISI_2]ler kaldı.");
  EXPECT_EQ(r.count, 2);
}

TEST_F(MaskingTest, SameTextTwiceGivesSameResultAndNoNewRows) {
  const std::string text = "TC 12345678901, tel +90 532 123 45 67, ali@ornek.com";
  const MaskResult a = mask(text);
  const std::size_t after_first = rows();
  const MaskResult b = mask(text);
  EXPECT_EQ(a.masked_text, "TC [TCKN_1], tel [TEL_1], [EPOSTA_1]");
  EXPECT_EQ(b.masked_text, a.masked_text);
  EXPECT_EQ(b.count, 3);
  EXPECT_EQ(rows(), after_first);
}

TEST_F(MaskingTest, ValueInsideALongerValueIsCountedButNotReplaced) {
  const MaskResult r = mask("12345678901@ornek.com");
  EXPECT_EQ(r.masked_text, "[EPOSTA_1]");
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(vault_.get_real_value("u", "clients", "[TCKN_1]"), "12345678901");
}

// A recognizer that is ready and, with `required`, must search names.
class StrictNer : public NerProvider {
 public:
  explicit StrictNer(bool required) : required_(required) {}
  std::shared_ptr<const NerComponent> component() override { return component_; }
  NerLookup lookup(bool) override {
    NerLookup l;
    l.state = NerState::kReady;
    l.component = component_;
    l.required = required_;
    return l;
  }

 private:
  bool required_;
  std::shared_ptr<const NerComponent> component_ = std::make_shared<FakeNer>(std::vector<NerRecord>{per("Ali")});
};

TEST_F(MaskingTest, ValueLeftInTheMaskedTextIsAFailureNeverReady) {
  const std::string text = "Ali ile 12345678901@ornek.com, Ali";
  StrictNer ready(false), required(true);
  NerState searched = NerState::kOff;
  // The identity number inside the address is under the address's token: not left.
  EXPECT_EQ(mask_text(text, vault_, "u", "clients", &ready, &searched).masked_text,
            "[KISI_1] ile [EPOSTA_1], [KISI_1]");
  EXPECT_EQ(searched, NerState::kReady);
  {
    masking_internal::MaskingTestAccess miss;  // the last "Ali" is not replaced
    const MaskResult r = mask_text(text, vault_, "u", "other", &ready, &searched);
    EXPECT_EQ(r.masked_text, "[KISI_1] ile [EPOSTA_1], Ali");
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(searched, NerState::kFailed);  // whatever the cause, never "ready"
    const std::size_t before = rows();
    try {
      mask_text(text, vault_, "u", "third", &required, &searched);
      ADD_FAILURE() << "masked although a value was left";
    } catch (const NerUnavailable& e) {
      EXPECT_STREQ(e.what(), msg::kNerValueLeft);
      EXPECT_FALSE(e.retry_after);
    }
    EXPECT_EQ(rows(), before);  // nothing recorded
  }
  EXPECT_EQ(mask_text(text, vault_, "u", "third", &required, &searched).masked_text,
            "[KISI_1] ile [EPOSTA_1], [KISI_1]");
  EXPECT_EQ(searched, NerState::kReady);
}

TEST_F(MaskingTest, BlankTakenByTheTelephoneMatchStays) {
  EXPECT_EQ(mask("Tel: 5321234567").masked_text, "Tel: [TEL_1]");
}

TEST_F(MaskingTest, FirstTypeDecidesTheToken) {
  use_ner({per("12345678901")});
  const MaskResult r = mask("No 12345678901");
  EXPECT_EQ(r.masked_text, "No [TCKN_1]");
  EXPECT_EQ(r.count, 1);
  // A later call where another type comes first gets a token of that type.
  use_ner({rec("LOC", std::nullopt, "Ankara")});
  EXPECT_EQ(mask("Ankara").masked_text, "[YER_1]");
  use_ner({rec("ORG", std::nullopt, "Ankara")});
  EXPECT_EQ(mask("Ankara").masked_text, "[KURUM_1]");
}

TEST_F(MaskingTest, CaseVariantsOfAnIbanAreTwoValues) {
  const MaskResult r = mask("TR330006100519786457841326 / tr330006100519786457841326");
  EXPECT_EQ(r.masked_text, "[IBAN_1] / [IBAN_2]");
  EXPECT_EQ(r.count, 2);
}

TEST_F(MaskingTest, ValuesMatchLiterallyAndOverlapsGoToTheFirst) {
  use_ner({rec("ORG", std::nullopt, "A.Ş. (Merkez)"), per("Ali Veli"), per("Veli Can"),
           per("Yok Burada")});
  const MaskResult r = mask("A.Ş. (Merkez) ile AxŞy (Merkez); Ali Veli Can.");
  EXPECT_EQ(r.masked_text, "[KURUM_1] ile AxŞy (Merkez); [KISI_1] Can.");
  EXPECT_EQ(r.count, 4);  // the value that is not in the text still got a token
  EXPECT_TRUE(vault_.get_real_value("u", "clients", "[KISI_3]").has_value());
}

TEST_F(MaskingTest, TokensChangedByAnotherProgramAreNotMaskedFromMemory) {
  const std::string text = "TC 12345678901, tel 05321234567";
  ASSERT_EQ(mask(text).masked_text, "TC [TCKN_1], tel [TEL_1]");
  ASSERT_EQ(mask(text).masked_text, "TC [TCKN_1], tel [TEL_1]");  // known: from one lookup
  {
    // Another connection on the file: one token changed, one row gone.
    LocalVault other(dir_.path() / "yerel-kasa.db");
    other.import_mappings("u", import_rows(Json::array({Json{{"scope", "clients"}, {"entity_type", "TCKN"},
                                                 {"token", "[TCKN_7]"}, {"real_value", "99999999990"}}})));
    other.wipe_user("u");
    other.import_mappings("u", import_rows(Json::array({Json{{"scope", "clients"}, {"entity_type", "TCKN"},
                                                 {"token", "[TCKN_7]"}, {"real_value", "12345678901"}}})));
  }
  const MaskResult r = mask(text);
  EXPECT_EQ(r.masked_text, "TC [TCKN_7], tel [TEL_1]");
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(vault_.get_real_value("u", "clients", "[TEL_1]"), "05321234567");
  EXPECT_EQ(rows(), 2u);
}

TEST_F(MaskingTest, VaultFailureEndsTheCallAndKeepsEarlierTokens) {
  // Another program's trigger refuses one value: the tokens made before it in detection
  // order stay recorded, the ones after it are not made.
  orv::testing::RawDb(dir_.path() / "yerel-kasa.db")
      .exec("CREATE TRIGGER refuse BEFORE INSERT ON mappings WHEN NEW.real_value = 'Yeni'"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  use_ner({per("Yeni"), per("Sonra")});
  EXPECT_THROW(mask("TC 12345678901, Yeni, Sonra"), VaultError);
  EXPECT_EQ(vault_.get_real_value("u", "clients", "[TCKN_1]"), "12345678901");
  EXPECT_EQ(rows(), 1u);
}

TEST_F(MaskingTest, SeveralTextsInOneCallMaskAsEachWouldAlone) {
  const std::vector<MaskInput> inputs = {
      {"TC 12345678901, ayse@ornek.com.tr", "clients", ""},
      {"  Ayşe Yılmaz ", "clients", "KISI"},  // typed: one token for the whole, trimmed
      {"", "clients", ""},
      {"hiçbir şey yok", "clients", ""},
      {"ikinci kez 12345678901 ve 10000000146", "clients", ""},
      {"12345678901", "diger", ""},
      {"Ayşe Yılmaz", "clients", "ad_soyad"},
  };
  const std::vector<MaskResult> r = mask_texts(inputs, vault_, "u");
  ASSERT_EQ(r.size(), inputs.size());
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"TC [TCKN_1], [EPOSTA_1]", 2}, {"[KISI_1]", 1},   {"", 0}, {"hiçbir şey yok", 0},
      {"ikinci kez [TCKN_1] ve [TCKN_2]", 2}, {"[TCKN_1]", 1}, {"[ad_soyad_1]", 1}};
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(std::make_pair(r[i].masked_text, r[i].count), expected[i]) << i;
  }
  EXPECT_EQ(vault_.get_real_value("u", "clients", "[KISI_1]"), "Ayşe Yılmaz");
  // The same texts one at a time now give the same results.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].type.empty()) {
      EXPECT_EQ(mask_text(inputs[i].text, vault_, "u", std::string(inputs[i].scope)).masked_text, r[i].masked_text);
    }
  }
  EXPECT_TRUE(mask_texts({}, vault_, "u").empty());
}

// A recognizer that finds fixed names wherever they stand, with their code-point spans,
// and counts its runs: its records depend on nothing around a name, so a batch must give
// each text exactly what a run on the text alone gives.
class NameListNer : public NerComponent {
 public:
  explicit NameListNer(std::vector<std::pair<std::string, std::string>> names) : names_(std::move(names)) {}
  std::vector<NerRecord> run(const std::string& text) const override {
    ++runs;
    std::vector<NerRecord> out;
    for (const auto& [name, label] : names_) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t begin = count_code_points(std::string_view(text).substr(0, at));
        out.push_back({label, std::nullopt, name, 0.9, begin, begin + count_code_points(name)});
      }
    }
    return out;
  }
  mutable std::atomic<int> runs{0};

 private:
  std::vector<std::pair<std::string, std::string>> names_;
};

TEST_F(MaskingTest, UntypedTextsGoToTheRecognizerInBatchesAndMaskAsEachWouldAlone) {
  auto ner = std::make_shared<NameListNer>(std::vector<std::pair<std::string, std::string>>{
      {"Ayşe Yılmaz", "PER"}, {"Kadıköy", "LOC"}, {"Öz Hukuk", "ORG"}});
  g_ner.component_ = ner;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t = "Müvekkil " + std::to_string(i);
    if (i % 3 == 0) t = "Ayşe Yılmaz " + t;  // a name at the start of a text
    if (i % 5 == 0) t += " Kadıköy";         // and at its end
    if (i % 7 == 0) t += " TC 12345678901 Öz Hukuk";
    texts.push_back(t + std::string(static_cast<std::size_t>(i % 400), '.'));
  }
  std::vector<MaskInput> inputs;
  for (std::size_t i = 0; i < texts.size(); ++i) inputs.push_back({texts[i], "clients", i % 11 == 0 ? "KISI" : ""});
  NerState searched = NerState::kPending;
  const std::vector<MaskResult> batch = mask_texts(inputs, vault_, "u", &g_ner, &searched);
  EXPECT_EQ(searched, NerState::kReady);
  // About 650 KB of text: runs of at most a batch each, not one per text.
  std::size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  EXPECT_GE(static_cast<std::size_t>(ner->runs.load()), total / masking_internal::kNamesBatchBytes);
  EXPECT_LE(static_cast<std::size_t>(ner->runs.load()), total / masking_internal::kNamesBatchBytes + 2);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].type.empty()) continue;
    const MaskResult alone = mask_text(texts[i], vault_, "u", "clients", &g_ner);
    EXPECT_EQ(batch[i].masked_text, alone.masked_text) << i;
    EXPECT_EQ(batch[i].count, alone.count) << i;
  }
  EXPECT_EQ(vault_.get_real_value("u", "clients", "[YER_1]"), "Kadıköy");
}

// A text longer than a batch goes to the recognizer in pieces cut at line breaks, else at
// blanks, else between characters: each piece whole UTF-8, and every name found.
TEST_F(MaskingTest, ALongTextGoesToTheRecognizerInPiecesCutAtLineBreaks) {
  auto ner = std::make_shared<NameListNer>(std::vector<std::pair<std::string, std::string>>{{"Ayşe Yılmaz", "PER"}});
  g_ner.component_ = ner;
  std::string text;
  while (text.size() < (600u << 10)) text += "Davacı Ayşe Yılmaz vekili geldi.\n";
  const MaskResult r = mask(text);
  const std::size_t batches = text.size() / masking_internal::kNamesBatchBytes;
  EXPECT_GE(static_cast<std::size_t>(ner->runs.load()), batches);
  EXPECT_LE(static_cast<std::size_t>(ner->runs.load()), batches + 2);
  EXPECT_EQ(r.masked_text.find("Ayşe"), std::string::npos);
  EXPECT_EQ(r.count, 1);

  // No line break nor blank: cut between two-byte characters, never inside one.
  class Pieces : public NerComponent {
   public:
    std::vector<NerRecord> run(const std::string& t) const override {
      valid = valid && is_valid_utf8(t);
      ++runs;
      return {};
    }
    mutable bool valid = true;
    mutable int runs = 0;
  };
  auto pieces = std::make_shared<Pieces>();
  g_ner.component_ = pieces;
  std::string word;
  while (word.size() < masking_internal::kNamesBatchBytes + 1) word += "ş";
  mask(word);
  EXPECT_EQ(pieces->runs, 2);
  EXPECT_TRUE(pieces->valid);
}

// A group the recognizer makes over the break between two texts counts in each with its
// own part; a failed batch leaves names unsearched in all its texts.
TEST_F(MaskingTest, AGroupOverTheBreakBetweenTwoTextsIsCutThere) {
  g_ner.component_ = std::make_shared<NameListNer>(
      std::vector<std::pair<std::string, std::string>>{{"Yılmaz\nKaya", "PER"}});
  const std::vector<MaskInput> inputs = {{"Ayşe Yılmaz", "clients", ""}, {"Kaya geldi", "clients", ""}};
  const std::vector<MaskResult> r = mask_texts(inputs, vault_, "u", &g_ner);
  EXPECT_EQ(r[0].masked_text, "Ayşe [KISI_1]");
  EXPECT_EQ(r[1].masked_text, "[KISI_2] geldi");

  g_ner.component_ = std::make_shared<FakeNer>(std::vector<NerRecord>{}, /*fail=*/true);
  NerState searched = NerState::kPending;
  const std::vector<MaskResult> failed = mask_texts(inputs, vault_, "u", &g_ner, &searched);
  EXPECT_EQ(searched, NerState::kFailed);
  EXPECT_EQ(failed[0].masked_text, "Ayşe Yılmaz");
  EXPECT_EQ(failed[1].masked_text, "Kaya geldi");
}

// --- the replacement pass against a plain formulation ---------------------------------

std::string replace_plainly(std::string_view text, const std::vector<std::string_view>& values,
                            const std::vector<std::string>& tokens) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = values.size();
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (!values[v].empty() && text.substr(pos).starts_with(values[v]) &&
          (best == values.size() || values[v].size() > values[best].size())) {
        best = v;
      }
    }
    if (best == values.size()) {
      out += text[pos++];
    } else {
      out += tokens[best];
      pos += values[best].size();
    }
  }
  return out;
}

TEST(ReplaceValues, EqualsTheLongestAtEachPositionRule) {
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a", "b", "c", "ç", " "};
  auto word = [&](int min_len, int max_len) {
    std::string s;
    for (int i = std::uniform_int_distribution<int>(min_len, max_len)(rng); i > 0; --i) {
      s += alphabet[std::uniform_int_distribution<int>(0, 4)(rng)];
    }
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = word(0, 40);
    // Shortest lengths from 1 to 5 bytes and beyond exercise every width of the start
    // filter; from 6 bytes on the skip table is used as well.
    const int shortest = std::uniform_int_distribution<int>(1, 8)(rng);
    std::set<std::string> distinct;
    for (int i = std::uniform_int_distribution<int>(1, 8)(rng); i > 0; --i) {
      distinct.insert(word(shortest, shortest + 3));
    }
    const std::vector<std::string> owned(distinct.begin(), distinct.end());
    std::vector<std::string_view> values(owned.begin(), owned.end());
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < values.size(); ++i) tokens.push_back("<" + std::to_string(i) + ">");
    const std::string expected = replace_plainly(text, values, tokens);
    ASSERT_EQ(masking_internal::replace_values(text, values, tokens), expected)
        << "text \"" << text << "\" values " << ::testing::PrintToString(owned);
    // As an automaton from the start, and switching to one part-way through the text.
    for (const std::size_t budget : {std::size_t{0}, std::size_t{2}}) {
      ASSERT_EQ(masking_internal::replace_values_with_budget(text, values, tokens, budget), expected)
          << "budget " << budget << " text \"" << text << "\" values " << ::testing::PrintToString(owned);
    }
  }
}

TEST(ReplaceValues, EqualsTheRuleForManyValuesOverLongTexts) {
  // Hundreds of values sharing prefixes and sitting inside each other, over texts of a
  // few kilobytes: the sorting, filters and long unbranched tails of large calls.
  std::mt19937 rng(3);
  const std::string alphabet[] = {"1", "2", "3", "a", "b", "ş", "@", "."};
  auto word = [&](int len) {
    std::string s;
    for (int i = 0; i < len; ++i) s += alphabet[std::uniform_int_distribution<int>(0, 7)(rng)];
    return s;
  };
  // Whole characters off either end ("ş" is two bytes).
  auto drop_first = [](const std::string& v) { return v.substr(static_cast<unsigned char>(v[0]) < 0x80 ? 1 : 2); };
  auto drop_last = [](const std::string& v) {
    return v.substr(0, v.size() - (static_cast<unsigned char>(v.back()) < 0x80 ? 1 : 2));
  };
  for (int round = 0; round < 60; ++round) {
    const int shortest = std::uniform_int_distribution<int>(2, 12)(rng);
    std::set<std::string> distinct;
    const int count = std::uniform_int_distribution<int>(200, 400)(rng);
    while (static_cast<int>(distinct.size()) < count) {
      const std::string v = word(std::uniform_int_distribution<int>(shortest, shortest + 20)(rng));
      distinct.insert(v);
      if (v.size() > 4 && distinct.size() % 5 == 0) distinct.insert(drop_first(drop_first(v)));  // inside another
    }
    const std::vector<std::string> owned(distinct.begin(), distinct.end());
    const std::vector<std::string_view> values(owned.begin(), owned.end());
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < values.size(); ++i) tokens.push_back("<" + std::to_string(i) + ">");
    // Text: random letters with values, whole or cut short, dropped in.
    std::string text;
    while (text.size() < 3000) {
      const std::string& v = owned[std::uniform_int_distribution<std::size_t>(0, owned.size() - 1)(rng)];
      const int what = std::uniform_int_distribution<int>(0, 2)(rng);
      text += what == 0 ? word(5) : what == 1 ? v : drop_last(v);
    }
    const std::string expected = replace_plainly(text, values, tokens);
    ASSERT_EQ(masking_internal::replace_values(text, values, tokens), expected) << "round " << round;
    for (const std::size_t budget : {std::size_t{0}, std::size_t{100}}) {
      ASSERT_EQ(masking_internal::replace_values_with_budget(text, values, tokens, budget), expected)
          << "round " << round << " budget " << budget;
    }
  }
}

TEST(ReplaceValues, NeverMatchesInsideACharacter) {
  // "\xA7" is the second byte of "ç"; a value that is not valid UTF-8 must not cut it.
  const std::vector<std::string_view> values = {"\xA7", "a"};
  EXPECT_EQ(masking_internal::replace_values("ça", values, {"[X]", "[A]"}), "ç[A]");
}

// --- unmask --------------------------------------------------------------------------

TEST_F(MaskingTest, UnmaskTextReplacesOnlyTokensOfThePatternKnownInTheScope) {
  const Json rows = Json::array({
      Json{{"scope", "clients"}, {"entity_type", "KISI"}, {"token", "[KISI_1]"}, {"real_value", "Ali"}},
      Json{{"scope", "diger"}, {"entity_type", "KISI"}, {"token", "[KISI_2]"}, {"real_value", "Can"}},
      Json{{"scope", "clients"}, {"entity_type", "kisi"}, {"token", "[kisi_1]"}, {"real_value", "x"}},
      Json{{"scope", "clients"}, {"entity_type", "K"}, {"token", "[K_1]"}, {"real_value", "x"}},
      Json{{"scope", "clients"}, {"entity_type", "AD_SOYAD"}, {"token", "[AD_SOYAD_1]"}, {"real_value", "x"}},
      Json{{"scope", "clients"}, {"entity_type", "İL"}, {"token", "[İL_3]"}, {"real_value", "İzmir"}},
      Json{{"scope", "clients"}, {"entity_type", "A1"}, {"token", "[A1_0]"}, {"real_value", ""}},
      Json{{"scope", "clients"}, {"entity_type", "T"}, {"token", "[TOKENLIKE_1]"}, {"real_value", "[KISI_1]"}},
  });
  vault_.import_mappings("u", import_rows(rows));
  EXPECT_EQ(unmask_text("[KISI_1] [KISI_2] [KISI_01] [kisi_1] [K_1] [AD_SOYAD_1] [İL_3] <[A1_0]> "
                        "[TOKENLIKE_1]",
                        vault_, "u", "clients"),
            "Ali [KISI_2] [KISI_01] [kisi_1] [K_1] [AD_SOYAD_1] İzmir <> [KISI_1]");
  EXPECT_EQ(unmask_text("[KISI_1]", vault_, "other-user", "clients"), "[KISI_1]");
  EXPECT_EQ(unmask_text("", vault_, "u", "clients"), "");
}

TEST_F(MaskingTest, MaskThenUnmaskRestoresTheText) {
  const std::string text = "Davacı (TC 12345678901) +90 532 123 45 67 ali.veli@ornek.com.tr.";
  EXPECT_EQ(unmask_text(mask(text).masked_text, vault_, "u", "clients"), text);
}

TEST_F(MaskingTest, UnmaskTokensResolvesAcrossScopesInFirstOccurrenceOrder) {
  vault_.get_or_create_token("u", "clients", "KISI", "Ali");
  vault_.get_or_create_token("u", "diger", "TCKN", "12345678901");
  vault_.get_or_create_token("w", "clients", "YER", "Ankara");
  const std::vector<std::string> asked = {"[TCKN_1]", "[YOK_1]", "[KISI_1]", "[YOK_1]",
                                          "[TCKN_1]", "KISI_1", "[YER_1]"};
  EXPECT_EQ(unmask_tokens(asked, vault_, "u"),
            (TokenMap{{"[TCKN_1]", "12345678901"}, {"[KISI_1]", "Ali"}}));
  EXPECT_TRUE(unmask_tokens({}, vault_, "u").empty());

  // [KISI_1] means another person in a second scope: without a scope it has no one value.
  vault_.get_or_create_token("u", "diger", "KISI", "Veli");
  EXPECT_EQ(unmask_tokens(asked, vault_, "u"), (TokenMap{{"[TCKN_1]", "12345678901"}}));
  EXPECT_EQ(unmask_tokens(asked, vault_, "u", "diger"),
            (TokenMap{{"[TCKN_1]", "12345678901"}, {"[KISI_1]", "Veli"}}));
  EXPECT_EQ(unmask_tokens(asked, vault_, "u", "clients"), (TokenMap{{"[KISI_1]", "Ali"}}));
}

// --- concurrency ---------------------------------------------------------------------

TEST_F(MaskingTest, ConcurrentMaskingGivesEachValueOneToken) {
  // Threads mask texts drawn from one shared pool of new values.
  std::vector<std::string> tckn, mail;
  for (int i = 0; i < 60; ++i) {
    tckn.push_back(std::to_string(10000000000LL + 7919LL * i));
    mail.push_back("kisi" + std::to_string(i) + "@ornek.com.tr");
  }
  constexpr int kThreads = 8;
  constexpr int kTextsPerThread = 25;
  std::vector<std::vector<std::pair<std::string, std::string>>> done(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_int_distribution<int> pick(0, 59);
      for (int k = 0; k < kTextsPerThread; ++k) {
        std::string text;
        for (int j = 0; j < 4; ++j) {
          text += "TC " + tckn[static_cast<std::size_t>(pick(rng))] + ", " +
                  mail[static_cast<std::size_t>(pick(rng))] + "; ";
        }
        try {
          done[static_cast<std::size_t>(t)].emplace_back(text, mask_text(text, vault_, "u", "clients", &g_ner).masked_text);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // One row per value; numbers 1..n per type without repeats.
  std::map<std::string, std::set<std::string>> values_by_token_type;
  std::map<std::string, std::string> token_of;
  for (const TokenEntry& e : vault_.all_tokens("u")) {
    EXPECT_TRUE(token_of.emplace(e.value, e.token).second) << e.value;
    const std::string type = e.token.substr(1, e.token.rfind('_') - 1);
    EXPECT_TRUE(values_by_token_type[type].insert(e.token).second) << e.token;
  }
  for (const auto& per_thread : done) {
    for (const auto& [text, masked] : per_thread) {
      EXPECT_EQ(unmask_text(masked, vault_, "u", "clients"), text);
    }
  }
  for (const auto& [type, tokens] : values_by_token_type) {
    for (std::size_t n = 1; n <= tokens.size(); ++n) {
      EXPECT_TRUE(tokens.count("[" + type + "_" + std::to_string(n) + "]")) << type << n;
    }
  }
  // Every value that a text held has exactly the token its masked texts show.
  for (const auto& per_thread : done) {
    for (const auto& [text, masked] : per_thread) {
      for (const auto& v : tckn) {
        if (text.find(v) != std::string::npos) EXPECT_NE(masked.find(token_of.at(v)), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace orv
