// The user's own terms through the real binary: the three endpoints, masking with mask
// and keep terms (a recognizer made for the test, support/tagging_model.h, whose labels
// are fixed per word), ORV_KEEP=kamu on a realistic paragraph, restarts and backups.
#include "api_client.h"

#include "support/tagging_model.h"
#include "support/temp_dir.h"
#include "text/messages.h"

#include <string>
#include <vector>

namespace orv::testing {
namespace {

// An unscoped enum over std::size_t, so that a name can stand where a plain label number is
// wanted. O is 0 and ILOC is 6; a name put in between would shift all those after it.
enum : std::size_t { O, BPER, IPER, BORG, IORG, BLOC, ILOC };

// The expected tokens of the tests rest on this word list: a BPER word followed by an IPER word
// comes out as one KISI value, so "Ayşe Kaya" is [KISI_1]. A word added here may change what the
// other texts of the file mask to. "Kartal" is not listed, so the tokens for it come from the
// user's terms alone.
TaggingModel names_model() {
  TaggingModel m;
  m.words = {{"Ayşe", BPER}, {"Kaya", IPER}, {"Mehmet", BPER}, {"Demir", IPER},
             {"İstanbul", BLOC}, {"Ankara", BLOC}, {"Yargıtay", BORG}, {"Kuzey", BORG}, {"Lojistik", IORG}};
  return m;
}

// An agent with the test's recognizer, in a data directory the test may reuse.
struct TermsAgent {
  // The model files are written before the agent starts, because its environment points at them.
  // With an empty `data`, ORV_AGENT_DATA is left as the caller's env has it. `set_up` is false
  // where a vault already exists in `data`, or where an import is to create one.
  explicit TermsAgent(std::map<std::string, std::optional<std::string>> env = {}, bool set_up = true,
                      std::filesystem::path data = {}) {
    names_model().write(folder.path() / "model");
    AgentProcess::Options o;
    o.env = std::move(env);
    // Set after the caller's env was moved in, so the test's model wins over a path given there.
    o.env["NER_MODEL_PATH"] = (folder.path() / "model").string();
    if (!data.empty()) o.env["ORV_AGENT_DATA"] = data.string();
    agent.emplace(o);
    api.emplace(*agent);
    if (set_up) api->setup();
  }
  // Members are destroyed in reverse order: the Api first, then the agent, and the folder with the
  // model last. The two optionals are filled in the constructor's body, as neither can be built
  // before the model is on disk.
  TempDir folder{"orv-terms-it"};
  std::optional<AgentProcess> agent;
  std::optional<Api> api;
};

OJson terms_of(Api& api) { return api.get("/terms").body; }

TEST(TermsEndpoints, AddListAndRemove) {
  TermsAgent t;
  Api& api = *t.api;
  // With nothing stored both lists are present as empty arrays, not left out.
  EXPECT_EQ(terms_of(api), OJson({{"mask", OJson::array()}, {"keep", OJson::array()}}));
  // A bare text gets the type OZEL, an object brings its own. The blanks around " Boğaz Gıda " are
  // cut before it is stored, as the list below shows.
  const Answer added = api.post("/terms", {{"mask", {"Kartal Projesi", {{"term", " Boğaz Gıda "}, {"type", "FIRMA"}}}},
                                           {"keep", {"Yargıtay 9. Hukuk Dairesi"}}});
  ASSERT_EQ(added.status, 200) << added.body.dump();
  // One count for both kinds: two mask terms and one keep term.
  EXPECT_EQ(added.body, OJson({{"ok", true}, {"added", 3}}));
  // The same terms in another case or spacing change nothing.
  EXPECT_EQ(api.post("/terms", {{"mask", {"KARTAL  PROJESİ"}}}).body, OJson({{"ok", true}, {"added", 0}}));
  // The list keeps the order of adding and the first spelling; the later "KARTAL  PROJESİ" did not
  // replace it.
  EXPECT_EQ(terms_of(api), OJson({{"mask", {{{"term", "Kartal Projesi"}, {"type", "OZEL"}},
                                            {{"term", "Boğaz Gıda"}, {"type", "FIRMA"}}}},
                                  {"keep", {"Yargıtay 9. Hukuk Dairesi"}}}));
  // Another user's terms are apart.
  api.post("/terms", {{"keep", {"Danıştay"}}, {"user_id", "B"}});
  EXPECT_EQ(api.get("/terms?user_id=B").body["keep"], OJson({"Danıştay"}));
  // Removal ignores case as adding does, and needs no type. "Yok Böyle" was never stored: it is
  // passed over without an error, so only one is counted.
  EXPECT_EQ(api.post("/terms/remove", {{"mask", {"kartal projesi", {{"term", "Yok Böyle"}}}}}).body,
            OJson({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(terms_of(api)["mask"], OJson({{{"term", "Boğaz Gıda"}, {"type", "FIRMA"}}}));
}

TEST(TermsEndpoints, BadTermsAreRefusedAndStoreNothing) {
  TermsAgent t;
  Api& api = *t.api;
  // Each body with the detail it must get. A term's length or characters, a bad type label and a
  // wrong JSON shape have separate messages, so a case also fails when it is refused for another
  // reason.
  const std::vector<std::pair<OJson, const char*>> refused = {
      {{{"mask", {"x"}}}, msg::kBadTerm},                                // one character
      {{{"keep", {"  a  "}}}, msg::kBadTerm},                            // one once trimmed
      {{{"keep", {std::string(201, 'a')}}}, msg::kBadTerm},
      {{{"mask", {"Kartal\nProjesi"}}}, msg::kBadTerm},                  // a control character
      {{{"mask", {{{"term", "Kartal"}, {"type", "A B"}}}}}, msg::kBadFieldType},
      {{{"mask", {{{"term", "Kartal"}, {"type", "[X]"}}}}}, msg::kBadFieldType},
      {{{"mask", {{{"term", "Kartal"}, {"type", "firma"}}}}}, msg::kBadFieldType},        // small letters
      {{{"mask", {{{"term", "Kartal"}, {"type", "X_10000000146"}}}}}, msg::kBadFieldType},  // a TCKN
      {{{"mask", "Kartal"}}, msg::kWrongMemberType},
      {{{"keep", {{{"term", "Kartal"}}}}}, msg::kWrongMemberType},       // keep terms are texts
      {{{"mask", {42}}}, msg::kWrongMemberType},
  };
  for (const auto& [body, detail] : refused) {
    // A good term beside the bad one is not stored either.
    OJson b = body;
    // Cases that hold only mask terms need the array first; in the others the good term joins the
    // bad one in the same list.
    if (!b.contains("keep")) b["keep"] = OJson::array();
    b["keep"].push_back("Danıştay");
    const Answer a = api.post("/terms", b);
    EXPECT_EQ(a.status, 400) << b.dump();
    EXPECT_EQ(a.body["detail"], detail) << b.dump();
  }
  // Read once after the loop, so a term let through by one of the eleven refusals shows here.
  EXPECT_EQ(terms_of(api), OJson({{"mask", OJson::array()}, {"keep", OJson::array()}}));
  // 200 characters is the longest term; 2 the shortest.
  EXPECT_EQ(api.post("/terms", {{"keep", {std::string(200, 'a'), "ab"}}}).body["added"], 2);
}

TEST(TermsEndpoints, TenThousandOfAKindAndNoMore) {
  TermsAgent t;
  Api& api = *t.api;
  OJson many = OJson::array();
  // The loop includes 10000, which makes 10001 terms, one more than a kind may hold.
  for (int i = 0; i <= 10000; ++i) many.push_back("terim " + std::to_string(i));
  const Answer over = api.post("/terms", {{"keep", many}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["detail"], msg::kTooManyTerms);
  EXPECT_EQ(terms_of(api)["keep"].size(), 0u);
  // Drops "terim 10000" and leaves 10000 terms, so the limit itself is accepted.
  many.erase(many.size() - 1);
  EXPECT_EQ(api.post("/terms", {{"keep", many}}).body["added"], 10000);
  // The keep list is full now. "Kartal" alone would fit, but it shares the request with a term
  // that does not.
  const Answer one_more = api.post("/terms", {{"keep", {"bir fazlası"}}, {"mask", {"Kartal"}}});
  EXPECT_EQ(one_more.status, 400);
  EXPECT_EQ(one_more.body["detail"], msg::kTooManyTerms);
  EXPECT_EQ(terms_of(api)["mask"].size(), 0u);  // the whole request stored nothing
  EXPECT_EQ(api.post("/terms", {{"mask", {"Kartal"}}}).body["added"], 1);  // the other kind has room
}

// A false as last argument sends the request without the pairing. The order of the two guards is
// part of the contract: 401 for want of pairing comes before 423 for the lock.
TEST(TermsEndpoints, GuardsRefuseWithoutPairingThenWhileLocked) {
  TermsAgent t;
  Api& api = *t.api;
  EXPECT_EQ(api.get("/terms", false).status, 401);
  EXPECT_EQ(api.post("/terms", {{"keep", {"Danıştay"}}}, false).status, 401);
  EXPECT_EQ(api.post("/terms/remove", OJson::object(), false).status, 401);
  api.post("/lock");
  // The three requests are all sent while the list is built, before the first answer is checked.
  for (const Answer& a : {api.get("/terms"), api.post("/terms", {{"keep", {"Danıştay"}}}),
                          api.post("/terms/remove", {{"keep", {"Danıştay"}}})}) {
    EXPECT_EQ(a.status, 423);
    EXPECT_EQ(a.body["detail"], msg::kVaultLocked);
  }
  // Locked and unpaired at once: the pairing is what gets reported.
  EXPECT_EQ(api.get("/terms", false).body["detail"], msg::kPairingRequired);
  ASSERT_EQ(api.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
  // After the unlock the list can be read, and the refused posts left nothing in it.
  EXPECT_EQ(terms_of(api)["keep"].size(), 0u);
}

TEST(TermsEndpoints, MaskTermsInEveryFormOneTokenAndUnmaskGivesTheTerm) {
  TermsAgent t;
  Api& api = *t.api;
  api.post("/terms", {{"mask", {"Kartal Projesi"}}});
  // Four forms of the term: capitals with a dotted İ, small letters before an apostrophe, a suffix
  // joined without one, and a line break for the blank. In "AltKartal Projesi" a letter stands
  // right before the term, so it is no match.
  const Answer a = api.post(
      "/mask/text",
      {{"text", "KARTAL PROJESİ ile kartal projesi'nin bütçesi; Kartal Projesinde ve Kartal\nProjesi'nde "
                "çalışanlar; AltKartal Projesi başka."}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Only the term is replaced: suffixes stay behind the token, with or without an apostrophe, and
  // the line break inside the term goes with it.
  EXPECT_EQ(a.body["masked_text"],
            "[OZEL_1] ile [OZEL_1]'nin bütçesi; [OZEL_1]nde ve [OZEL_1]'nde çalışanlar; AltKartal Projesi başka.");
  // Counts values, not places: four replacements of one term are 1.
  EXPECT_EQ(a.body["masked_count"], 1);
  EXPECT_EQ(a.body["ner"], "ready");
  // The text met "KARTAL PROJESİ" first, yet the token gives back the spelling the user stored.
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[OZEL_1]"}}}).body["map"],
            OJson({{"[OZEL_1]", "Kartal Projesi"}}));
  // /mask/fields widens the same way for untyped fields.
  EXPECT_EQ(api.post("/mask/fields", {{"fields", {{"not", {{"value", "kartal projesi'ne"}}}}}}).body["fields"],
            OJson({{"not", "[OZEL_1]'ne"}}));
}

TEST(TermsEndpoints, KeepTermsStopValuesInsideThemOnly) {
  TermsAgent t;
  Api& api = *t.api;
  // Keeping is decided for each occurrence by where it stands, so one text can hold the same value
  // both kept and masked. A check of the value alone would fail this test.
  api.post("/terms", {{"keep", {"Yargıtay", "İstanbul Barosu", "e-posta: ali@ornek.com.tr"}}});
  const Answer a = api.post(
      "/mask/text",
      {{"text", "Yargıtay'a giden Ayşe Kaya İstanbul Barosu avukatıdır; İstanbul'da oturur. "
                "e-posta: ali@ornek.com.tr, yedek ali@ornek.com.tr"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The recognizer's organisation and place stand inside keep terms there: kept; the place
  // outside is masked; the address inside the keep term stays, the same one outside goes.
  EXPECT_EQ(a.body["masked_text"],
            "Yargıtay'a giden [KISI_1] İstanbul Barosu avukatıdır; [YER_1]'da oturur. "
            "e-posta: ali@ornek.com.tr, yedek [EPOSTA_1]");
  // One person, one place and one address.
  EXPECT_EQ(a.body["masked_count"], 3);
  EXPECT_EQ(a.body["ner"], "ready");
}

TEST(TermsEndpoints, PublicBodiesKeptUnderOrvKeepKamu) {
  // Blanks and capitals in the setting do not matter. No keep term is posted, so what stays in the
  // paragraph stays through the setting.
  TermsAgent t(std::map<std::string, std::optional<std::string>>{{"ORV_KEEP", " KAMU "}});
  Api& api = *t.api;
  const std::string paragraph =
      "Davacı Ayşe Kaya (TCKN 12345678901) vekili, İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nin 2023/456 E. "
      "sayılı dosyasında verilen kararın Türk Borçlar Kanunu m. 49 ve HMK m. 341 uyarınca kaldırılmasını, "
      "Yargıtay 9. Hukuk Dairesi ile Ankara Bölge Adliye Mahkemesi 23. Hukuk Dairesi kararlarına dayanarak "
      "istemiştir. Davalı Mehmet Demir'e 0532 123 45 67 numaralı telefondan ve İstanbul'daki adresinden "
      "ulaşılamamış; Ankara Cumhuriyet Başsavcılığı ve İstanbul 12. İcra Dairesi'ne yazı yazılmıştır "
      "(6698 sayılı Kanun, Resmî Gazete).";
  const Answer a = api.post("/mask/text", {{"text", paragraph}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // İstanbul stands here three times: inside a court's name, alone with a suffix, and inside an
  // enforcement office's name. Only the one alone becomes [YER_1].
  EXPECT_EQ(a.body["masked_text"],
            "Davacı [KISI_1] (TCKN [TCKN_1]) vekili, İstanbul Anadolu 5. Asliye Hukuk Mahkemesi'nin 2023/456 E. "
            "sayılı dosyasında verilen kararın Türk Borçlar Kanunu m. 49 ve HMK m. 341 uyarınca kaldırılmasını, "
            "Yargıtay 9. Hukuk Dairesi ile Ankara Bölge Adliye Mahkemesi 23. Hukuk Dairesi kararlarına dayanarak "
            "istemiştir. Davalı [KISI_2]'e [TEL_1] numaralı telefondan ve [YER_1]'daki adresinden "
            "ulaşılamamış; Ankara Cumhuriyet Başsavcılığı ve İstanbul 12. İcra Dairesi'ne yazı yazılmıştır "
            "(6698 sayılı Kanun, Resmî Gazete).");
  EXPECT_EQ(a.body["masked_count"], 5);  // Ankara and Yargıtay stand only inside kept names
  EXPECT_EQ(a.body["ner"], "ready");
}

TEST(TermsEndpoints, AnUnknownOrvKeepEndsTheStart) {
  AgentProcess::Options o;
  o.env["ORV_KEEP"] = "kamu,ozel";
  // This process is meant to end during its start, so there is no readiness to wait for.
  o.wait_ready = false;
  AgentProcess agent(o);
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(20));
  // Must hold before the status is read below; an empty optional has no value to compare.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The message names the unknown entry; the valid "kamu" before it does not save the setting.
  EXPECT_NE(agent.stderr_text().find(std::string(msg::kUnknownKeep) + "'ozel'"), std::string::npos)
      << agent.stderr_text();
}

TEST(TermsEndpoints, TermsSurviveARestartAndAnExportImportIntoAFreshVault) {
  // Declared outside the blocks, so the directory outlives both agents that use it in turn.
  TempDir data{"orv-terms-data"};
  OJson blob;
  {
    TermsAgent first({}, true, data.path());
    first.api->post("/terms", {{"mask", {{{"term", "Kartal Projesi"}, {"type", "PROJE"}}}}, {"keep", {"Yargıtay"}}});
    // The first agent has to be gone before the next one opens the same directory.
    first.agent->stop(std::chrono::seconds(10));
  }
  {
    // No setup this time: the vault is in the directory already and is opened with its password.
    TermsAgent again({}, false, data.path());
    Api& api = *again.api;
    ASSERT_EQ(api.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
    const OJson want = {{"mask", {{{"term", "Kartal Projesi"}, {"type", "PROJE"}}}}, {"keep", {"Yargıtay"}}};
    EXPECT_EQ(terms_of(api), want);
    // The stored type names the token. This is also the only mapping made before the export, the
    // one the import counts below.
    EXPECT_EQ(api.post("/mask/text", {{"text", "kartal projesi"}}).body["masked_text"], "[PROJE_1]");
    const Answer exported = api.get("/backup/export");
    ASSERT_EQ(exported.status, 200);
    blob = exported.body["blob"];
    // The terms are sealed like the mappings: no term in clear in the blob.
    EXPECT_TRUE(blob.contains("terms_ct"));
    EXPECT_EQ(blob.dump().find("Kartal"), std::string::npos);
  }
  // A data directory of its own and no setup: the import brings the vault, and the request goes
  // without pairing.
  TermsAgent fresh({}, false);
  Api& api = *fresh.api;
  const Answer imported = api.post("/backup/import", {{"blob", blob}, {"password", "parola-1"}}, false);
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  // `restored` counts mappings, here the one behind [PROJE_1]; the two terms are not in it.
  EXPECT_EQ(imported.body, OJson({{"ok", true}, {"restored", 1}, {"skipped", 0}, {"clashes", OJson::array()}}));
  EXPECT_EQ(terms_of(api), OJson({{"mask", {{{"term", "Kartal Projesi"}, {"type", "PROJE"}}}}, {"keep", {"Yargıtay"}}}));
  // The imported mapping is used again, so the value keeps its number instead of getting a new
  // one.
  EXPECT_EQ(api.post("/mask/text", {{"text", "Kartal Projesi'nin"}}).body["masked_text"], "[PROJE_1]'nin");
  // A blob whose reader does not know terms_ct restores the mappings all the same: an
  // import merges, and a second one adds nothing.
  blob.erase("terms_ct");
  // The mapping is there already and is still counted as restored.
  EXPECT_EQ(api.post("/backup/import", {{"blob", blob}, {"password", "parola-1"}}, false).body["restored"], 1);
  // Terms from the first import stay when a later blob carries none.
  EXPECT_EQ(terms_of(api)["mask"].size(), 1u);
}

}  // namespace
}  // namespace orv::testing
