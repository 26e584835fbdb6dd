// Names the recognizer finds leave the text however they are written: the value of a
// group is the text on its span, not the group's pieces joined by blanks. Models that
// cannot serve are refused with their reason, and a model that breaks on a text fails
// that request instead of finding "no names" in it. Each model is made for the test
// (support/tagging_model.h): its labels are fixed per word.
#include "api_client.h"

#include "support/tagging_model.h"
#include "support/temp_dir.h"
#include "text/messages.h"

namespace orv::testing {
namespace {

enum : std::size_t { O, BPER, IPER, BORG, IORG, BLOC, ILOC };

TaggingModel cased_model() {
  TaggingModel m;
  m.words = {{"Ayşe", BPER}, {"Yılmaz", IPER}, {"Kaya", IPER},   {"-", IPER},       {"Kuzey", BORG},
             {"Lojistik", IORG}, {"Yapı", IORG}, {"A", IORG},   {"Ş", IORG},      {"Ltd", IORG},
             {"Şti", IORG},  {".", IORG},       {"Ankara", BLOC}};
  return m;
}

// An agent whose recognizer is `model`, written into a folder of its own.
struct ModelAgent {
  explicit ModelAgent(const TaggingModel& model, std::map<std::string, std::optional<std::string>> env = {}) {
    model.write(folder.path() / "model");
    AgentProcess::Options o;
    o.env = std::move(env);
    o.env["NER_MODEL_PATH"] = (folder.path() / "model").string();
    agent.emplace(o);
    api.emplace(*agent);
    api->setup();
  }
  TempDir folder{"orv-ner-values"};
  std::optional<AgentProcess> agent;
  std::optional<Api> api;
};

struct Row {
  const char* what;
  std::string text;
  std::string masked;
  std::string value;  // the value behind the one token
};

void expect_rows(Api& api, const std::vector<Row>& rows) {
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string scope = "satir-" + std::to_string(++n);  // each row's tokens count from 1
    const Answer a = api.post("/mask/text", {{"text", r.text}, {"scope", scope}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["masked_text"], r.masked);
    EXPECT_EQ(a.body["masked_count"], 1);
    EXPECT_EQ(a.body["ner"], "ready");
    const std::string token = r.masked.substr(r.masked.find('['), r.masked.find(']') - r.masked.find('[') + 1);
    EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {token}}, {"scope", scope}}).body["map"],
              OJson({{token, r.value}}));
  }
}

TEST(NerValues, EveryFoundNameLeavesTheText) {
  ModelAgent m(cased_model());
  // The plain rows give the values that the pieces joined by blanks gave before ("Ayşe"
  // + "Yılmaz" is "Ayşe Yılmaz"), so their tokens keep their meaning; in the others the
  // pieces spell a text that is not there ("Ayşe Yılmaz" for two blanks, "A. Ş." for
  // "A.Ş.", "Yılmaz - Kaya" for "Yılmaz-Kaya").
  expect_rows(*m.api, {
      {"plain person", "Müvekkil Ayşe Yılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe Yılmaz"},
      {"plain place before a suffix", "Ankara'da duruşma", "[YER_1]'da duruşma", "Ankara"},
      {"plain organisation", "Kuzey Lojistik ile", "[KURUM_1] ile", "Kuzey Lojistik"},
      {"two blanks", "Müvekkil Ayşe  Yılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe  Yılmaz"},
      {"line break", "Müvekkil Ayşe\nYılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe\nYılmaz"},
      {"CRLF", "Müvekkil Ayşe\r\nYılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe\r\nYılmaz"},
      {"tab", "Müvekkil Ayşe\tYılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe\tYılmaz"},
      {"no-break space", "Müvekkil Ayşe\u00A0Yılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe\u00A0Yılmaz"},
      {"narrow no-break space", "Müvekkil Ayşe\u202FYılmaz geldi", "Müvekkil [KISI_1] geldi",
       "Ayşe\u202FYılmaz"},
      {"soft hyphen inside the name", "Müvekkil Ay\u00ADşe Yılmaz geldi", "Müvekkil [KISI_1] geldi",
       "Ay\u00ADşe Yılmaz"},
      // The joiner is dropped by the tokenizer and lies outside the span: it stays.
      {"zero-width joiner after the name", "Müvekkil Ayşe Yılmaz\u200D geldi", "Müvekkil [KISI_1]\u200D geldi",
       "Ayşe Yılmaz"},
      {"company with A.Ş.", "Kuzey Lojistik A.Ş. ile", "[KURUM_1] ile", "Kuzey Lojistik A.Ş."},
      {"company with Ltd. Şti.", "Kuzey Yapı Ltd. Şti. ile", "[KURUM_1] ile", "Kuzey Yapı Ltd. Şti."},
      {"hyphenated surname as one person", "Müvekkil Ayşe Yılmaz-Kaya geldi", "Müvekkil [KISI_1] geldi",
       "Ayşe Yılmaz-Kaya"},
  });
}

