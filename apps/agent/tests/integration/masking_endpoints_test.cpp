// POST /mask/text, /mask/fields and /unmask/tokens against the real binary (no recognizer).
#include "api_client.h"
#include "support/expectations.h"

#include <future>
#include <set>

namespace orv::testing {
namespace {

// Starts a real agent process and drives it over HTTP: text or fields go in, tokens come back, and
// /unmask/tokens is then asked for the values to prove what was stored. Googletest builds a new
// fixture for each test, so each starts with its own agent and numbering from 1, which the exact
// tokens in the expectations rely on. Within one test the calls share stored mappings, so their
// order decides which number a value gets. The detector tests at the end start their own agents
// instead, because ORV_DETECT has to be in the environment before the process starts.
class MaskingEndpoints : public ::testing::Test {
 protected:
  MaskingEndpoints() : api(agent) { api.setup(); }
  // Declared before `api`, which is built from it: members are initialized in declaration order
  // and destroyed in reverse, so the process outlives its client.
  AgentProcess agent;
  Api api;
};

// An empty object is a valid body on these routes, so the status can come only from the guards.
// Pairing is checked before the lock: an unpaired call still gets 401 on a locked vault, not 423.
TEST_F(MaskingEndpoints, GuardsRefuseWithoutPairingFirstThenWhileLocked) {
  const char* paths[] = {"/mask/text", "/mask/fields", "/unmask/tokens"};
  for (const char* p : paths) {
    EXPECT_EQ(api.post(p, OJson::object(), false).status, 401) << p;
  }
  api.post("/lock");
  for (const char* p : paths) {
    const Answer a = api.post(p, OJson::object(), false);
    EXPECT_EQ(a.status, 401) << p;
    EXPECT_EQ(a.body["detail"], msg::kPairingRequired);
    // Without the `false` argument the call carries the pairing, passes the first guard and so
    // reaches the lock check.
    const Answer b = api.post(p);
    EXPECT_EQ(b.status, 423) << p;
    EXPECT_EQ(b.body["detail"], msg::kVaultLocked);
  }
}

TEST_F(MaskingEndpoints, MaskTextAnswersStableTokens) {
  const Answer empty = api.post("/mask/text");
  // Nothing to search: the recognizer is not asked, and not reported as failed.
  EXPECT_EQ(empty.body, OJson({{"masked_text", ""}, {"masked_count", 0}, {"ner", "ready"}}));
  const OJson req = {{"text", "TC: 12345678901."}};
  const Answer a = api.post("/mask/text", req);
  EXPECT_EQ(a.status, 200);
  // The harness's agent has no model (offline, empty cache): names were not searched.
  EXPECT_EQ(a.body, OJson({{"masked_text", "TC: [TCKN_1]."}, {"masked_count", 1}, {"ner", "failed"}}));
  // A value already mapped keeps its token: the repeat answers [TCKN_1] again, not [TCKN_2].
  EXPECT_EQ(api.post("/mask/text", req).body, a.body);
  // The mapping lives in scope "clients"; another scope numbers its own.
  const std::string two =
      api.post("/mask/text", {{"text", "98765432109 12345678901"}, {"scope", ""}}).body["masked_text"];
  // Which of two values in one text is numbered first is left open, so both orders are accepted
  // and the expected map below depends on the one seen.
  EXPECT_TRUE(two == "[TCKN_1] [TCKN_2]" || two == "[TCKN_2] [TCKN_1]") << two;
  // Without a scope a token resolves only where its scopes agree on the value.
  const Answer resolved = api.post("/unmask/tokens", {{"tokens", {"[TCKN_1]", "[TCKN_2]"}}});
  if (two == "[TCKN_2] [TCKN_1]") {  // 12345678901 is [TCKN_1] in both scopes
    EXPECT_EQ(resolved.body["map"], OJson({{"[TCKN_1]", "12345678901"}, {"[TCKN_2]", "98765432109"}}));
  } else {
    // Here [TCKN_1] is 12345678901 in "clients" but 98765432109 in the empty scope, so it stays
    // unresolved. [TCKN_2] exists in the empty scope alone, so nothing contradicts it.
    EXPECT_EQ(resolved.body["map"], OJson({{"[TCKN_2]", "12345678901"}}));
  }
}

TEST_F(MaskingEndpoints, EffectiveUserIsStateUserThenRequestUserThenLocal) {
  // No agent-state user: the request's user, else "local".
  api.post("/mask/text", {{"text", "12345678901"}, {"user_id", "B"}});
  api.post("/mask/text", {{"text", "23456789012"}});
  // An empty user id counts as none: this value becomes the second number of the user "local",
  // after the one from the request above.
  api.post("/mask/text", {{"text", "34567890123"}, {"user_id", ""}});
  // Asks for both tokens each time. One the effective user does not have is simply absent from the
  // map, so the map shows whose mappings were read.
  auto lookup = [&](const OJson& extra) {
    OJson body = extra;
    body["tokens"] = {"[TCKN_1]", "[TCKN_2]"};
    return api.post("/unmask/tokens", body).body["map"];
  };
  EXPECT_EQ(lookup({{"user_id", "B"}}), OJson({{"[TCKN_1]", "12345678901"}}));
  EXPECT_EQ(lookup(OJson::object()), OJson({{"[TCKN_1]", "23456789012"}, {"[TCKN_2]", "34567890123"}}));
  // With an agent-state user A, the request's user B plays no part.
  EXPECT_EQ(api.post("/unlock", {{"password", "parola-1"}, {"user_id", "A"}}, false).status, 200);
  // A has no mappings yet, so numbering starts at 1. Had B been used, the answer would be
  // [TCKN_2], because B already holds 12345678901 as [TCKN_1].
  EXPECT_EQ(api.post("/mask/text", {{"text", "45678901234"}, {"user_id", "B"}}).body["masked_text"], "[TCKN_1]");
  EXPECT_EQ(lookup({{"user_id", "B"}}), OJson({{"[TCKN_1]", "45678901234"}}));
}

TEST_F(MaskingEndpoints, MaskFieldsHandlesTypedFreeAndEmptyValues) {
  // A typed value becomes one token whole, even with a space in it ("x y"); an untyped one is
  // searched for patterns. The untyped number `sayi` is searched as its digits and shares [TCKN_1]
  // with the text in `not`, since the value is the same.
  const OJson req = {{"fields",
                      {{"ad", {{"value", "Ayşe Yılmaz"}, {"type", "KISI"}}},
                       {"not", {{"value", "kimlik no 12345678901"}}},
                       {"sayi", {{"value", 12345678901LL}}},
                       {"uzun", {{"value", "__BIG__"}, {"type", "NUM"}}},
                       {"iki_kelime", {{"value", "x y"}, {"type", "AD_SOYAD"}}},
                       {"bos_null", {{"value", nullptr}}},
                       {"bos_false", {{"value", false}}},
                       {"bos_0", {{"value", 0}}},
                       {"bos_text", {{"value", ""}}},
                       {"bos_list", {{"value", OJson::array()}}},
                       {"bos_obj", {{"value", OJson::object()}}},
                       {"spec_null", nullptr}}}};
  // A 30-digit integer must reach the agent as written, not through a double.
  std::string raw = req.dump();
  // The nine characters replaced include the two quotes, so the digits land in the body as a bare
  // JSON number. Sent with post_raw, because parsing the text again would lose digits.
  raw.replace(raw.find("\"__BIG__\""), 9, "123456789012345678901234567890");
  const Answer a = api.post_raw("/mask/fields", raw, "application/json");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // Empty values come back in their own JSON type and get no token. A null entry differs from a
  // null value: with no value to return, `spec_null` gives an empty string.
  const OJson expected = {{"ad", "[KISI_1]"},
                          {"not", "kimlik no [TCKN_1]"},
                          {"sayi", "[TCKN_1]"},
                          {"uzun", "[NUM_1]"},
                          {"iki_kelime", "[AD_SOYAD_1]"},
                          {"bos_null", nullptr},
                          {"bos_false", false},
                          {"bos_0", 0},
                          {"bos_text", ""},
                          {"bos_list", OJson::array()},
                          {"bos_obj", OJson::object()},
                          {"spec_null", ""}};
  EXPECT_EQ(a.body, OJson({{"fields", expected}, {"ner", "failed"}}));
  const Answer r = api.post("/unmask/tokens", {{"tokens", {"[AD_SOYAD_1]", "[NUM_1]", "[KISI_1]"}}});
  EXPECT_EQ(r.body["map"], OJson({{"[AD_SOYAD_1]", "x y"},
                                  {"[NUM_1]", "123456789012345678901234567890"},
                                  {"[KISI_1]", "Ayşe Yılmaz"}}));
  // Absent and null `fields` both mean no fields. The recognizer's state is still reported as
  // "failed" here, while /mask/text with nothing to search says "ready".
  EXPECT_EQ(api.post("/mask/fields").body, OJson({{"fields", OJson::object()}, {"ner", "failed"}}));
  EXPECT_EQ(api.post("/mask/fields", {{"fields", nullptr}}).body, OJson({{"fields", OJson::object()}, {"ner", "failed"}}));
}

// The answer's bytes against a reference built from the request as nlohmann's own parser
// reads it (its DOM: a repeated name keeps its first place and takes its last value) and
// written by its own dump: each untyped value as /mask/text masks it alone, each typed
// one a token that /unmask/tokens reads back as the value.
TEST_F(MaskingEndpoints, MaskFieldsAnswerIsTheDomsBytes) {
  const std::string bodies[] = {
      R"({"fields": {"a": {"value": "TC 12345678901, e-posta ali@ornek.com"}, "b": {"value": "düz metin"}}})",
      R"({"fields": {"ş\u00fc \"k\"": {"value": "sat\u0131r\n\tiki \\ 12345678901 \ud83d\ude00"}, "e": {}}})",
      R"({"fields": {"n": {"value": 12345678901}, "f": {"value": 1.5}, "z": {"value": 0}, "zf": {"value": -0.0},)"
      R"( "e1": {"value": ""}, "e2": {"value": null}, "e3": {"value": false}, "e4": {"value": []},)"
      R"( "e5": {"value": { }}, "e6": null, "e7": 0, "e8": [], "e9": ""}})",
      R"({"fields": {"t": {"value": "Ali Veli", "type": "KISI"}, "u": {"value": "TR330006100519786457841326",)"
      R"( "type": null, "scope": "dosya"}, "v": {"value": " 12345678901 ", "type": ""}}})",
      R"({"fields": {"d": {"value": "ilk 11111111111"}, "x": {"value": "x"}, "d": {"value": "son 12345678901"}},)"
      R"( "user_id": null, "fields": {"y": {"value": "98765432109"}, "y": {"value": "12345678901", "value": "tek"}}})",
      "\xEF\xBB\xBF" R"( { "other": [1, {"a": [true]}, -2.5e3], "fields" : { "k" : { "value" : "a@b.co" , "x": 1 } } } )",
  };
  // A plain client sends these bodies byte for byte; passing them through OJson would drop the
  // repeated names, the escapes and the byte order mark under test.
  httplib::Client raw = agent.client();
  for (const std::string& body : bodies) {
    const auto r = raw.Post("/mask/fields", {{"X-ORV-Pair", api.token()}}, body, "application/json");
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->status, 200) << body << "\n" << r->body;
    const OJson answer = OJson::parse(r->body);
    // The agent receives the three-byte order mark; only the reference parse has it cut off.
    const OJson request = OJson::parse(body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body);
    OJson expected = OJson::object();
    // In the body with two `fields` members the last one counts, and within it the last `y` and
    // its last `value`, so the whole expected answer is {"y": "tek"}.
    for (const auto& [key, entry] : request["fields"].items()) {
      // An entry that is not an object (null, 0, [] or "") is read as one without members, so its
      // value becomes the empty string.
      const OJson e = entry.is_object() ? entry : OJson::object();
      const OJson v = e.contains("value") ? e["value"] : OJson("");
      // Numbers compare by value, so -0.0 is empty like 0 and is copied as it was written, while
      // 1.5 is masked as text. This is tested before the type, so an empty value gets no token.
      const bool falsy = v.is_null() || v == false || v == 0 || v == "" || (v.is_structured() && v.empty());
      const std::string scope = e.value("scope", "clients");
      // A null or empty type is the same as none: `u` and `v` are searched for patterns.
      const std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
      if (falsy) {
        expected[key] = v;
      } else if (!type.empty()) {
        // The token's number is not predicted but taken from the answer, then checked by its
        // prefix and by unmasking it in the entry's own scope.
        const std::string token = answer["fields"][key];
        EXPECT_TRUE(token.starts_with("[" + type + "_")) << token;
        const Answer back = api.post("/unmask/tokens", {{"tokens", {token}}, {"scope", scope}});
        EXPECT_EQ(back.body["map"][token], v.get<std::string>());
        expected[key] = token;
      } else {
        // An untyped number is masked as its JSON text, so 1.5 is expected back as the string
        // "1.5".
        const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        // Asked after the answer under test, so it finds the mappings that answer made and repeats
        // their tokens instead of numbering new ones.
        expected[key] = api.post("/mask/text", {{"text", text}, {"scope", scope}}).body["masked_text"];
      }
    }
    // Compares the raw text, not parsed values, so member order, escaping and spacing count too.
    EXPECT_EQ(r->body, OJson({{"fields", expected}, {"ner", "failed"}}).dump()) << body;
  }
}

