// POST /setup, /unlock, /lock, /change-password against the real binary.
#include "api_client.h"
#include "support/expectations.h"
#include "support/raw_db.h"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace orv::testing {
namespace {

// Reads one vault_meta value straight from the agent's database file, opened read-only beside the
// running agent. A missing key comes back as "<absent>", which is neither valid JSON nor 34
// characters long, so the checks on slots and fingerprint fail on a missing row.
std::string stored_meta(const AgentProcess& agent, const std::string& key) {
  RawDb db(agent.data_dir() / "yerel-kasa.db", RawDb::Mode::kReadOnly);
  const auto rows = db.rows("SELECT v FROM vault_meta WHERE k = ?1", {key});
  return rows.empty() ? "<absent>" : rows.front();
}

TEST(Setup, PasswordLengthIsCountedInCodePoints) {
  // The limit lies between three and four code points. Counting bytes would let the three emoji
  // pass (3 x 4 = 12), and so would counting UTF-16 units (3 x 2 = 6).
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {"abcd", true},
      {"abc", false},
      {"çşğü", true},                                  // eight bytes, four characters
      {"\U0001F600\U0001F601\U0001F602", false},       // twelve bytes, three characters
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh agent for each case, because one accepted setup would turn the following ones into
    // 409.
    AgentProcess agent;
    Api api(agent);
    // The last argument, false, sends the request without pairing; /setup has to work that way.
    const Answer a = api.post("/setup", {{"password", c.password}}, false);
    if (c.accepted) {
      EXPECT_EQ(a.status, 200) << c.password;
      const std::string code = a.body["recovery_code"];
      // Four groups of four joined by hyphens, from digits and capitals without I, L, O and U.
      // regex_match has to cover the whole string, so anything before or after the code fails.
      EXPECT_TRUE(std::regex_match(code, std::regex("([0-9A-HJKMNP-TV-Z]{4}-){3}[0-9A-HJKMNP-TV-Z]{4}")))
          << code;
      EXPECT_EQ(member_names(a.body), (std::vector<std::string>{"ok", "recovery_code"}));
    } else {
      expect_refusal(a, 400, msg::kPasswordTooShort);
      EXPECT_EQ(api.health()["configured"], false);
    }
  }
}

TEST(Setup, StoresSlotsAndFingerprintAndUnlocksOnce) {
  AgentProcess agent;
  Api api(agent);
  api.setup("parola-1");
  const auto h = api.health();
  EXPECT_EQ(h["configured"], true);
  EXPECT_EQ(h["unlocked"], true);
  const OJson slots = OJson::parse(stored_meta(agent, "slots"));
  ASSERT_TRUE(slots.is_object());
  // Checks the order of the members as well as their names: password first, then recovery.
  EXPECT_EQ(slots.begin().key(), "password");
  EXPECT_EQ(std::next(slots.begin()).key(), "recovery");
  EXPECT_EQ(stored_meta(agent, "fingerprint").size(), 34u);
  // Configured: 409 before any look at the body, even a malformed one.
  expect_refusal(api.post("/setup", {{"password", ""}}, false), 409, msg::kAlreadyConfigured);
  expect_refusal(api.post_raw("/setup", "not json", "text/plain", false), 409, msg::kAlreadyConfigured);
  // This password would be long enough on a fresh agent, so the refusal comes from the agent being
  // configured already.
  expect_refusal(api.post("/setup", {{"password", "yeni-parola"}}, false), 409, msg::kAlreadyConfigured);
}

