// The recognizer when the model cannot be had at once: every masking answer says whether
// names were searched, a failed fetch is retried without a restart (by POST /ner/prepare
// at once, by itself after a pause), a hub that stays down is not asked again before its
// pause is over, a request waits a bounded time for a model on its way, and the strict
// mode refuses rather than masking without names. Counts and times are printed.
#include "fake_hub.h"

#include "text/messages.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An answer with its Retry-After header and how long it took.
struct Timed {
  int status = 0;
  OJson body;
  std::string retry_after;
  std::string exposed;  // Access-Control-Expose-Headers
  double seconds = 0;
};

Timed timed_post(const AgentProcess& agent, const std::string& token, const std::string& path, const OJson& body) {
  httplib::Client c = agent.client();
  const auto t0 = Clock::now();
  const auto r = c.Post(path.c_str(), httplib::Headers{{"X-ORV-Pair", token}}, body.dump(), "application/json");
  Timed t;
  t.seconds = seconds_since(t0);
  if (!r) {
    ADD_FAILURE() << "no answer from " << path;
    return t;
  }
  t.status = r->status;
  t.body = OJson::parse(r->body, nullptr, false);
  t.retry_after = r->get_header_value("Retry-After");
  t.exposed = r->get_header_value("Access-Control-Expose-Headers");
  return t;
}

// A text with names only the model finds, and an identity number the patterns find.
const std::string kWithNumber = std::string(kText) + " 12345678901";
const OJson kRegexOnly = {{"masked_text", std::string(kText) + " [TCKN_1]"}, {"masked_count", 1}, {"ner", "failed"}};

std::size_t hub_requests(const FakeHub& hub) { return hub.requests().size(); }

// Down at the first request (nothing listens on the hub's port), then up.
TEST(NerRecovery, HubDownAtFirstThenPrepareBringsTheNamesWithoutARestart) {
  TempDir cache;
  const int port = free_port();
  AgentProcess agent(fetch_options(cache.path(), "http://127.0.0.1:" + std::to_string(port), kRepo));
  Api api(agent);
  api.setup();
  const Timed first = timed_post(agent, api.token(), "/mask/text", {{"text", kWithNumber}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kRegexOnly);  // the names went unmasked, and the answer says so
  OJson s = api.get("/ner/status").body;
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["attempts"], 1);
  EXPECT_GE(s["next_try_in"].get<int>(), 25);
  EXPECT_LE(s["next_try_in"].get<int>(), 30);
  const std::string detail = s["detail"];
  EXPECT_TRUE(detail.starts_with(msg::kNerNetwork)) << detail;
  EXPECT_TRUE(detail.ends_with(msg::kNerFailedRetrySuffix)) << detail;
  EXPECT_EQ(detail.find("yeniden başlatın"), std::string::npos) << detail;

  FakeHub hub({"--port", std::to_string(port)});
  const auto t0 = Clock::now();
  const OJson started = api.post("/ner/prepare").body;
  EXPECT_EQ(started["state"], "fetching") << started.dump();
  EXPECT_EQ(started["attempts"], 2);
  EXPECT_EQ(started["next_try_in"], nullptr);
  watch_status(api, settled, &s);
  const double ready_after = seconds_since(t0);
  EXPECT_EQ(s["state"], "ready") << s.dump();
  const Answer masked = api.post("/mask/text", {{"text", kText}});
  EXPECT_EQ(masked.body, kMasked);
  std::printf("recovery by prepare: first answer %.3f s (regex only), ready %.3f s after prepare, "
              "%zu hub requests\n",
              first.seconds, ready_after, hub_requests(hub));
}

