// The private-network preflight hook and the CORS layer, against the real binary: what a
// browser would see for each kind of request from allowed and other origins.
#include "api_client.h"
#include "support/expectations.h"
#include "support/raw_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orv::testing {
namespace {

// Both panels go into the allowlist of the suite's shared agent. With two entries a test can see
// that an answer echoes the origin that asked, and not just the first one configured.
constexpr const char* kPanel = "http://127.0.0.1:5173";
constexpr const char* kSecondPanel = "https://panel.example";
constexpr const char* kPnaRequest = "Access-Control-Request-Private-Network";

std::string lower(std::string s) {
  // std::tolower is defined only for EOF and values that fit an unsigned char, so the lambda takes
  // its argument as one; a plain negative char would be undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Names of the answer's headers, lower case, without those that only frame the message.
std::set<std::string> header_names(const httplib::Response& r) {
  // Left out so that callers can compare the whole set exactly. The result is a set, so a header
  // sent twice still shows up once.
  static const std::set<std::string> framing = {"content-length", "keep-alive", "connection"};
  std::set<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (framing.count(lower(name)) == 0) out.insert(lower(name));
  }
  return out;
}

bool has_cors_header(const httplib::Response& r) {
  for (const auto& [name, value] : r.headers) {
    // rfind with position 0 can match only at the start, so this is a prefix test:
    // "Access-Control-Allow-Origin" counts, a name that merely contains the text does not.
    if (lower(name).rfind("access-control-", 0) == 0) return true;
  }
  return false;
}

// Recognizes the CORS layer's approval, as distinct from the hook's. The hook's answer carries
// Access-Control-Allow-Private-Network and no Vary, so it would fail here; a test that calls this
// also proves which layer answered.
void expect_approved(const httplib::Result& r, const std::string& origin, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin) << what;
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true") << what;
  // The answer depends on the Origin header, and Vary tells a cache not to hand one origin's
  // approval to another.
  EXPECT_EQ(r->get_header_value("Vary"), "Origin") << what;
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Private-Network")) << what;
}

// The CORS layer's refusal of a preflight: 403, a Turkish detail, nothing approved.
void expect_refused_preflight(const httplib::Result& r, const std::string& what) {
  // A failed request holds no response, so this returns from the helper before the lines below
  // dereference r.
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 403) << what;
  EXPECT_FALSE(has_cors_header(*r)) << what;
  // A refusal varies by origin too: cached without this, it could be served to an allowed panel.
  EXPECT_EQ(r->get_header_value("Vary"), "Origin") << what;
  EXPECT_EQ(body_json(r)["detail"], msg::kOriginNotAllowed) << what;
}

// Origin together with Access-Control-Request-Method makes an OPTIONS request a preflight for the
// CORS layer. With Origin alone it is routed like any other request, as the OPTIONS /lock case
// with its 405 shows.
httplib::Headers preflight(const std::string& origin, const char* method = "POST") {
  return {{"Origin", origin},
          {"Access-Control-Request-Method", method},
          {"Access-Control-Request-Headers", "content-type,x-orv-pair"}};
}

// With the value "true" and an allowed origin the hook answers this; with another value or another
// origin it falls through to the CORS layer, which approves or refuses it as an ordinary
// preflight.
httplib::Headers pna_preflight(const std::string& origin, const char* value = "true") {
  auto h = preflight(origin);
  h.emplace(kPnaRequest, value);
  return h;
}

// One agent for the whole suite: the origin layers keep no state between requests.
class OriginPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AgentProcess::Options opts;
    // Untidy on purpose: spaces around the first entry and an empty entry between the commas. The
    // tests using either panel pass only if the spaces are dropped and the empty entry does not
    // hide the one after it.
    opts.env["ORV_AGENT_ORIGINS"] = std::string(" ") + kPanel + " ,, " + kSecondPanel;
    agent_ = new AgentProcess(opts);
    pair_ = agent_->pair_token();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  httplib::Client client() const { return agent_->client(); }

  // Static because googletest builds a new fixture object for each test, while the agent and its
  // pairing token have to outlast them all.
  static AgentProcess* agent_;
  static std::string pair_;
};
AgentProcess* OriginPolicyTest::agent_ = nullptr;
std::string OriginPolicyTest::pair_;