// Before setup an unlock answers 404; afterwards a wrong secret answers 401, whichever kind of
// secret was sent.
TEST(Unlock, ChoosesTheRecoveryPathOrThePasswordPathNeverBoth) {
  AgentProcess agent;
  Api api(agent);
  expect_refusal(api.post("/unlock", {{"password", "x"}}, false), 404, msg::kNotConfigured);
  const std::string code = api.setup("parola-1");
  std::string typed;  // lower case, no hyphens
  for (char c : code) {
    // The cast keeps std::tolower defined, since a negative char is not a valid argument for it.
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // A non-empty recovery code decides alone: the right one opens despite a wrong password, and a
  // wrong one fails despite the right password. An empty or null code counts as not given, so the
  // password decides. Passwords are compared untrimmed, as the trailing space in the third case
  // shows.
  struct Case {
    OJson body;
    bool opens;
  } cases[] = {
      {{{"password", "parola-1"}}, true},
      {{{"password", "parola-2"}}, false},
      {{{"password", "parola-1 "}}, false},
      {{{"recovery_code", typed}}, true},
      {{{"recovery_code", code}, {"password", "wrong"}}, true},
      {{{"recovery_code", "0000-0000-0000-0000"}, {"password", "parola-1"}}, false},
      {{{"recovery_code", ""}, {"password", "parola-1"}}, true},
      {{{"recovery_code", nullptr}, {"password", "parola-1"}}, true},
      {OJson::object(), false},
  };
  for (const auto& c : cases) {
    // Each case has to start locked. A failed unlock leaves an open vault open, so without this
    // the check for a locked vault after a refusal would fail following a case that opened it.
    api.post("/lock");
    const Answer a = api.post("/unlock", c.body, false);
    if (c.opens) {
      EXPECT_EQ(a.status, 200) << c.body.dump();
      EXPECT_EQ(api.health()["unlocked"], true);
    } else {
      expect_refusal(a, 401, msg::kWrongSecret);
      EXPECT_EQ(api.health()["unlocked"], false) << c.body.dump();
    }
  }
}

TEST(Unlock, ReplacesKeyAndUserAndAFailureChangesNothing) {
  AgentProcess agent;
  Api api(agent);
  api.setup("parola-1", {{"user_id", "A"}});
  // Tokens are made for the agent-state user while it is set.
  api.post("/mask/fields", {{"fields", {{"f", {{"value", "x"}, {"type", "TUR"}}}}}});
  // The request names B but the token belongs to A, so one entry in the map shows that the user
  // given at setup overrides the request's.
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TUR_1]"}}, {"user_id", "B"}}).body["map"].size(), 1u);
  // A failed unlock keeps the vault unlocked with the same user.
  EXPECT_EQ(api.post("/unlock", {{"password", "bad"}}, false).status, 401);
  EXPECT_EQ(api.health()["unlocked"], true);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TUR_1]"}}, {"user_id", "B"}}).body["map"].size(), 1u);
  // An unlock without user_id leaves no agent-state user: the request's user counts.
  EXPECT_EQ(api.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
  // With no agent-state user left, the same request is now looked up for B, who has no such token;
  // the next line finds it again for A.
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TUR_1]"}}, {"user_id", "B"}}).body["map"].size(), 0u);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TUR_1]"}}, {"user_id", "A"}}).body["map"].size(), 1u);
}

TEST(Lock, NeedsPairingAndAlwaysAnswersOk) {
  AgentProcess agent;
  Api api(agent);
  EXPECT_EQ(api.post("/lock").status, 200);  // never set up
  EXPECT_EQ(api.health()["configured"], false);
  api.setup();
  // The refused lock must also have no effect, which the health check after it confirms.
  expect_refusal(api.post("/lock", OJson::object(), false), 401, msg::kPairingRequired);
  EXPECT_EQ(api.health()["unlocked"], true);
  EXPECT_EQ(api.post("/lock").body, OJson({{"ok", true}}));
  // Locking a locked vault gives the same answer as the first lock.
  EXPECT_EQ(api.post("/lock").body, OJson({{"ok", true}}));
  const auto h = api.health();
  EXPECT_EQ(h["unlocked"], false);
  EXPECT_EQ(h["configured"], true);
}