// Of two faults, the one the DOM's readers met first: a malformed body, then the user id,
// then `fields`, then the fields in order (each entry: its shape, scope, type, value).
TEST_F(MaskingEndpoints, MaskFieldsFaultsInTheirOrder) {
  struct Case {
    // A std::string and not a C string, because the last body has a NUL byte inside it and its
    // length must reach the client whole.
    std::string body;
    int status;
    // Null where the request succeeds and there is no detail to compare.
    const char* detail;
  };
  // Position in the text does not decide. The first body has a wrong user id early on, but its
  // trailing comma makes the whole body malformed, which wins. In the fifth, the user id is
  // reported although the bad type stands before it. Values replaced by a repeated name are not
  // checked: `a` as [1] and then "x" passes, leaving `b` at fault.
  const Case cases[] = {
      {R"({"user_id": 5, "fields": {"a": {"value": "x"}, })", 400, msg::kBadBody},
      {R"({"fields": {"a": {"value": 1e400}}, "user_id": 5})", 400, msg::kBadBody},
      {R"({"fields": {"a": {"value": "\ud800"}}})", 400, msg::kBadBody},
      {R"([{"fields": {}}])", 400, msg::kBadBody},
      {R"({"fields": {"a": {"type": "kişi"}}, "user_id": []})", 400, msg::kWrongMemberType},
      {R"({"fields": "x", "user_id": "u"})", 400, msg::kWrongMemberType},
      {R"({"fields": {"a": {"type": "kişi"}, "b": {"value": true}}})", 400, msg::kBadFieldType},
      {R"({"fields": {"a": {"value": true, "type": "kişi"}}})", 400, msg::kBadFieldType},
      {R"({"fields": {"a": {"type": "kişi", "scope": null}}})", 400, msg::kWrongMemberType},
      {R"({"fields": {"a": {"value": [1]}, "b": {"type": "kişi"}}})", 400, msg::kWrongMemberType},
      {R"({"fields": {"a": {"value": [1]}, "a": {"value": "x"}, "b": {"type": 1}}})", 400, msg::kWrongMemberType},
      {R"({"fields": {"a": "x", "a": {"type": "kişi"}}})", 400, msg::kBadFieldType},
      {R"({"fields": {"a": true}, "fields": {"b": {"value": "x"}}})", 200, nullptr},
      // The JSON parser reads up to a NUL byte between tokens and nothing after it.
      {std::string(R"({"fields": {"b": {"value": "x"}}})") + std::string("\0\xFF{", 3), 200, nullptr},
  };
  httplib::Client raw = agent.client();
  for (const Case& c : cases) {
    const auto r = raw.Post("/mask/fields", {{"X-ORV-Pair", api.token()}}, c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.detail != nullptr) EXPECT_EQ(OJson::parse(r->body)["detail"], c.detail) << c.body;
  }
  // The body is valid JSON; the content type alone causes the refusal.
  const auto typed = raw.Post("/mask/fields", {{"X-ORV-Pair", api.token()}}, "{}", "text/plain");
  EXPECT_EQ(typed->status, 415);
}