TEST(NerRecovery, HubDownAtFirstThenTheAutomaticRetryBringsTheNames) {
  TempDir cache;
  const int port = free_port();
  AgentProcess agent(fetch_options(cache.path(), "http://127.0.0.1:" + std::to_string(port), kRepo));
  Api api(agent);
  api.setup();
  const auto t0 = Clock::now();
  EXPECT_EQ(api.post("/mask/text", {{"text", kWithNumber}}).body, kRegexOnly);
  FakeHub hub({"--port", std::to_string(port)});
  // Before the pause is over masking goes on without names and the hub hears nothing.
  // Only asked while more than a second is left (next_try_in is rounded up): a request
  // that arrives as the pause ends starts the try, rightly.
  OJson s;
  int regex_only = 0;
  while ((s = api.get("/ner/status").body)["next_try_in"] != 0) {
    ASSERT_LT(seconds_since(t0), 40) << s.dump();
    ASSERT_EQ(s["state"], "failed") << s.dump();
    if (s["next_try_in"] > 1) {
      EXPECT_EQ(api.post("/mask/text", {{"text", kWithNumber}}).body, kRegexOnly);
      ++regex_only;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double pause = seconds_since(t0);
  EXPECT_EQ(hub_requests(hub), 0u);
  EXPECT_EQ(s["state"], "failed");
  // The next masking request starts the try and waits for it.
  const Timed retried = timed_post(agent, api.token(), "/mask/text", {{"text", kText}});
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, kMasked);
  s = api.get("/ner/status").body;
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(s["attempts"], 2);
  std::printf("automatic retry: due %.1f s after the failure (%d regex-only answers meanwhile), "
              "the request that started it answered with names in %.3f s, %zu hub requests\n",
              pause, regex_only, retried.seconds, hub_requests(hub));
}

TEST(NerRecovery, HubThatStaysDownIsAskedOnlyWhenEachPauseIsOver) {
  TempDir cache;
  TempDir control;
  const std::filesystem::path down = control.path() / "down";
  std::ofstream(down).put('1');
  FakeHub hub({"--down-file", down.string()});
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kRepo));
  Api api(agent);
  api.setup();
  const auto t0 = Clock::now();
  EXPECT_EQ(api.post("/mask/text", {{"text", kWithNumber}}).body, kRegexOnly);
  const std::size_t per_try = hub_requests(hub);
  EXPECT_GE(per_try, 1u);
  // Masking requests all the time for 36 s: one retry, at 30 s.
  int answers = 0;
  double retry_at = 0;
  while (seconds_since(t0) < 36) {
    const Answer a = api.post("/mask/text", {{"text", kWithNumber}});
    EXPECT_EQ(a.body, kRegexOnly);
    ++answers;
    if (retry_at == 0 && hub_requests(hub) > per_try) retry_at = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(hub_requests(hub), 2 * per_try);
  EXPECT_GE(retry_at, 29.0);
  EXPECT_LE(retry_at, 32.0);
  const OJson s = api.get("/ner/status").body;
  EXPECT_EQ(s["attempts"], 2);
  EXPECT_GE(s["next_try_in"].get<int>(), 50);  // the pause doubled
  EXPECT_LE(s["next_try_in"].get<int>(), 60);
  std::printf("hub down: %d masking requests in %.1f s, %zu hub requests (%zu per try), retry at %.1f s, "
              "next pause %d s\n",
              answers, seconds_since(t0), hub_requests(hub), per_try, retry_at, s["next_try_in"].get<int>());
}

TEST(NerRecovery, StrictModeRefusesBothRoutesAndRecordsNothing) {
  TempDir cache;
  AgentProcess::Options o = fetch_options(cache.path(), "http://127.0.0.1:1", kRepo);
  o.env["ORV_NER_REQUIRED"] = "1";
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  const OJson fields = {{"fields", {{"ad", {{"value", "Ayşe Kasa"}, {"type", "AD_SOYAD"}}}, {"not", {{"value", kWithNumber}}}}}};
  for (const auto& [path, body] : {std::pair<std::string, OJson>{"/mask/text", {{"text", kWithNumber}}},
                                   std::pair<std::string, OJson>{"/mask/fields", fields}}) {
    const Timed t = timed_post(agent, api.token(), path, body);
    EXPECT_EQ(t.status, 503) << path;
    const std::string detail = t.body.value("detail", "");
    EXPECT_TRUE(detail.starts_with(msg::kNerRequiredPrefix)) << detail;
    EXPECT_NE(detail.find(msg::kNerNetwork), std::string::npos) << detail;
    ASSERT_FALSE(t.retry_after.empty()) << path;
    EXPECT_EQ(t.exposed, "Retry-After");  // a browser panel may read it
    EXPECT_GE(std::stoi(t.retry_after), 1);
    EXPECT_LE(std::stoi(t.retry_after), 30);
    std::printf("strict mode %s: 503 in %.3f s, Retry-After %s\n", path.c_str(), t.seconds, t.retry_after.c_str());
  }
  const Answer u = api.post("/unmask/tokens", {{"tokens", {"[TCKN_1]", "[AD_SOYAD_1]"}}});
  EXPECT_EQ(u.body["map"], OJson::object());
  // Typed fields alone need no names.
  EXPECT_EQ(api.post("/mask/fields", {{"fields", {{"ad", {{"value", "Ayşe Kasa"}, {"type", "AD_SOYAD"}}}}}}).body,
            OJson({{"fields", {{"ad", "[AD_SOYAD_1]"}}}, {"ner", "failed"}}));
}

