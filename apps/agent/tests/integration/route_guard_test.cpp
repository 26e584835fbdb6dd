// Every route of the route table behind the guard its row names: without the pairing
// header a paired route answers 401, and with it an unlocked route answers 423 while the
// vault is locked. The routes come from the table itself, so a new row is walked too.
#include "api_client.h"
#include "bridge/routes.h"
#include "support/expectations.h"

#include <string>

namespace orv::testing {
namespace {

// The route's request with an empty JSON object as the body of a POST.
Answer call(httplib::Client& c, const Route& r, const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("X-ORV-Pair", token);
  const httplib::Result res = std::string_view(r.method) == "GET" ? c.Get(r.path, h)
                                                                  : c.Post(r.path, h, "{}", "application/json");
  Answer a;
  if (!res) {
    ADD_FAILURE() << r.method << " " << r.path << ": no answer";
    return a;
  }
  a.status = res->status;
  a.body = body_json(res);
  return a;
}

std::string detail_of(const Answer& a) { return a.body.is_object() ? a.body.value("detail", "") : ""; }

TEST(RouteGuards, EveryRouteAnswersAsItsGuardSays) {
  AgentProcess::Options o;
  o.env["NER_MODEL_PATH"] = "/nonexistent/orv-no-model";  // /ner/prepare fails at once
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  ASSERT_EQ(api.post("/lock").status, 200);
  auto client = agent.client();
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const Answer unpaired = call(client, r, "");
    const Answer paired = call(client, r, api.token());
    switch (r.guard) {
      case Guard::kNone:
        EXPECT_NE(detail_of(unpaired), msg::kPairingRequired);
        EXPECT_NE(detail_of(unpaired), msg::kVaultLocked);
        break;
      case Guard::kPair:
        EXPECT_EQ(unpaired.status, 401);
        EXPECT_EQ(detail_of(unpaired), msg::kPairingRequired);
        EXPECT_NE(paired.status, 423) << paired.body.dump();
        EXPECT_NE(detail_of(paired), msg::kPairingRequired);
        break;
      case Guard::kUnlocked:
        EXPECT_EQ(unpaired.status, 401);
        EXPECT_EQ(detail_of(unpaired), msg::kPairingRequired);
        EXPECT_EQ(paired.status, 423) << paired.body.dump();
        EXPECT_EQ(detail_of(paired), msg::kVaultLocked);
        break;
    }
    EXPECT_FALSE(api.health().value("unlocked", true)) << "a refused request unlocked the vault";
  }
}

}  // namespace
}  // namespace orv::testing
