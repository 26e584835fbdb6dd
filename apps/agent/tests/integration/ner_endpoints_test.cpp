// The agent with a recognizer installed: the tiny test model, found offline in a hub
// cache, tags names that /mask/text turns into KISI, KURUM and YER tokens.
#include "api_client.h"

namespace orv::testing {
namespace {

const std::string kHub = std::string(ORV_SOURCE_DIR) + "/apps/agent/tests/fixtures/ner/hub";
// The weights are random: only this text has known tags (see the fixture's reference).
constexpr const char* kText = "Ankara Işık ile Ayşe Kasa dosya Yılmaz ve Ayşe mahkeme.";

TEST(NerThroughHttp, HubIdentifierInTheCacheMasksTaggedNames) {
  AgentProcess::Options opts;
  opts.env["HF_HUB_CACHE"] = kHub;
  opts.env["NER_MODEL_PATH"] = "orv-test/tiny-turkish-ner";
  AgentProcess agent(opts);
  Api api(agent);
  api.setup();
  const Answer a = api.post("/mask/text", {{"text", kText}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, OJson({{"masked_text", "[KISI_1] [YER_1] ile Ayşe Kasa dosya [KURUM_1] ve Ayşe mahkeme."},
                           {"masked_count", 3},
                           {"ner", "ready"}}));
  const Answer u = api.post("/unmask/tokens", {{"tokens", {"[KISI_1]", "[YER_1]", "[KURUM_1]"}}});
  EXPECT_EQ(u.body["map"], OJson({{"[KISI_1]", "Ankara"}, {"[YER_1]", "Işık"}, {"[KURUM_1]", "Yılmaz"}}));
}

TEST(NerThroughHttp, MissingModelLeavesDetectionRegexOnly) {
  AgentProcess::Options opts;
  opts.env["HF_HUB_CACHE"] = kHub;
  opts.env["NER_MODEL_PATH"] = "orv-test/no-such-model";
  AgentProcess agent(opts);
  Api api(agent);
  api.setup();
  const Answer a = api.post("/mask/text", {{"text", std::string(kText) + " 12345678901"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["masked_text"], std::string(kText) + " [TCKN_1]");
  EXPECT_EQ(a.body["masked_count"], 1);
  EXPECT_EQ(a.body["ner"], "failed");  // names were not searched, and the answer says so
}

}  // namespace
}  // namespace orv::testing