TEST_F(MaskingEndpoints, WrongMemberTypesAreRefusedAndRecordNothing) {
  // In the second body `a` is valid and stands before the faulty `b`, so it shows whether a
  // refused request leaves tokens behind. The TUR type is used by no accepted request here, which
  // makes [TUR_1] proof either way.
  const OJson bad[] = {
      {{"fields", {1, 2}}},
      {{"fields", {{"a", {{"value", "12345678901"}, {"type", "TUR"}}}, {"b", {{"value", true}}}}}},
      {{"fields", {{"a", {{"value", {1}}}}}}},
      {{"fields", {{"a", "text"}}}},
      {{"fields", {{"a", {{"value", "v"}, {"scope", 3}}}}}},
  };
  for (const auto& b : bad) {
    const Answer a = api.post("/mask/fields", b);
    EXPECT_EQ(a.status, 400) << b.dump();
    EXPECT_TRUE(a.body.contains("detail"));
  }
  EXPECT_EQ(api.post("/mask/text", {{"text", 5}}).status, 400);
  // A null scope is an error here, whereas /unmask/tokens reads null as no scope given.
  EXPECT_EQ(api.post("/mask/text", {{"text", "x"}, {"scope", nullptr}}).status, 400);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", "[TUR_1]"}}).status, 400);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {1}}}).status, 400);
  // The field before the refused one made no token.
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TUR_1]"}}}).body["missing"], OJson({"[TUR_1]"}));
}