TEST(ChangePassword, TestsTheCurrentSecretFirstAndRewritesOnlyThePasswordSlot) {
  AgentProcess agent;
  Api api(agent);
  // Without a setup this is a wrong current secret, not the 404 that /unlock gives. The new
  // password has four characters, so its length is not the cause.
  expect_refusal(api.post("/change-password", {{"current_password", "x"}, {"new_password", "abcd"}}), 401,
                 msg::kWrongCurrentSecret);
  const std::string code = api.setup("parola-1");
  const std::string fingerprint = stored_meta(agent, "fingerprint");
  const std::string slots_before = stored_meta(agent, "slots");

  expect_refusal(api.post("/change-password", {{"current_password", "parola-1"}, {"new_password", "abcd"}}, false),
                 401, msg::kPairingRequired);
  // Both values are bad here and the answer names the current secret, which shows that it is
  // tested before the new password's length.
  expect_refusal(api.post("/change-password", {{"current_password", "wrong"}, {"new_password", "ab"}}), 401,
                 msg::kWrongCurrentSecret);
  expect_refusal(api.post("/change-password", {{"current_password", "parola-1"}, {"new_password", "abc"}}), 400,
                 msg::kNewPasswordTooShort);
  // Compared as stored text, so none of the three refusals above may have rewritten the slots.
  EXPECT_EQ(stored_meta(agent, "slots"), slots_before);

  // With the recovery code while locked: succeeds and stays locked.
  api.post("/lock");
  EXPECT_EQ(api.post("/change-password", {{"recovery_code", code}, {"new_password", "parola-2"}}).status, 200);
  EXPECT_EQ(api.health()["unlocked"], false);
  // Parsed so that each slot can be compared by itself: the password slot has to differ, while the
  // recovery slot and the fingerprint stay as they were.
  const OJson before = OJson::parse(slots_before);
  const OJson after = OJson::parse(stored_meta(agent, "slots"));
  EXPECT_EQ(after.begin().key(), "password");
  EXPECT_NE(after["password"], before["password"]);
  EXPECT_EQ(after["recovery"], before["recovery"]);
  EXPECT_EQ(stored_meta(agent, "fingerprint"), fingerprint);

  EXPECT_EQ(api.post("/unlock", {{"password", "parola-1"}}, false).status, 401);
  EXPECT_EQ(api.post("/unlock", {{"password", "parola-2"}}, false).status, 200);
  // The untouched recovery slot still opens the vault with the code from setup, even after that
  // code was used to change the password.
  EXPECT_EQ(api.post("/unlock", {{"recovery_code", code}}, false).status, 200);
  // Unlocked: a change leaves it unlocked.
  EXPECT_EQ(api.post("/change-password", {{"current_password", "parola-2"}, {"new_password", "parola-3"}}).status,
            200);
  EXPECT_EQ(api.health()["unlocked"], true);
}

TEST(Bodies, AreReadOnlyAsJsonObjectsOfTheRightTypes) {
  AgentProcess agent;
  Api api(agent);
  // Cross-site "simple" bodies are refused before anything is read.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "text/plain; charset=utf-8"}) {
    // The body would be a valid setup, so the 415 can come from the content type alone.
    const Answer a = api.post_raw("/setup", R"({"password": "parola-1"})", type, false);
    EXPECT_EQ(a.status, 415) << type;
    EXPECT_TRUE(a.body.contains("detail"));
  }
  // The server reads multipart bodies itself; a refusal either way.
  const int multipart = api.post_raw("/setup", R"({"password": "parola-1"})", "multipart/form-data; boundary=x", false).status;
  EXPECT_TRUE(multipart == 400 || multipart == 415) << multipart;
  EXPECT_EQ(api.health()["configured"], false);
  // A 400 instead of 415 shows that the type was accepted despite its capitals and charset
  // parameter, and that the one-character password was what failed.
  EXPECT_EQ(api.post_raw("/setup", R"({"password": "x"})", "Application/JSON; charset=utf-8", false).status, 400);
  // In the last case the password is long enough, so the numeric user_id alone causes the refusal.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"", 400}, {"[]", 400}, {"\"text\"", 400}, {"{", 400}, {"{\"password\": 1234}", 400},
      {"{\"password\": null}", 400}, {"{\"password\": \"abcd\", \"user_id\": 5}", 400},
  };
  for (const auto& c : cases) {
    const Answer a = api.post_raw("/setup", c.body, "application/json", false);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(a.body.contains("detail")) << c.body;
  }
  // Still unconfigured after all the cases, so no refused body left a partial setup behind.
  EXPECT_EQ(api.health()["configured"], false);
}

