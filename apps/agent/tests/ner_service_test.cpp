#include "masking/masking.h"
#include "masking/ner.h"
#include "ner/recognizer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

using Values = std::vector<std::string>;
using Result = std::vector<std::pair<std::string, Values>>;

// Flattens a detection into plain pairs so that one EXPECT_EQ compares types, values and their
// order.
Result as_result(const DetectionResult& d) {
  Result out;
  for (const auto& e : d.entries()) out.emplace_back(e.type, e.values);
  return out;
}

// Returns the same records whatever the text is, so a name in a result proves that the component
// was used, not that the text was understood.
class FakeNer : public NerComponent {
 public:
  explicit FakeNer(std::vector<NerRecord> records) : records_(std::move(records)) {}
  std::vector<NerRecord> run(const std::string&) const override { return records_; }

 private:
  std::vector<NerRecord> records_;
};

// A record of type PER is what the tests later see as a KISI entry.
NerRecord per(std::string word) { return {"PER", std::nullopt, std::move(word)}; }

// --- the recognizer service -----------------------------------------------------------

// A preparation job the test steers: counts its runs, may hold until released, may fail.
struct StubJob {
  // Atomic because the job counts on the service's thread while the test reads the number on its
  // own.
  std::atomic<int> runs{0};
  // Set only when `block` is true. A promise can be set once, so a blocking stub supports a single
  // run.
  std::promise<void> entered;
  std::shared_future<void> release;
  bool block = false;
  bool fail = false;

  // The lambda keeps `this`, so the stub has to outlive the service that runs it. Progress is
  // reported before the hold, which lets a test that has waited for `entered` rely on seeing 10 of
  // 100 bytes.
  RecognizerJob job() {
    return [this](RecognizerProgress& progress) -> std::shared_ptr<const NerComponent> {
      ++runs;
      progress.fetching(10, 100);
      if (block) {
        entered.set_value();
        // This wait does not look at stop_requested(), so the test has to set the release before
        // the service is destroyed.
        release.wait();
      }
      progress.loading();
      if (fail) throw RecognizerFailure("Bozuk model.");
      return std::make_shared<FakeNer>(std::vector<NerRecord>{per("Ali")});
    };
  }
};

TEST(RecognizerService, DetectionsWaitForTheRecognizerThatIsOnItsWay) {
  StubJob stub;
  stub.block = true;
  std::promise<void> release;
  stub.release = release.get_future().share();
  RecognizerService service("org/model", stub.job());
  EXPECT_EQ(service.status().state, RecognizerState::kIdle);

  // The first detection starts the one preparation; every detection meanwhile waits.
  std::vector<std::future<Result>> found;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async forces a real thread per detection. A deferred call would not run until
    // get(), and the wait_for() below would then report deferred instead of timeout.
    found.push_back(std::async(std::launch::async, [&] { return as_result(detect("Ali geldi", &service)); }));
  }
  // The job sets `entered` after its fetching() call, so from here on the status must show the
  // reported bytes.
  stub.entered.get_future().wait();
  const RecognizerStatus during = service.status();
  EXPECT_EQ(during.state, RecognizerState::kFetching);
  EXPECT_EQ(during.bytes_done, 10u);
  EXPECT_EQ(during.bytes_total, 100u);
  EXPECT_EQ(during.model, "org/model");
  // Eight checks of 20 ms each: none of the detections may come back with a result lacking names
  // while the job is held.
  for (auto& f : found) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  release.set_value();
  for (auto& f : found) EXPECT_EQ(f.get(), (Result{{"KISI", {"Ali"}}}));
  // Eight concurrent detections shared one run; a service that started a job per caller would
  // count more.
  EXPECT_EQ(stub.runs.load(), 1);
  EXPECT_EQ(service.status().state, RecognizerState::kReady);
  // Two calls give the same pointer, so the component is kept and not built anew.
  EXPECT_EQ(service.component(), service.component());
}

TEST(RecognizerService, PrepareStartsOnceWithoutWaiting) {
  StubJob stub;
  stub.block = true;
  std::promise<void> release;
  stub.release = release.get_future().share();
  RecognizerService service("org/model", stub.job());
  const RecognizerStatus first = service.prepare();
  // Only leaving idle is checked here; the exact state is pinned down once `entered` shows that
  // the job has reported its progress.
  EXPECT_NE(first.state, RecognizerState::kIdle);
  stub.entered.get_future().wait();
  EXPECT_EQ(service.prepare().state, RecognizerState::kFetching);  // a second call changes nothing
  release.set_value();
  // The job was released a moment ago and may still be running, so a non-null result requires
  // component() to wait for its end. The ready state checked next depends on that wait.
  ASSERT_NE(service.component(), nullptr);
  EXPECT_EQ(service.prepare().state, RecognizerState::kReady);
  EXPECT_EQ(stub.runs.load(), 1);
}