TEST_F(MaskingEndpoints, UnmaskTokensListsFoundOnceAndMissingWithRepeats) {
  api.post("/mask/text", {{"text", "12345678901"}, {"scope", "other"}});
  // The same [TCKN_1] under another user. It must not count as a conflict below, where the user is
  // "local".
  api.post("/mask/text", {{"text", "98765432109"}, {"user_id", "someone"}});
  // With no scope named, the token is found in "other". Matching is exact, so the form without
  // brackets and the lower-case one are missing, and missing tokens keep the request's order and
  // repeats.
  const Answer a = api.post(
      "/unmask/tokens", {{"tokens", {"[TCKN_1]", "[X_9]", "[X_9]", "[TCKN_1]", "TCKN_1", "[tckn_1]"}}});
  EXPECT_EQ(a.body, OJson({{"map", {{"[TCKN_1]", "12345678901"}}},
                           {"missing", {"[X_9]", "[X_9]", "TCKN_1", "[tckn_1]"}}}));
  EXPECT_EQ(api.post("/unmask/tokens").body, OJson({{"map", OJson::object()}, {"missing", OJson::array()}}));
}

TEST_F(MaskingEndpoints, UnmaskTokensNeverGuessesBetweenScopes) {
  // [TCKN_1] is one client's number in "a" and another's in "b".
  api.post("/mask/text", {{"text", "12345678901"}, {"scope", "a"}});
  api.post("/mask/text", {{"text", "98765432109"}, {"scope", "b"}});
  api.post("/mask/text", {{"text", "ali@ornek.com"}, {"scope", "a"}});
  api.post("/mask/text", {{"text", "ali@ornek.com"}, {"scope", "b"}});
  const OJson tokens = {"[TCKN_1]", "[EPOSTA_1]"};
  // [EPOSTA_1] stands for the same address in both scopes and resolves; [TCKN_1] has two values
  // and is reported missing rather than picked.
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", tokens}}).body,
            OJson({{"map", {{"[EPOSTA_1]", "ali@ornek.com"}}}, {"missing", {"[TCKN_1]"}}}));
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", tokens}, {"scope", "b"}}).body,
            OJson({{"map", {{"[TCKN_1]", "98765432109"}, {"[EPOSTA_1]", "ali@ornek.com"}}}, {"missing", OJson::array()}}));
  // A named scope is searched alone: "c" holds nothing, and there is no fallback to "a" or "b".
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", tokens}, {"scope", "c"}}).body["missing"], tokens);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", tokens}, {"scope", nullptr}}).body["missing"], OJson({"[TCKN_1]"}));
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", tokens}, {"scope", 1}}).status, 400);
}

