// GET /backup/export and POST /backup/import, and the round trip a user lives.
#include "api_client.h"
#include "support/expectations.h"
#include "support/raw_db.h"

namespace orv::testing {
namespace {

// Reads the agent's SQLite file directly, read-only, while the agent runs, and flattens both
// tables into one string with a line for each row. Comparing a dump from before a request with one
// from after it shows whether stored values, their timestamps or the vault's metadata changed,
// whatever the HTTP answer said. The row id only sets the order and is not part of the text.
std::string db_dump(const AgentProcess& agent) {
  RawDb db(agent.data_dir() / "yerel-kasa.db", RawDb::Mode::kReadOnly);
  std::string out;
  for (const char* sql : {"SELECT user_id||'|'||scope||'|'||entity_type||'|'||token||'|'||real_value||'|'||created_at "
                          "FROM mappings ORDER BY id",
                          "SELECT k||'='||v FROM vault_meta ORDER BY k"}) {
    for (const std::string& row : db.rows(sql)) out += row + "\n";
  }
  return out;
}

TEST(Export, AnswersTheBlobWithMembersInOrder) {
  AgentProcess agent;
  Api api(agent);
  // Without the pairing header the answer is 401 even before a vault is set up. Further down, the
  // paired request to the locked vault gets 423, so a client can tell the two refusals apart.
  EXPECT_EQ(api.get("/backup/export", false).status, 401);
  api.setup();
  const Answer a = api.get("/backup/export");
  ASSERT_EQ(a.status, 200);
  // The order is visible here only because OJson is nlohmann::ordered_json, which keeps members as
  // they were parsed. Plain nlohmann::json would sort them by name.
  EXPECT_EQ(member_names(a.body["blob"]), (std::vector<std::string>{"v", "slots", "fingerprint", "mappings_ct"}));
  EXPECT_EQ(a.body.begin().key(), "blob");
  EXPECT_EQ(a.body["mapping_count"], 0);
  EXPECT_EQ(a.body["blob"]["v"], 1);
  EXPECT_EQ(a.body["blob"]["mappings_ct"].get<std::string>().size(), 40u);  // seals "[]"
  EXPECT_EQ(a.body["blob"]["fingerprint"].get<std::string>().size(), 32u);
  api.post("/lock");
  EXPECT_EQ(api.get("/backup/export").status, 423);
}

TEST(Backup, RoundTripOfAUser) {
  // Set up, mask, lock, unlock with the recovery code typed loosely, unmask.
  AgentProcess first;
  Api api(first);
  const std::string code = api.setup("eski-parola");
  const std::string text = "Müvekkil 12345678901, IBAN TR330006100519786457841326, e-posta ayse.kaya@örnek.com.tr";
  const Answer masked = api.post("/mask/text", {{"text", text}});
  ASSERT_EQ(masked.status, 200);
  EXPECT_EQ(masked.body["masked_count"], 3);
  api.post("/lock");
  std::string typed;
  // Drops the dashes and lowers the case, as a user might type the code. The cast to unsigned char
  // is needed because std::tolower is undefined for negative char values.
  for (char c : code) {
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  ASSERT_EQ(api.post("/unlock", {{"recovery_code", typed}}, false).status, 200);
  const OJson tokens = {"[TCKN_1]", "[IBAN_1]", "[EPOSTA_1]"};
  const OJson map = api.post("/unmask/tokens", {{"tokens", tokens}}).body["map"];
  // Two ordered_json objects are equal only when their members come in the same order, so this
  // also pins the map to the order of the requested tokens.
  EXPECT_EQ(map, OJson({{"[TCKN_1]", "12345678901"},
                        {"[IBAN_1]", "TR330006100519786457841326"},
                        {"[EPOSTA_1]", "ayse.kaya@örnek.com.tr"}}));

  // A backup made before a password change still opens with the old password.
  const Answer exported = api.get("/backup/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body["mapping_count"], 3);
  api.post("/lock");
  // The vault is still locked here: the recovery code alone authorises the change, and the health
  // check that follows expects the change not to unlock it.
  ASSERT_EQ(api.post("/change-password", {{"recovery_code", code}, {"new_password", "yeni-parola"}}).status, 200);
  EXPECT_EQ(api.health()["unlocked"], false);

  // A second agent with its own temporary data directory and no setup call. The import alone has
  // to configure and unlock it, and is sent without the pairing header.
  AgentProcess second;
  Api api2(second);
  const Answer imported =
      api2.post("/backup/import", {{"blob", exported.body["blob"]}, {"password", "eski-parola"}}, false);
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  EXPECT_EQ(imported.body, OJson({{"ok", true}, {"restored", 3}, {"skipped", 0}, {"clashes", OJson::array()}}));
  const OJson h = api2.health();
  EXPECT_EQ(h["configured"], true);
  EXPECT_EQ(h["unlocked"], true);
  EXPECT_EQ(api2.post("/unmask/tokens", {{"tokens", tokens}}).body["map"], map);
  // Equal bodies mean the imported values were recognised and kept their tokens. Had the import
  // lost them, the numbering could differ from the first agent's.
  EXPECT_EQ(api2.post("/mask/text", {{"text", text}}).body, masked.body);
  // Same slot set and fingerprint as the exporting vault had.
  const Answer again = api2.get("/backup/export");
  EXPECT_EQ(again.body["blob"]["slots"], exported.body["blob"]["slots"]);
  EXPECT_EQ(again.body["blob"]["fingerprint"], exported.body["blob"]["fingerprint"]);
  // Importing again adds nothing and counts the same.
  const std::string before = db_dump(second);
  // The second import opens the blob with the recovery code instead of the password, so both
  // secrets are exercised on the same backup. "restored" is 3 again although the dump stays the
  // same, so it does not count newly added rows.
  EXPECT_EQ(api2.post("/backup/import", {{"blob", exported.body["blob"]}, {"recovery_code", code}}, false).body,
            OJson({{"ok", true}, {"restored", 3}, {"skipped", 0}, {"clashes", OJson::array()}}));
  EXPECT_EQ(db_dump(second), before);
}

TEST(ImportMerge, ClashingRowsAreSkippedAndNewValuesNumberOnAfterTheHighest) {
  // The backup's vault: [TCKN_1] = A, [TCKN_2] = B, [TCKN_3] = C.
  AgentProcess source;
  Api src(source);
  const std::string code = src.setup("parola-1");
  ASSERT_EQ(src.post("/mask/text", {{"text", "10000000146 20000000146 30000000146"}}).body["masked_text"],
            "[TCKN_1] [TCKN_2] [TCKN_3]");
  const OJson blob = src.get("/backup/export").body["blob"];

  // The target already has [TCKN_1] = B: the backup's [TCKN_1] = A and [TCKN_2] = B clash.
  AgentProcess target;
  Api t(target);
  t.setup("baska-parola");
  ASSERT_EQ(t.post("/mask/text", {{"text", "20000000146"}}).body["masked_text"], "[TCKN_1]");
  const Answer imported = t.post("/backup/import", {{"blob", blob}, {"recovery_code", code}}, false);
  // "restored" counts all three rows of the backup, including the skipped ones. [TCKN_1] = A
  // clashes because the target uses that token for B, [TCKN_2] = B because B already has a token
  // there, and only [TCKN_3] = C is added.
  EXPECT_EQ(imported.body, OJson({{"ok", true}, {"restored", 3}, {"skipped", 2}, {"clashes", {"[TCKN_1]", "[TCKN_2]"}}}));

  // Two rows of the type now, but number 3 is taken and 2 is a gap: a new value gets 4, and
  // keeps working after a restart.
  EXPECT_EQ(t.post("/mask/text", {{"text", "40000000146 30000000146"}}).body,
            OJson({{"masked_text", "[TCKN_4] [TCKN_3]"}, {"masked_count", 2}, {"ner", "failed"}}));
  // The directory belongs to target, which removes it on destruction, so target must outlive the
  // agent started on it below.
  const std::filesystem::path data = target.data_dir();
  AgentProcess again(AgentProcess::Options{{{"ORV_AGENT_DATA", data.string()}}});
  Api a(again);
  // This is the recovery code of the source vault, not the one the target's own setup returned:
  // after the import, the backup's secret opens the target.
  ASSERT_EQ(a.post("/unlock", {{"recovery_code", code}}, false).status, 200);
  EXPECT_EQ(a.post("/mask/text", {{"text", "50000000146"}}).body["masked_text"], "[TCKN_5]");
  // Number 2 is still unassigned after two more new values took 4 and 5. Filling the gap would
  // give [TCKN_2] a different meaning here than in texts masked by the source vault.
  EXPECT_EQ(a.post("/unmask/tokens", {{"tokens", {"[TCKN_2]"}}}).body["missing"], OJson({"[TCKN_2]"}));
}

// Gives each test a fresh source agent with one masked value, plus the recovery code and the
// exported blob that the test then alters or imports into a target of its own.
class ImportRules : public ::testing::Test {
 protected:
  ImportRules() : api(source) {
    code = api.setup("parola-1");
    api.post("/mask/text", {{"text", "12345678901"}});
    blob = api.get("/backup/export").body["blob"];
  }
  // Must stay declared before api: members are initialised in declaration order, and Api's
  // constructor already asks the running agent for its pairing token.
  AgentProcess source;
  Api api;
  std::string code;
  OJson blob;
};

TEST_F(ImportRules, RefusalsChangeNothing) {
  AgentProcess target;
  Api t(target);
  t.setup("baska-parola");
  const std::string before = db_dump(target);
  OJson no_ct = blob;
  no_ct.erase("mappings_ct");
  OJson bad_ct = blob;
  // Overwrites the four characters at offsets 30 to 33 and keeps the length, so the refusal cannot
  // come from a missing or shortened member.
  bad_ct["mappings_ct"] = blob["mappings_ct"].get<std::string>().substr(0, 30) + "AAAA" +
                          blob["mappings_ct"].get<std::string>().substr(34);
  OJson no_slots = blob;
  no_slots["slots"] = OJson::object();
  // A null detail marks the rows that expect 500; for these the loop checks for the generic
  // internal error text instead. The row with a wrong code and the right password shows that a
  // given recovery code decides alone, with no fallback to the password.
  struct Case {
    const char* name;
    OJson body;
    int status;
    const char* detail;
  } cases[] = {
      {"no blob", OJson::object(), 400, msg::kInvalidBackup},
      {"empty blob", {{"blob", OJson::object()}, {"password", "parola-1"}}, 400, msg::kInvalidBackup},
      {"empty slots", {{"blob", no_slots}, {"password", "parola-1"}}, 400, msg::kInvalidBackup},
      {"no secret", {{"blob", blob}}, 401, msg::kWrongSecret},
      {"wrong password", {{"blob", blob}, {"password", "parola-2"}}, 401, msg::kWrongSecret},
      {"wrong code, right password", {{"blob", blob}, {"recovery_code", "AAAA"}, {"password", "parola-1"}}, 401,
       msg::kWrongSecret},
      {"password not a text", {{"blob", blob}, {"password", 1234}}, 401, msg::kWrongSecret},
      {"code not a text", {{"blob", blob}, {"recovery_code", {1}}}, 401, msg::kWrongSecret},
      {"no mappings", {{"blob", no_ct}, {"password", "parola-1"}}, 500, nullptr},
      {"tampered mappings", {{"blob", bad_ct}, {"password", "parola-1"}}, 500, nullptr},
      {"blob not an object", {{"blob", "text"}, {"password", "parola-1"}}, 500, nullptr},
  };
  // Locked first, so that the health check after each case can show that a refused import did not
  // unlock the vault.
  t.post("/lock");
  for (const auto& c : cases) {
    const Answer a = t.post("/backup/import", c.body, false);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.detail != nullptr) EXPECT_EQ(a.body.value("detail", ""), c.detail) << c.name;
    if (c.status == 500) EXPECT_EQ(a.body.value("detail", ""), msg::kInternalError) << c.name;
    EXPECT_EQ(db_dump(target), before) << c.name;
    EXPECT_EQ(t.health()["unlocked"], false) << c.name;
  }
}

// The import reads only the secret it uses, and a falsy recovery code counts as absent;
// /unlock reads both members, so a password of another type is malformed there.
TEST_F(ImportRules, SecretIsReadFromTheMemberUsed) {
  AgentProcess target;
  Api t(target);
  const OJson opening[] = {
      {{"blob", blob}, {"recovery_code", code}, {"password", 1234}},
      {{"blob", blob}, {"recovery_code", 0}, {"password", "parola-1"}},
      {{"blob", blob}, {"recovery_code", false}, {"password", "parola-1"}},
      {{"blob", blob}, {"recovery_code", OJson::array()}, {"password", "parola-1"}},
  };
  for (const OJson& body : opening) {
    // Locks again before each body; otherwise "unlocked" could still be true from the previous
    // import. The first round meets a target that was never set up, so the answer to this request
    // is not checked.
    t.post("/lock");
    EXPECT_EQ(t.post("/backup/import", body, false).status, 200) << body.dump();
    EXPECT_EQ(t.health()["unlocked"], true) << body.dump();
  }
  // Uses the source vault, whose recovery code is right, so the 400 can only come from the type of
  // the password.
  api.post("/lock");
  expect_refusal(api.post("/unlock", {{"recovery_code", code}, {"password", 1234}}, false), 400,
                 msg::kWrongMemberType);
  EXPECT_EQ(api.health()["unlocked"], false);
}

TEST_F(ImportRules, UserIdAndFingerprintRules) {
  AgentProcess target;
  Api t(target);
  // A blob without a fingerprint and with another "v" must still import. The missing fingerprint
  // is carried along: the export below answers null for it.
  OJson no_fp = blob;
  no_fp.erase("fingerprint");
  no_fp["v"] = 2;
  ASSERT_EQ(t.post("/backup/import", {{"blob", no_fp}, {"recovery_code", code}, {"user_id", "avukat-2"}}, false)
                .status,
            200);
  // Restored for the named user, and the state's user is that user.
  EXPECT_EQ(t.post("/unmask/tokens", {{"tokens", {"[TCKN_1]"}}}).body["map"],
            OJson({{"[TCKN_1]", "12345678901"}}));
  const Answer e = t.get("/backup/export");
  EXPECT_EQ(e.body["mapping_count"], 1);
  EXPECT_TRUE(e.body["blob"]["fingerprint"].is_null());
  // An empty recovery code and user_id count as absent: the password opens, the rows go to
  // "local", and later requests work on "local".
  ASSERT_EQ(t.post("/backup/import", {{"blob", blob}, {"recovery_code", ""}, {"password", "parola-1"}, {"user_id", ""}},
                   false)
                .status,
            200);
  // Naming the user in the request still reaches the row of the first import, so importing for
  // "local" did not replace the rows of "avukat-2".
  EXPECT_EQ(t.post("/unmask/tokens", {{"tokens", {"[TCKN_1]"}}, {"user_id", "avukat-2"}}).body["map"].size(), 1u);
  // Both users now have a row for the same token, yet the count is 1: an export covers a single
  // user's rows, not the whole table.
  EXPECT_EQ(t.get("/backup/export").body["mapping_count"], 1);
}

}  // namespace
}  // namespace orv::testing