TEST_F(OriginPolicyTest, PrivateNetworkPreflightIsAnsweredByTheHookOnAnyPath) {
  auto c = client();
  // The loop variable is a std::string, not a const char*, so that the + below concatenates.
  for (const std::string origin : {kPanel, kSecondPanel}) {
    // An unrouted path and /lock, which answers 405 to a routed OPTIONS, both have to give 204
    // here, so the hook must act before routing.
    for (const char* path : {"/mask/text", "/no/such/path", "/health", "/lock"}) {
      const std::string what = origin + " " + path;
      // With and without the ordinary preflight header: the hook needs only its own.
      for (bool with_method : {true, false}) {
        auto h = pna_preflight(origin);
        if (!with_method) h.erase("Access-Control-Request-Method");
        auto r = c.Options(path, h);
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->status, 204) << what;
        EXPECT_TRUE(r->body.empty()) << what;
        // An exact match, so an extra header fails as well. Vary and
        // Access-Control-Allow-Credentials are not in the set: the CORS layer must add nothing to
        // the hook's answer.
        EXPECT_EQ(header_names(*r),
                  (std::set<std::string>{"access-control-allow-private-network", "access-control-allow-origin",
                                         "access-control-allow-headers", "access-control-allow-methods"}))
            << what;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), "true") << what;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin) << what;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type, X-ORV-Pair") << what;
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << what;
      }
    }
  }
  // The header's name is matched without regard to case.
  auto h = preflight(kPanel);
  h.emplace("access-control-request-PRIVATE-network", "true");
  auto r = c.Options("/mask/text", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), "true");
}

TEST_F(OriginPolicyTest, PrivateNetworkPreflightOfAnotherOriginIsRefusedAsAPreflight) {
  auto c = client();
  // Apart from the first, the unrelated site, and the last two, these are near misses of an
  // allowed entry: a trailing slash, upper case in the scheme or host, a neighbouring port.
  // Origins are compared as exact text, with no normalizing.
  for (const std::string origin :
       {std::string("https://evil.example"), std::string(kPanel) + "/", std::string("HTTP://127.0.0.1:5173"),
        std::string("https://Panel.example"), std::string("http://127.0.0.1:5174"), std::string("null"),
        std::string("*")}) {
    expect_refused_preflight(c.Options("/mask/text", pna_preflight(origin)), origin);
  }
}

TEST_F(OriginPolicyTest, OtherValuesOfThePrivateNetworkHeaderGetTheOrdinaryApproval) {
  auto c = client();
  // The hook compares the value exactly, case included, so even "TRUE" is left to the CORS layer.
  // That still approves the origin, but without the private-network header, which expect_approved
  // checks.
  for (const char* value : {"TRUE", "false", "True", "1"}) {
    auto r = c.Options("/mask/text", pna_preflight(kPanel, value));
    expect_approved(r, kPanel, value);
    EXPECT_EQ(r->status, 204) << value;
    EXPECT_EQ(lower(r->get_header_value("Access-Control-Allow-Methods")).find("post") != std::string::npos, true)
        << value;
  }
}

TEST_F(OriginPolicyTest, OnlyOptionsIsAnsweredByTheHook) {
  auto c = client();
  const httplib::Headers get_h = {{"Origin", kPanel}, {kPnaRequest, "true"}};
  auto r = c.Get("/health", get_h);
  expect_approved(r, kPanel, "GET /health");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_json(r)["ok"], true);

  // Unlike /health, /lock wants the pairing header; without the right token the answer would be
  // 401 and not the 200 expected below.
  const httplib::Headers post_h = {{"Origin", kPanel}, {kPnaRequest, "true"}, {"X-ORV-Pair", pair_}};
  r = c.Post("/lock", post_h, "", "application/json");
  expect_approved(r, kPanel, "POST /lock");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_json(r)["ok"], true);
}

