/*
 * Checks how the agent limits request bodies and how it reads its settings. The budget test runs a
 * real server on the loopback address: one handler call is held on a condition variable, so its
 * body stays counted while other requests compete for the rest. The other tests call the parsing
 * functions directly, and load_config gets a lookup backed by a map, so the process environment
 * plays no part.
 */
#include "bridge/agent_config.h"
#include "bridge/endpoints.h"
#include "bridge/http_edge.h"
#include "bridge/server.h"
#include "platform/platform.h"
#include "text/messages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orv {
namespace {

// The bodies admitted at once stay within the edge's budget: one that does not fit waits
// for the body ahead of it and, when that is not answered in time, is refused unread
// with 503 and Retry-After; once it is answered, the next fits.
TEST(BodyBudget, BodiesBeyondItWaitThenAreRefusedAndTheAgentGoesOn) {
  EdgeLimits limits;
  // Small enough that two 600-byte bodies cannot be in together, with a short wait so that the
  // refusal comes quickly.
  limits.body_budget = 1000;
  limits.body_budget_wait = std::chrono::milliseconds(300);
  EdgeServer server(limits);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int entered = 0;
  server.Post("/mask/text", [&](const httplib::Request& req, httplib::Response& res) {
    // This lock guards entered and release. A held request gives it up while it waits, so other
    // requests can pass through the handler meanwhile.
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    if (req.body.find("bekle") != std::string::npos) cv.wait(lock, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The port is known only after binding, so the admission rule is filled in and installed between
  // the bind and the start of the serving thread.
  Admission admission;
  admission.port = port;
  server.set_hooks(admission, nullptr);
  std::thread serving([&] { server.listen_after_bind(); });
  // Returns a JSON body of exactly n bytes: the frame around the word and filler takes 12, so n =
  // 600 with "bekle" adds 583 letters. n must be at least the word's length plus 12.
  const auto body = [](std::size_t n, const std::string& word) {
    return "{\"text\": \"" + word + std::string(n - word.size() - 12, 'a') + "\"}";
  };
  const auto post = [port](const std::string& b) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(30));
    return client.Post("/mask/text", b, "application/json");
  };
  std::thread holder([&] { EXPECT_EQ(post(body(600, "bekle"))->status, 200); });
  {
    // Until the handler has the first body, the next request could be admitted ahead of it and the
    // refusal below would not happen.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered == 1; });
  }
  // 600 + 600 exceeds 1000, and nothing is given back within the 300 ms.
  const auto busy = post(body(600, "x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "5");
  EXPECT_NE(busy->body.find(msg::kBodiesBusy), std::string::npos) << busy->body;
  EXPECT_EQ(post(body(300, "x"))->status, 200) << "a body that fits beside it is served";
  EXPECT_EQ(post(body(1001, "x"))->status, 503) << "more than the whole budget never fits";
  // A body that waits is served once the one ahead of it is answered.
  std::thread waiting([&] { EXPECT_EQ(post(body(600, "x"))->status, 200); });
  // Gives the thread time to start waiting for budget, well inside the 300 ms it may wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  waiting.join();
  // A body as large as the whole budget fits only when every earlier byte was returned.
  EXPECT_EQ(post(body(1000, "x"))->status, 200) << "everything was given back";
  // Makes the listening call return, without which the join would block.
  server.stop();
  serving.join();
}

TEST(Config, PortMustBeAWholeNumberInRange) {
  struct Case {
    const char* in;
    int port;  // 0: refused
  } cases[] = {
      {"8791", 8791}, {" 8791 ", 8791}, {"\u3000" "8791\u2028", 8791}, {"+1", 1}, {"65535", 65535},
      {"0008791", 8791}, {"", 0}, {" ", 0}, {"0", 0}, {"65536", 0}, {"-1", 0}, {"+", 0},
      {"8791x", 0}, {"87 91", 0}, {"1e3", 0}, {"99999999999999999999", 0}, {"\u0668\u0667", 0},
  };
  for (const auto& c : cases) {
    // Port 0 in the table stands for a refusal, which works because 0 itself is refused.
    if (c.port == 0) {
      EXPECT_THROW(parse_port(c.in), StartupError) << c.in;
    } else {
      EXPECT_EQ(parse_port(c.in), c.port) << c.in;
    }
  }
}

TEST(Config, OriginsAreSplitTrimmedAndKeptInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_origins("  https://a.example , ,\t https://b.example  "),
            (V{"https://a.example", "https://b.example"}));
  EXPECT_EQ(parse_origins(""), V{});
  EXPECT_EQ(parse_origins(" , ,"), V{});
  // Nothing is normalised or deduplicated: the trailing slash, the capital letter and the repeat
  // all survive.
  EXPECT_EQ(parse_origins("https://a.example/,https://A.example,https://a.example/,*"),
            (V{"https://a.example/", "https://A.example", "https://a.example/", "*"}));
  EXPECT_EQ(parse_origins("\u00a0https://x.example\u00a0"), V{"https://x.example"});
}

TEST(Config, ReadsTheEnvironmentWithItsDefaults) {
  std::map<std::string, std::string> env;
  // Keeps unset apart from empty, since the two differ below: unset origins give three defaults,
  // empty ones give none, and an empty port is refused.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  env[platform::kHomeVariable] = "/home/x";
  env["ORV_AGENT_DATA"] = "rel/dir";
  AgentConfig c = load_config(lookup);
  EXPECT_EQ(c.port, 8791);
  EXPECT_EQ(c.data_dir, std::filesystem::path("rel/dir"));
  EXPECT_EQ(c.allowed_origins.size(), 3u);
  for (const auto& o : c.allowed_origins) EXPECT_EQ(o.rfind("https://", 0), 0u) << o;
  EXPECT_EQ(c.recognizer.model, kDefaultNerModel);
  EXPECT_EQ(c.recognizer.cache.home, "/home/x");
  env["NER_MODEL_PATH"] = "";  // the recognizer's settings are part of the configuration
  EXPECT_EQ(load_config(lookup).recognizer.model, "");

  env["ORV_AGENT_ORIGINS"] = "";
  EXPECT_TRUE(load_config(lookup).allowed_origins.empty());
  env["ORV_AGENT_DATA"] = " ~/x ";  // taken unchanged
  EXPECT_EQ(load_config(lookup).data_dir, std::filesystem::path(" ~/x "));
  env["ORV_AGENT_PORT"] = "";
  EXPECT_THROW(load_config(lookup), StartupError);
}

TEST(EffectiveUser, FirstPresentNonEmptyCandidateElseLocal) {
  using O = std::optional<std::string>;
  EXPECT_EQ(effective_user_id(O("A"), O("B")), "A");
  EXPECT_EQ(effective_user_id(std::nullopt, O("B")), "B");
  // An empty id counts as absent, so the next candidate is taken.
  EXPECT_EQ(effective_user_id(O(""), O("B")), "B");
  EXPECT_EQ(effective_user_id(O(""), O("")), "local");
  EXPECT_EQ(effective_user_id(std::nullopt, std::nullopt), "local");
}

TEST(Pairing, TokensAre32UrlSafeCharactersAndFresh) {
  const std::string a = pairing_token();
  const std::string b = pairing_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace orv