TEST_F(MaskingEndpoints, ParallelRequestsGiveOneTokenPerValue) {
  constexpr int kClients = 8;
  constexpr int kValues = 40;
  std::vector<std::future<std::vector<std::string>>> jobs;
  for (int c = 0; c < kClients; ++c) {
    // The async policy forces a thread per client; the default one may defer the work until get()
    // and run the clients one after another. `c` is captured by value because the loop goes on
    // changing it.
    jobs.push_back(std::async(std::launch::async, [&, c] {
      Api mine(agent);
      std::vector<std::string> texts;
      for (int i = 0; i < kValues; ++i) {
        // 7 and 40 share no factor, so each client sends all 40 values once. The c * 3 shift
        // starts them apart: client 0 goes 0, 7, 14 and client 1 goes 3, 10, 17, so a value's
        // first use can be contested.
        const int v = (i * 7 + c * 3) % kValues;  // overlapping orders
        const Answer a = mine.post("/mask/text", {{"text", "no " + std::to_string(10000000000LL + v)}});
        EXPECT_EQ(a.status, 200);
        texts.push_back(std::to_string(v) + "=" + a.body.value("masked_text", ""));
      }
      return texts;
    }));
  }
  std::map<std::string, std::string> token_of;
  for (auto& j : jobs) {
    for (const auto& t : j.get()) {
      const auto eq = t.find('=');
      // emplace keeps the first token seen for a value, so each later answer is compared with that
      // one.
      const auto [it, inserted] = token_of.emplace(t.substr(0, eq), t.substr(eq + 1));
      EXPECT_EQ(it->second, t.substr(eq + 1)) << "value with two tokens";
    }
  }
  std::set<std::string> tokens;
  for (const auto& [v, t] : token_of) tokens.insert(t);
  EXPECT_EQ(token_of.size(), static_cast<size_t>(kValues));
  // Together with the check above this makes the mapping one to one: two values given the same
  // number would leave fewer than 40 distinct tokens.
  EXPECT_EQ(tokens.size(), static_cast<size_t>(kValues));
}