TEST_F(OriginPolicyTest, OrdinaryPreflightOfAnAllowedOriginIsApprovedWithoutRouting) {
  auto c = client();
  // A path that no route serves gets the same approval: preflights never reach routing.
  for (const char* path : {"/mask/text", "/no/such/path"}) {
    auto r = c.Options(path, preflight(kSecondPanel));
    expect_approved(r, kSecondPanel, path);
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_TRUE(r->body.empty()) << path;
    EXPECT_NE(lower(r->get_header_value("Access-Control-Allow-Methods")).find("post"), std::string::npos);
    const std::string allowed_headers = lower(r->get_header_value("Access-Control-Allow-Headers"));
    EXPECT_NE(allowed_headers.find("content-type"), std::string::npos) << allowed_headers;
    EXPECT_NE(allowed_headers.find("x-orv-pair"), std::string::npos) << allowed_headers;
    // Browsers reject a wildcard origin for requests with credentials, which this approval allows.
    EXPECT_NE(r->get_header_value("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(OriginPolicyTest, PreflightOfAnotherOriginIsRefused) {
  auto c = client();
  // To a browser the last one is the same origin as the second panel, since 443 is the default
  // port of https. As text it differs, so it is refused.
  for (const std::string origin :
       {std::string("https://evil.example"), std::string(kSecondPanel) + "/", std::string("https://PANEL.example"),
        std::string("https://panel.example:443")}) {
    expect_refused_preflight(c.Options("/mask/text", preflight(origin)), "'" + origin + "'");
  }
}

TEST_F(OriginPolicyTest, RoutedAnswersToAnAllowedOriginCarryTheApprovalErrorsIncluded) {
  auto c = client();
  const httplib::Headers right = {{"Origin", kPanel}, {"X-ORV-Pair", pair_}};
  auto r = c.Post("/lock", right, "", "application/json");
  expect_approved(r, kPanel, "right pairing header");
  EXPECT_EQ(r->status, 200);

  const httplib::Headers wrong = {{"Origin", kPanel}, {"X-ORV-Pair", "wrong"}};
  r = c.Post("/lock", wrong, "", "application/json");
  // Without the approval on the 401 a browser would hide the answer from the panel's script, which
  // could then not tell a wrong pairing from a network error.
  expect_approved(r, kPanel, "wrong pairing header");
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(body_json(r)["detail"], msg::kPairingRequired);

  // The server's own refusals, and an OPTIONS that is no preflight (it is routed).
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"GET", "/no/such/path", 404}, {"GET", "/lock", 405}, {"OPTIONS", "/lock", 405}};
  for (const auto& tc : cases) {
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    // Only Origin is set. The missing Access-Control-Request-Method is what sends the OPTIONS case
    // to routing.
    req.set_header("Origin", kSecondPanel);
    r = c.send(req);
    expect_approved(r, kSecondPanel, tc.path);
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_TRUE(body_json(r).contains("detail"));
  }
}

TEST_F(OriginPolicyTest, RoutedAnswersToAnotherOriginAreServedButNotApproved) {
  auto c = client();
  for (const std::string origin : {std::string(kPanel) + "/", std::string("https://Panel.example"),
                                   std::string("https://evil.example")}) {
    // The server does the work and answers 200; it is the browser that keeps the answer from the
    // page, because no CORS header approves it.
    auto r = c.Get("/health", {{"Origin", origin}});
    ASSERT_TRUE(r) << origin;
    EXPECT_EQ(r->status, 200) << origin;
    EXPECT_FALSE(has_cors_header(*r)) << origin;
    EXPECT_EQ(r->get_header_value("Vary"), "Origin") << origin;
  }
}

TEST_F(OriginPolicyTest, RequestsWithoutOriginPassUntouched) {
  auto c = client();
  auto r = c.Get("/health", {{kPnaRequest, "true"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // No CORS header; only the agent's own "Cache-Control: no-store" beside the type.
  EXPECT_EQ(header_names(*r), (std::set<std::string>{"cache-control", "content-type"}));
  // Without Origin an OPTIONS request is no preflight of either layer: it is routed.
  r = c.Options("/lock", {{kPnaRequest, "true"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_FALSE(has_cors_header(*r));
  // No origin took part in this answer, so there is nothing for a cache to tell apart.
  EXPECT_FALSE(r->has_header("Vary"));
}

TEST(OriginPolicyConfig, EmptyAllowlistApprovesNoOriginAndServesRequestsWithoutOne) {
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_ORIGINS"] = "";
  AgentProcess agent(opts);
  auto c = agent.client();
  const std::string pair = agent.pair_token();
  // The first origin is one the shared agent allows. Its refusal here shows that approval comes
  // from the variable alone.
  for (const std::string origin : {"http://127.0.0.1:5173", "https://orvanta.com.tr", "null"}) {
    expect_refused_preflight(c.Options("/mask/text", pna_preflight(origin)), "pna '" + origin + "'");
    expect_refused_preflight(c.Options("/lock", preflight(origin)), "'" + origin + "'");
    auto r = c.Get("/health", {{"Origin", origin}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(has_cors_header(*r)) << origin;
  }
  // An empty list shuts out browser origins, not clients that send no Origin: with the right token
  // they are still served.
  auto r = c.Post("/lock", {{"X-ORV-Pair", pair}}, "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(has_cors_header(*r));
}

TEST(OriginPolicyConfig, StarIsAnOrdinaryEntryNotAWildcard) {
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_ORIGINS"] = "*";
  AgentProcess agent(opts);
  auto c = agent.client();
  // Browsers send the text "null" for pages with an opaque origin, such as sandboxed frames, so it
  // has to be refused like any other unlisted text.
  for (const char* origin : {"https://evil.example", "http://127.0.0.1:5173", "null"}) {
    expect_refused_preflight(c.Options("/mask/text", preflight(origin)), origin);
    expect_refused_preflight(c.Options("/mask/text", pna_preflight(origin)), origin);
    auto r = c.Get("/health", {{"Origin", origin}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(has_cors_header(*r)) << origin;
  }
  // Only the Origin text "*" itself matches, and is echoed, never a wildcard answer.
  auto r = c.Get("/health", {{"Origin", "*"}});
  expect_approved(r, "*", "Origin *");
}

TEST(OriginPolicyConfig, GenericInternalErrorCarriesTheApproval) {
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_ORIGINS"] = kPanel;
  // This test needs an agent of its own, because dropping the table breaks /health for as long as
  // the agent runs.
  AgentProcess agent(opts);
  // Take the settings table away underneath the running agent: its next read fails.
  RawDb(agent.data_dir() / "yerel-kasa.db").exec("DROP TABLE vault_meta;");

  auto c = agent.client();
  auto r = c.Get("/health", {{"Origin", kPanel}});
  // Even the answer to an internal failure must pass through the CORS layer, or the panel could
  // not read its status and detail.
  expect_approved(r, kPanel, "500 to the panel");
  EXPECT_EQ(r->status, 500);
  const auto body = body_json(r);
  EXPECT_FALSE(body["detail"].get<std::string>().empty());
  // The body must not name the missing table: the detail is a general text, not the database's own
  // error passed on.
  EXPECT_EQ(r->body.find("vault_meta"), std::string::npos) << r->body;

  r = c.Get("/health", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(has_cors_header(*r));
}

}  // namespace
}  // namespace orv::testing