TEST(Concurrency, TwoSetupsStoreOneSlotSetAndLockAfterUnlockWins) {
  AgentProcess agent;
  Api a1(agent);
  Api a2(agent);
  auto f1 = std::async(std::launch::async, [&] { return a1.post("/setup", {{"password", "parola-1"}}, false); });
  auto f2 = std::async(std::launch::async, [&] { return a2.post("/setup", {{"password", "parola-2"}}, false); });
  const Answer r1 = f1.get();
  const Answer r2 = f2.get();
  // Either request may win. The smaller status being 200 and the larger 409 means exactly one
  // succeeded, in whichever order they ran.
  EXPECT_EQ(std::min(r1.status, r2.status), 200);
  EXPECT_EQ(std::max(r1.status, r2.status), 409);
  const std::string winner = r1.status == 200 ? "parola-1" : "parola-2";
  a1.post("/lock");
  // Opening with the winner's password shows that the stored slots belong to the request that was
  // answered with 200.
  EXPECT_EQ(a1.post("/unlock", {{"password", winner}}, false).status, 200);

  // A lock sent while an unlock runs takes effect after it.
  a1.post("/lock");
  auto unlock = std::async(std::launch::async, [&] { return a1.post("/unlock", {{"password", winner}}, false); });
  // Gives the unlock time to reach the agent first. If the lock overtook it, the unlock would
  // finish last and the final check would find the vault open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a2.post("/lock").status, 200);
  EXPECT_EQ(unlock.get().status, 200);
  EXPECT_EQ(a2.health()["unlocked"], false);
}

// A key derivation holds only the lifecycle lock: masking, the guards and /health go on
// while one runs. Made slow on purpose: an import whose password slot asks for ten
// million rounds (allowed; the key was wrapped with fewer, so it does not open).
TEST(Concurrency, MaskingDoesNotWaitForAKeyDerivation) {
  AgentProcess agent;
  Api api(agent);
  api.setup("parola-1");
  OJson blob = api.get("/backup/export").body["blob"];
  // Changes the round count in the exported slot but not the wrapped key, so even the right
  // password derives a key that does not fit and the import ends in 401.
  blob["slots"]["password"]["iters"] = 9999999;
  Api importer(agent);
  // Written by the import's thread and read by this one, hence atomic. It is set once the answer
  // has arrived, so false means the import is still running.
  std::atomic<bool> import_done{false};
  auto import = std::async(std::launch::async, [&] {
    Answer a = importer.post("/backup/import", {{"blob", blob}, {"password", "parola-1"}}, false);
    import_done = true;
    return a;
  });
  // Lets the import reach the agent and begin its derivation before the masking requests start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api.post("/mask/text", {{"text", "TCKN 12345678901"}}).body.value("masked_text", ""), "TCKN [TCKN_1]");
    EXPECT_EQ(api.health()["unlocked"], true);
  }
  // Without this check the loop could pass merely because the import had already finished.
  EXPECT_FALSE(import_done) << "the derivation ended before masking was tried beside it";
  expect_refusal(import.get(), 401, msg::kWrongSecret);
  // The failed import leaves the existing vault unlocked.
  EXPECT_EQ(api.health()["unlocked"], true);
}

}  // namespace
}  // namespace orv::testing