TEST(NerValues, UncasedModelMasksTheNamesAsWritten) {
  TaggingModel model;
  model.lowercase = true;
  model.words = {{"ayşe", BPER}, {"yılmaz", IPER}, {"ankara", BLOC}};
  ModelAgent m(model);
  // Its pieces are lower case: "ayşe yılmaz" is not in the text, "Ayşe Yılmaz" is.
  expect_rows(*m.api, {
      {"uncased person", "Müvekkil Ayşe Yılmaz geldi", "Müvekkil [KISI_1] geldi", "Ayşe Yılmaz"},
      {"uncased place", "ANKARA'da duruşma", "[YER_1]'da duruşma", "ANKARA"},
  });
}

TEST(NerValues, LongLabelNamesAreTheThreeKinds) {
  TaggingModel model = cased_model();
  model.labels = {"O", "B-PERSON", "I-PERSON", "B-ORGANIZATION", "I-ORGANIZATION", "B-LOCATION", "I-LOCATION"};
  ModelAgent m(model);
  const Answer a = m.api->post("/mask/text", {{"text", "Ayşe Yılmaz, Kuzey Lojistik ile Ankara'da"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, OJson({{"masked_text", "[KISI_1], [KURUM_1] ile [YER_1]'da"}, {"masked_count", 3}, {"ner", "ready"}}));
}

// A model refused at load: masking goes on with the patterns alone and says so, and the
// status gives the reason as final (no retry by itself).
void expect_refused(const TaggingModel& model, const char* reason) {
  ModelAgent m(model);
  const Answer a = m.api->post("/mask/text", {{"text", "Ayşe Yılmaz 12345678901"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, OJson({{"masked_text", "Ayşe Yılmaz [TCKN_1]"}, {"masked_count", 1}, {"ner", "failed"}}));
  const OJson s = m.api->get("/ner/status").body;
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["detail"], std::string(reason) + msg::kNerFailedFinalSuffix);
  EXPECT_EQ(s["next_try_in"], nullptr);
}

TEST(NerValues, ModelsThatCannotServeAreRefusedWithTheirReason) {
  {
    SCOPED_TRACE("no person label");
    TaggingModel model;
    model.labels = {"O", "B-ORG", "I-ORG", "B-LOC", "I-LOC"};
    model.words = {{"Kuzey", 1}, {"Ankara", 3}};
    expect_refused(model, msg::kNerMissingKinds);
  }
  {
    SCOPED_TRACE("every label as likely: only O");
    TaggingModel model = cased_model();
    model.equal_logits = true;
    expect_refused(model, msg::kNerFindsNothing);
  }
  {
    SCOPED_TRACE("NaN on the built-in texts");
    TaggingModel model = cased_model();
    model.nan_word = "Ankara";  // the built-in texts hold it
    model.words.pop_back();
    expect_refused(model, msg::kNerNotFinite);
  }
}

TEST(NerValues, BrokenWindowFailsTheRequestInsteadOfFindingNoNames) {
  TaggingModel model = cased_model();
  model.nan_word = "Bozuk";  // in no built-in text: the model loads
  const std::string text = "Ayşe Yılmaz Bozuk 12345678901";
  {
    ModelAgent m(model);
    const Answer a = m.api->post("/mask/text", {{"text", text}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, OJson({{"masked_text", "Ayşe Yılmaz Bozuk [TCKN_1]"}, {"masked_count", 1}, {"ner", "failed"}}));
    EXPECT_EQ(m.api->get("/ner/status").body["state"], "ready");  // the model serves other texts
    EXPECT_EQ(m.api->post("/mask/text", {{"text", "Ayşe Yılmaz"}}).body["ner"], "ready");
  }
  for (const char* precision : {"fp32", "bf16", "int8"}) {
    SCOPED_TRACE(precision);
    ModelAgent m(model, {{"ORV_NER_REQUIRED", "1"}, {"ORV_NER_PRECISION", precision}});
    const Answer a = m.api->post("/mask/text", {{"text", text}});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["detail"], msg::kNerRunFailed);
    EXPECT_EQ(m.api->post("/unmask/tokens", {{"tokens", {"[TCKN_1]"}}}).body["map"], OJson::object());
    EXPECT_EQ(m.api->post("/mask/text", {{"text", "Ayşe Yılmaz"}}).body["masked_text"], "[KISI_1]");
  }
}

}  // namespace
}  // namespace orv::testing