// ORV_DETECT: the wider detectors in /mask/text and in untyped /mask/fields members;
// typed members stay one token of their type.
TEST(MaskingDetectors, HukukWidensTextAndUntypedFields) {
  AgentProcess::Options opts;
  // The spaces around the name are deliberate: they must not keep it from being recognized.
  opts.env["ORV_DETECT"] = " hukuk ";
  AgentProcess agent(opts);
  Api api(agent);
  api.setup();
  const std::string petition =
      "Müvekkil (TCKN: 10000000146, tel 0532 123 45 67) 2023/456 E. sayılı dosyada; IBAN TR33 0006 1005 1978 "
      "6457 8413 26; sabit hat 0216 555 44 33; vergi no 1234567890; plaka 34 ABC 123";
  const Answer a = api.post("/mask/text", {{"text", petition}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["masked_text"],
            "Müvekkil (TCKN: [TCKN_1], tel [TEL_1]) [DOSYA_1] E. sayılı dosyada; IBAN [IBAN_1]; sabit hat [TEL_2]; "
            "vergi no [VKN_1]; plaka [PLAKA_1]");
  // One each of TCKN, DOSYA, IBAN, VKN and PLAKA, and two of TEL: the mobile and the landline
  // number share one sequence.
  EXPECT_EQ(a.body["masked_count"], 7);
  const Answer f = api.post("/mask/fields", {{"fields", {{"a", {{"value", "vergi no 1234567890"}}}, {"b", {{"value", "34 ABC 123"}, {"type", "ARAC"}}}}}});
  ASSERT_EQ(f.status, 200) << f.body.dump();
  // The tax number was already masked in the petition, so the field gets the same token instead of
  // [VKN_2].
  EXPECT_EQ(f.body["fields"]["a"], "vergi no [VKN_1]");
  // The given type wins over the detector that would have called this plate PLAKA.
  EXPECT_EQ(f.body["fields"]["b"], "[ARAC_1]");
  // A type is judged by the detectors that run: a card number (KART row) is refused here.
  const Answer card = api.post("/mask/fields", {{"fields", {{"a", {{"value", "x"}, {"type", "KART_4111111111111111"}}}}}});
  EXPECT_EQ(card.status, 400) << card.body.dump();
  EXPECT_EQ(card.body["detail"], msg::kBadFieldType);
}

TEST(MaskingDetectors, DefaultLeavesTheWiderDataAlone) {
  AgentProcess agent;
  Api api(agent);
  api.setup();
  const Answer a = api.post("/mask/text", {{"text", "vergi no 1234567890; plaka 34 ABC 123; 0216 555 44 33"}});
  EXPECT_EQ(a.body["masked_text"], "vergi no 1234567890; plaka 34 ABC 123; 0216 555 44 33");
  // The type refused with the wider detectors is accepted here, and its digits become part of the
  // token's name.
  const Answer card = api.post("/mask/fields", {{"fields", {{"a", {{"value", "x"}, {"type", "KART_4111111111111111"}}}}}});
  EXPECT_EQ(card.status, 200) << card.body.dump();
  EXPECT_EQ(card.body["fields"]["a"], "[KART_4111111111111111_1]");
}

TEST(MaskingDetectors, UnknownNameEndsTheStart) {
  AgentProcess::Options opts;
  opts.env["ORV_DETECT"] = "VKN, vergino";
  // This agent is expected to exit during its start, so there is no readiness to wait for.
  opts.wait_ready = false;
  AgentProcess agent(opts);
  // The wait is bounded: an agent that kept running would yield no status and fail the assertion
  // instead of hanging the test.
  const auto status = agent.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  const std::string err = agent.stderr_text();
  EXPECT_NE(err.find(msg::kUnknownDetector), std::string::npos) << err;
  // The name is quoted without the space that follows the comma, so list items are trimmed as
  // well.
  EXPECT_NE(err.find("\"vergino\""), std::string::npos) << err;
  EXPECT_NE(err.find("hukuk"), std::string::npos) << err;
  // Exactly one newline: the error is a single line and nothing else is written to stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace orv::testing