TEST(RecognizerService, LoadingIsReportedAfterTheFetch) {
  std::promise<void> loading, release;
  std::shared_future<void> released = release.get_future().share();
  RecognizerService service("org/model", [&](RecognizerProgress& p) -> std::shared_ptr<const NerComponent> {
    p.fetching(5, 5);
    p.loading();
    // Signalled after p.loading(), so the test cannot read the status while it still says
    // fetching.
    loading.set_value();
    released.wait();
    return std::make_shared<FakeNer>(std::vector<NerRecord>{});
  });
  service.prepare();
  loading.get_future().wait();
  const RecognizerStatus s = service.status();
  EXPECT_EQ(s.state, RecognizerState::kLoading);
  // The byte count from the fetch survives the change to loading.
  EXPECT_EQ(s.bytes_done, 5u);
  EXPECT_STREQ(state_name(s.state), "loading");
  release.set_value();
  EXPECT_NE(service.component(), nullptr);
  EXPECT_STREQ(state_name(service.status().state), "ready");
}

TEST(RecognizerService, FailureIsFinalAndLeavesTheRegularExpressions) {
  StubJob stub;
  stub.fail = true;
  RecognizerService service("org/model", stub.job());
  EXPECT_EQ(as_result(detect("Ali 12345678901", &service)), (Result{{"TCKN", {"12345678901"}}}));
  EXPECT_EQ(service.component(), nullptr);
  service.prepare();
  EXPECT_EQ(stub.runs.load(), 1);
  const RecognizerStatus s = service.status();
  EXPECT_EQ(s.state, RecognizerState::kFailed);
  EXPECT_TRUE(s.detail.starts_with("Bozuk model. ")) << s.detail;
}

TEST(RecognizerService, EmptyModelIsOffAndNeverStarts) {
  StubJob stub;
  RecognizerService service("", stub.job());
  EXPECT_EQ(service.component(), nullptr);
  EXPECT_EQ(service.prepare().state, RecognizerState::kOff);
  EXPECT_EQ(stub.runs.load(), 0);
  EXPECT_STREQ(state_name(service.status().state), "off");
}

TEST(RecognizerService, StoppingTheAgentStopsAPreparationInProgress) {
  std::promise<void> entered;
  // Held by pointer so that the test can destroy the service at a chosen moment, while `entered`
  // is still alive.
  auto service = std::make_unique<RecognizerService>("org/model", [&](RecognizerProgress& p) {
    entered.set_value();
    while (!p.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw RecognizerFailure("durdu");
    // Never reached, but it gives the lambda its return type; with the throw alone that would be
    // void and the lambda would not fit the job type.
    return std::shared_ptr<const NerComponent>();
  });
  service->prepare();
  entered.get_future().wait();
  service.reset();  // joins: returns only because the job saw the stop
}

TEST(RecognizerService, SettingsComeFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const auto settings = [](const Env& env) {
    return recognizer_settings([&](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(settings({}).model, kDefaultNerModel);
  EXPECT_EQ(settings({}).hub.endpoint, "https://huggingface.co");
  EXPECT_FALSE(settings({}).offline);
  EXPECT_EQ(settings({{"NER_MODEL_PATH", ""}}).model, "");  // set but empty: off
  EXPECT_EQ(settings({{"NER_MODEL_PATH", " /opt/model "}}).model, " /opt/model ");
  EXPECT_EQ(settings({{"HF_ENDPOINT", "http://127.0.0.1:9"}}).hub.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(settings({{"HF_TOKEN", "hf_gizli"}}).hub.token, "hf_gizli");
  for (const char* on : {"1", "true", "YES", "On"}) EXPECT_TRUE(settings({{"HF_HUB_OFFLINE", on}}).offline) << on;
  for (const char* off : {"0", "", "false", "no"}) EXPECT_FALSE(settings({{"HF_HUB_OFFLINE", off}}).offline) << off;
  EXPECT_EQ(settings({{"HF_HUB_CACHE", "/c"}, {"HOME", "/h"}}).cache.hf_hub_cache, "/c");
}

TEST(RecognizerService, BuiltInJobWithoutAModelFailsWithAReason) {
  RecognizerSettings s;
  s.model = "/nonexistent/orv-ner-model";
  // Built from settings alone, so the service's own job runs and has to turn the missing folder
  // into a reported failure.
  RecognizerService service(s);
  EXPECT_EQ(as_result(detect("Ali 12345678901", &service)), (Result{{"TCKN", {"12345678901"}}}));
  EXPECT_EQ(service.status().state, RecognizerState::kFailed);
  // Only the presence of a reason is checked, so its wording can change without touching this
  // test.
  EXPECT_FALSE(service.status().detail.empty());
}

}  // namespace
}  // namespace orv