TEST(NerRecovery, SlowDownloadAnswers503WithinTheWaitAndNeverAnUnmaskedName) {
  TempDir cache;
  FakeHub hub({"--delay", "0.8"});  // the 35 KB of weights in about 7 s
  AgentProcess::Options o = fetch_options(cache.path(), hub.endpoint(), kRepo);
  o.env["ORV_NER_WAIT_SECONDS"] = "2";
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  std::mutex mu;
  std::vector<Timed> answers;  // guarded by mu
  std::atomic<bool> done{false};
  const auto t0 = Clock::now();
  double first_masked = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      while (!done && seconds_since(t0) < 120) {
        Timed t = timed_post(agent, api.token(), "/mask/text", {{"text", kText}});
        std::lock_guard lock(mu);
        if (t.status == 200 && !done) {
          done = true;
          first_masked = seconds_since(t0);
        }
        answers.push_back(std::move(t));
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_TRUE(done.load());
  int refused = 0;
  double longest_refusal = 0;
  std::set<std::string> percents;
  for (const Timed& t : answers) {
    if (t.status == 200) {
      EXPECT_EQ(t.body, kMasked);  // never an unmasked name
      continue;
    }
    ASSERT_EQ(t.status, 503) << t.body.dump();
    ++refused;
    longest_refusal = std::max(longest_refusal, t.seconds);
    EXPECT_LT(t.seconds, 5.0);
    EXPECT_FALSE(t.retry_after.empty());
    const std::string detail = t.body.value("detail", "");
    EXPECT_TRUE(detail.ends_with(msg::kNerWaitSuffix)) << detail;
    if (const auto p = detail.find("(%"); p != std::string::npos) percents.insert(detail.substr(p, detail.find(';', p) - p));
  }
  EXPECT_GE(refused, 2);
  EXPECT_GE(percents.size(), 2u);  // the refusals tell how far the download is
  // Nothing was recorded by a refusal: the first masking answer numbers from 1.
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
  std::printf("slow download, wait 2 s: %d refusals (longest %.2f s, %zu different percentages), first masked "
              "answer after %.1f s, %zu answers in all\n",
              refused, longest_refusal, percents.size(), first_masked, answers.size());
}

TEST(NerRecovery, RefusedPickleIsNotRetriedByItself) {
  TempDir cache;
  FakeHub hub;
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), "orv-test/tiny-turkish-ner-evil"));
  Api api(agent);
  api.setup();
  api.post("/ner/prepare");
  OJson s;
  watch_status(api, settled, &s);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["detail"], std::string(msg::kNerBadFiles) + msg::kNerFailedFinalSuffix);
  EXPECT_EQ(s["next_try_in"], nullptr);
  const std::size_t fetched = hub_requests(hub);
  for (int i = 0; i < 5; ++i) {
    const Answer a = api.post("/mask/text", {{"text", kWithNumber}});
    EXPECT_EQ(a.body, kRegexOnly);
  }
  EXPECT_EQ(api.get("/ner/status").body["attempts"], 1);
  EXPECT_EQ(hub_requests(hub), fetched);
  // prepare() tries again: the files are all there, and refused again.
  api.post("/ner/prepare");
  watch_status(api, settled, &s);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["attempts"], 2);
}

// A request waiting for a download that drips: the stop ends it at once (503, nothing
// recorded) and the agent exits cleanly, without waiting for the download.
TEST(NerRecovery, StopEndsARequestThatWaitsForTheModel) {
  TempDir cache;
  TempDir home;
  FakeHub hub({"--delay", "2"});
  AgentProcess::Options o = fetch_options(cache.path(), hub.endpoint(), kRepo);
  o.env["ORV_AGENT_DATA"] = (home.path() / "data").string();
  o.env["ORV_NER_WAIT_SECONDS"] = "120";
  auto agent = std::make_unique<AgentProcess>(o);
  Api api(*agent);
  api.setup();
  auto waiting = std::async(std::launch::async, [&] {
    return timed_post(*agent, api.token(), "/mask/text", {{"text", kWithNumber}});
  });
  watch_status(api, [](const OJson& s) { return s["state"] == "fetching" && s["bytes_done"] > 0; });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto t0 = Clock::now();
  ASSERT_EQ(::kill(agent->pid(), agent_under_launcher() ? SIGINT : SIGTERM), 0);
  const Timed answer = waiting.get();
  const double answered = seconds_since(t0);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.value("detail", ""), msg::kNerStopping);
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(10)), std::optional<int>(0)) << agent->stderr_text();
  const double exited = seconds_since(t0);
  EXPECT_LT(answered, 2.0);
  EXPECT_LT(exited, 5.0);
  std::printf("stop with a request waiting for a dripping download: answered 503 after %.3f s, exit after %.3f s\n",
              answered, exited);

  // Nothing of the refused request was recorded.
  agent.reset();
  o.env["NER_MODEL_PATH"] = "";
  AgentProcess again(o);
  Api a(again);
  ASSERT_EQ(a.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
  EXPECT_EQ(a.post("/unmask/tokens", {{"tokens", {"[TCKN_1]"}}}).body["missing"], OJson({"[TCKN_1]"}));
}

}  // namespace
}  // namespace orv::testing
