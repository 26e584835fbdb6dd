/*
 * Drives RecognizerService through its states with stub preparation jobs that hold, fail or
 * succeed on command, so each state can be observed before the job goes on. A waiting lookup, a
 * detection or prepare() sets the job going, and the component it returns then supplies the names
 * that detect() and mask_texts() find. Promises and futures fix the order between the test thread
 * and the job, a hand-moved clock places the retries, and bounded waits run on real time. The jobs
 * refer to their stubs and promises by pointer or reference, so those are declared before the
 * service and outlive it. The remaining tests load the small fixture model or read settings from a
 * map in place of the environment.
 */
#include "masking/masking.h"
#include "ner_api/ner_provider.h"
#include "ner/model/bert_ner.h"
#include "ner/recognizer_service.h"
#include "support/ner_test_support.h"
#include "support/detection_entries.h"
#include "support/temp_dir.h"
#include "text/messages.h"
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orv {
namespace {

using test_support::as_result;
using test_support::Result;
using test_support::Values;

// Returns the same records whatever text it is given, so the untyped texts searched with it
// contain the word "Ali" that its record names.
class FakeNer : public NerComponent {
 public:
  explicit FakeNer(std::vector<NerRecord> records) : records_(std::move(records)) {}
  std::vector<NerRecord> run(const std::string&) const override { return records_; }

 private:
  std::vector<NerRecord> records_;
};

// Only the label and the word are filled in; the expectations below show that a PER record comes
// out of detection as KISI.
NerRecord per(std::string word) { return {"PER", std::nullopt, std::move(word)}; }

// --- the recognizer service -----------------------------------------------------------

// A preparation job the test steers: counts its runs, may hold until released, may fail.
struct StubJob {
  std::atomic<int> runs{0};
  // A promise can be fulfilled only once, so a blocking stub that ran a second time would throw
  // here; one StubJob with block set serves one run.
  std::promise<void> entered;
  // Must be given a valid future before a run with block set, because waiting on a
  // default-constructed shared_future is undefined.
  std::shared_future<void> release;
  bool block = false;
  bool fail = false;

  RecognizerJob job() {
    return [this](RecognizerProgress& progress) -> std::shared_ptr<const NerComponent> {
      ++runs;
      // Reported before the hold, so a test that has waited on entered is sure to read 10 of 100
      // bytes in status().
      progress.fetching(10, 100);
      if (block) {
        entered.set_value();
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
    // The async policy forces a thread for each detection. A deferred task would not start until
    // get(), and the wait on entered below would then never end.
    found.push_back(std::async(std::launch::async, [&] { return as_result(detect("Ali geldi", &service)); }));
  }
  stub.entered.get_future().wait();
  const RecognizerStatus during = service.status();
  EXPECT_EQ(during.state, RecognizerState::kFetching);
  EXPECT_EQ(during.bytes_done, 10u);
  EXPECT_EQ(during.bytes_total, 100u);
  EXPECT_EQ(during.model, "org/model");
  // Each of the eight futures must still be unfinished after 20 ms, which shows that detections
  // wait for names and do not return early with an empty result.
  for (auto& f : found) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  release.set_value();
  for (auto& f : found) EXPECT_EQ(f.get(), (Result{{"KISI", {"Ali"}}}));
  EXPECT_EQ(stub.runs.load(), 1);
  EXPECT_EQ(service.status().state, RecognizerState::kReady);
  // The finished component is kept: two calls give the same pointer, not a fresh build.
  EXPECT_EQ(service.component(), service.component());
}

TEST(RecognizerService, PrepareStartsOnceWithoutWaiting) {
  StubJob stub;
  stub.block = true;
  std::promise<void> release;
  stub.release = release.get_future().share();
  RecognizerService service("org/model", stub.job());
  const RecognizerStatus first = service.prepare();
  // Only "not idle" can be asked here, since the job may not have reported progress yet. Once
  // entered is set, the state is certain to be kFetching.
  EXPECT_NE(first.state, RecognizerState::kIdle);
  stub.entered.get_future().wait();
  EXPECT_EQ(service.prepare().state, RecognizerState::kFetching);  // a second call changes nothing
  release.set_value();
  // Release was given only a moment ago, so component() has to wait for the job to finish before
  // it can return a component.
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
    loading.set_value();
    // Holds the job between loading() and its return, the only stretch in which kLoading can be
    // observed reliably.
    released.wait();
    return std::make_shared<FakeNer>(std::vector<NerRecord>{});
  });
  service.prepare();
  loading.get_future().wait();
  const RecognizerStatus s = service.status();
  EXPECT_EQ(s.state, RecognizerState::kLoading);
  // Going over to loading keeps the byte counts of the finished fetch.
  EXPECT_EQ(s.bytes_done, 5u);
  EXPECT_STREQ(state_name(s.state), "loading");
  release.set_value();
  EXPECT_NE(service.component(), nullptr);
  EXPECT_STREQ(state_name(service.status().state), "ready");
}

// A clock the test moves by hand: it places the retries (waits use the real clock).
struct ManualClock {
  std::atomic<std::int64_t> ms{1'000'000};
  // The clock function captures this, so the ManualClock must outlive any service that holds the
  // policy. The wait argument is measured in real time, and advance() does not shorten it.
  RecognizerPolicy policy(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    RecognizerPolicy p;
    p.wait = wait;
    p.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
    return p;
  }
  void advance(std::chrono::seconds s) { ms += std::chrono::milliseconds(s).count(); }
};

// A job that fails (retryable or not) until told to succeed.
struct FlakyJob {
  std::atomic<int> runs{0};
  // Atomic because the test switches it while the job may read it on another thread.
  std::atomic<bool> succeed{false};
  bool retryable = true;
  RecognizerJob job() {
    return [this](RecognizerProgress&) -> std::shared_ptr<const NerComponent> {
      ++runs;
      if (!succeed) throw RecognizerFailure("Ağ yok.", retryable);
      return std::make_shared<FakeNer>(std::vector<NerRecord>{per("Ali")});
    };
  }
};

TEST(RecognizerService, FailureLeavesTheRegularExpressionsAndIsRetriedAfterPausesThatDouble) {
  ManualClock clock;
  FlakyJob flaky;
  RecognizerService service("org/model", flaky.job(), {}, clock.policy());
  // The detection waits for the first attempt, which fails, and then goes on without names: the
  // number is found and "Ali" is not.
  EXPECT_EQ(as_result(detect("Ali 12345678901", &service)), (Result{{"TCKN", {"12345678901"}}}));
  RecognizerStatus s = service.status();
  EXPECT_EQ(s.state, RecognizerState::kFailed);
  EXPECT_EQ(s.detail, std::string("Ağ yok.") + msg::kNerFailedRetrySuffix);
  // The text must not ask the user to restart, because a retryable failure is tried again by the
  // service itself.
  EXPECT_EQ(s.detail.find("yeniden başlat"), std::string::npos);
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.next_try_in, 30);

  // Each pause: no try before it is over (however many requests come), one try after.
  const std::int64_t pauses[] = {30, 60, 120, 240, 480, 900, 900};
  for (std::size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    // Stops one second short of the pause. In the first round 29 of 30 seconds have passed, so one
    // second is left and the three waiting lookups must leave the run count at 1.
    clock.advance(std::chrono::seconds(pauses[i] - 1));
    EXPECT_EQ(service.status().next_try_in, 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(service.lookup(true).state, NerState::kFailed);
    EXPECT_EQ(flaky.runs.load(), static_cast<int>(i) + 1);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(service.status().next_try_in, 0);
    EXPECT_EQ(service.lookup(false).state, NerState::kFailed);  // looking starts nothing
    EXPECT_EQ(service.lookup(true).state, NerState::kFailed);   // a waiting lookup does
    // The first detection made one run and each round adds one, so round 0 ends with 2 runs. The
    // lookup has waited for the failed try to end, so the count is settled here.
    EXPECT_EQ(flaky.runs.load(), static_cast<int>(i) + 2);
    if (i + 1 < std::size(pauses)) EXPECT_EQ(service.status().next_try_in, pauses[i + 1]);
  }

  // prepare() tries again at once, pause or not; a success is final.
  flaky.succeed = true;
  // Eight by now: the first detection's try and one for each of the seven pauses. The successful
  // run is therefore the ninth attempt.
  const int before = flaky.runs.load();
  service.prepare();
  ASSERT_NE(service.component(), nullptr);
  EXPECT_EQ(flaky.runs.load(), before + 1);
  s = service.status();
  EXPECT_EQ(s.state, RecognizerState::kReady);
  EXPECT_EQ(s.next_try_in, std::nullopt);
  EXPECT_EQ(s.attempts, static_cast<std::uint32_t>(before + 1));
  EXPECT_EQ(as_result(detect("Ali 12345678901", &service)), (Result{{"TCKN", {"12345678901"}}, {"KISI", {"Ali"}}}));
  // An hour is longer than the 900 second cap, so a retry still scheduled would be due; neither
  // that nor prepare() may run the job again after a success.
  clock.advance(std::chrono::hours(1));
  service.prepare();
  EXPECT_EQ(flaky.runs.load(), before + 1);
}

TEST(RecognizerService, FailureAnotherTryCannotMendWaitsForPrepare) {
  ManualClock clock;
  FlakyJob flaky;
  flaky.retryable = false;
  RecognizerService service("org/model", flaky.job(), {}, clock.policy());
  EXPECT_EQ(service.lookup(true).state, NerState::kFailed);
  // Far beyond the longest pause, so the unchanged run count shows that no retry was scheduled at
  // all, not merely that one was not yet due.
  clock.advance(std::chrono::hours(5));
  EXPECT_EQ(service.lookup(true).state, NerState::kFailed);
  EXPECT_EQ(flaky.runs.load(), 1);
  const RecognizerStatus s = service.status();
  EXPECT_EQ(s.next_try_in, std::nullopt);
  EXPECT_EQ(s.detail, std::string("Ağ yok.") + msg::kNerFailedFinalSuffix);
  flaky.succeed = true;
  service.prepare();
  EXPECT_NE(service.component(), nullptr);
  EXPECT_EQ(flaky.runs.load(), 2);
}

// A job that reports progress, then holds until released or stopped.
struct HeldJob {
  std::promise<void> entered;
  std::promise<void> release;
  // Has to be declared after release, because members are initialized in declaration order and
  // this one takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
  RecognizerJob job(std::uint64_t done, std::uint64_t total) {
    return [this, done, total](RecognizerProgress& p) -> std::shared_ptr<const NerComponent> {
      p.fetching(done, total);
      entered.set_value();
      // Polls every millisecond instead of blocking, so the job notices a stop request as well as
      // the release. Both promises are single-use, so each service needs its own HeldJob.
      while (released.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (p.stop_requested()) throw RecognizerFailure(msg::kNerStopped);
      }
      return std::make_shared<FakeNer>(std::vector<NerRecord>{per("Ali")});
    };
  }
};

TEST(RecognizerService, WaitIsBoundedAndTheRefusalTellsHowFarTheDownloadIs) {
  orv::testing::TempDir dir("orv-ner-wait");
  LocalVault vault(dir.path() / "yerel-kasa.db");
  struct Case {
    std::uint64_t done, total;
    std::string shown;
  };
  // The sizes are shown in units of 1,048,576 bytes with a decimal comma: 220,200,000 bytes come
  // to 210,0 MB and 440,400,000 to 420,0 MB, which is 50 percent. With a total of 0 neither
  // percentage nor total can be given, so only "1,0 MB" appears.
  const Case cases[] = {
      {220'200'000, 440'400'000, std::string(msg::kNerWaitFetching) + " (%50; 210,0 / 420,0 MB)"},
      {1'048'576, 0, std::string(msg::kNerWaitFetching) + " (1,0 MB)"},
  };
  for (const Case& c : cases) {
    // Both cases share one vault. A user of their own for each keeps the emptiness check valid and
    // lets token numbers start at 1 again.
    const std::string user = "u" + std::to_string(&c - cases);
    HeldJob held;
    ManualClock clock;
    RecognizerService service("org/model", held.job(c.done, c.total), [] { return true; },
                              clock.policy(std::chrono::milliseconds(100)));
    const auto t0 = std::chrono::steady_clock::now();
    const NerLookup l = service.lookup(true);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(l.state, NerState::kPending);
    EXPECT_TRUE(l.refused);
    EXPECT_EQ(l.refusal, c.shown + msg::kNerWaitSuffix);
    ASSERT_TRUE(l.retry_after.has_value());
    EXPECT_GE(*l.retry_after, 1);
    EXPECT_LE(*l.retry_after, 60);
    // Masking refuses before the vault is called; looking without waiting refuses nothing.
    const MaskInput inputs[] = {{"AD_SOYAD", "clients", "AD_SOYAD"}, {"Ali 12345678901", "clients", ""}};
    NerState searched = NerState::kReady;
    EXPECT_THROW(mask_texts(inputs, vault, user, &service, &searched), NerUnavailable);
    EXPECT_TRUE(vault.all_tokens(user).empty());
    EXPECT_FALSE(service.lookup(false).refused);
    // Only typed fields: nothing to search, nothing waited for.
    EXPECT_EQ(mask_texts(std::span(inputs, 1), vault, user, &service, &searched).front().masked_text, "[AD_SOYAD_1]");
    EXPECT_EQ(searched, NerState::kReady);
    held.release.set_value();
    // The same untyped text that was refused above is masked now: the released job ends at its
    // next poll, normally well within the 100 ms wait.
    EXPECT_EQ(mask_texts(std::span(inputs + 1, 1), vault, user, &service, &searched).front().masked_text,
              "[KISI_1] [TCKN_1]");
    EXPECT_EQ(searched, NerState::kReady);
  }
}

TEST(RecognizerService, NoWaitRefusesAtOnceWhileTheModelIsOnItsWay) {
  HeldJob held;
  ManualClock clock;
  RecognizerService service("org/model", held.job(0, 0), {}, clock.policy(std::chrono::milliseconds(0)));
  const auto t0 = std::chrono::steady_clock::now();
  const NerLookup l = service.lookup(true);
  // With a wait of zero the refusal is immediate; the limit of one second only leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(l.refused);
  held.release.set_value();
}

TEST(RecognizerService, RequiredNamesRefuseMaskingWhileFailed) {
  orv::testing::TempDir dir("orv-ner-required");
  LocalVault vault(dir.path() / "yerel-kasa.db");
  ManualClock clock;
  FlakyJob flaky;
  RecognizerPolicy policy = clock.policy();
  policy.required = true;
  RecognizerService service("org/model", flaky.job(), {}, policy);
  const MaskInput text[] = {{"Ali 12345678901", "clients", ""}};
  // EXPECT_THROW could not inspect the exception, so it is caught by hand: it must carry the
  // failure's own text and the 30 seconds until the first retry.
  try {
    mask_texts(text, vault, "u", &service);
    ADD_FAILURE() << "masked without names";
  } catch (const NerUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), std::string(msg::kNerRequiredPrefix) + "Ağ yok.");
    EXPECT_EQ(e.retry_after, 30);
  }
  clock.advance(std::chrono::seconds(20));
  // 20 of the 30 seconds have passed, so 10 remain. The lookup starts no new try, as the pause is
  // not over.
  EXPECT_EQ(service.lookup(true).retry_after, 10);
  EXPECT_TRUE(vault.all_tokens("u").empty());
  // A typed field needs no names.
  const MaskInput typed[] = {{"Ali", "clients", "KISI"}};
  // Preset to a value other than the expected one, so the check below proves that mask_texts()
  // wrote the state even though the typed field needed no search.
  NerState searched = NerState::kReady;
  EXPECT_EQ(mask_texts(typed, vault, "u", &service, &searched).front().masked_text, "[KISI_1]");
  EXPECT_EQ(searched, NerState::kFailed);
}

TEST(RecognizerService, MaskingReportsWhetherNamesWereSearched) {
  orv::testing::TempDir dir("orv-ner-searched");
  LocalVault vault(dir.path() / "yerel-kasa.db");
  const MaskInput text[] = {{"Ali 12345678901", "clients", ""}};
  NerState searched = NerState::kReady;
  mask_texts(text, vault, "u", nullptr, &searched);
  EXPECT_EQ(searched, NerState::kOff);

  // An empty job is acceptable here because a service with an empty model name never runs it.
  RecognizerService off("", RecognizerJob{});
  mask_texts(text, vault, "u", &off, &searched);
  EXPECT_EQ(searched, NerState::kOff);

  FlakyJob failing;
  RecognizerService failed("org/model", failing.job());
  // Without names "Ali" stays in the text. The number was already masked for this user by the
  // calls above, and the same value keeps token 1.
  EXPECT_EQ(mask_texts(text, vault, "u", &failed, &searched).front().masked_text, "Ali [TCKN_1]");
  EXPECT_EQ(searched, NerState::kFailed);

  // A component that throws on the text: names were not searched; where they are
  // required, nothing is masked.
  struct Throwing : NerComponent {
    std::vector<NerRecord> run(const std::string&) const override { throw std::runtime_error("boom"); }
  };
  for (const bool required : {false, true}) {
    RecognizerPolicy policy;
    policy.required = required;
    // The preparation itself succeeds; the failure comes only when the component runs on a text.
    // It must still count as names not searched, although the service has its component.
    RecognizerService broken("org/model", [](RecognizerProgress&) { return std::make_shared<Throwing>(); }, {}, policy);
    if (required) {
      // User "w" is used by no other call, so an empty token list proves that the refused call
      // stored nothing.
      EXPECT_THROW(mask_texts(text, vault, "w", &broken, &searched), NerUnavailable);
      EXPECT_TRUE(vault.all_tokens("w").empty());
    } else {
      EXPECT_EQ(mask_texts(text, vault, "v", &broken, &searched).front().masked_text, "Ali [TCKN_1]");
      EXPECT_EQ(searched, NerState::kFailed);
    }
  }
}

// A request's untyped fields masked together find, field by field, exactly the names and
// tokens that masking each field alone finds: a field's names never depend on the fields
// beside it. The tiny model reads context (attention over its window), so fields that
// shared windows would be labelled differently.
TEST(RecognizerService, FieldsMaskedTogetherMaskAsEachAlone) {
  struct ModelProvider : NerProvider {
    // Hands over an already loaded model without a service, so waits and retries play no part in
    // the comparison.
    std::shared_ptr<const NerComponent> component() override { return model; }
    std::shared_ptr<const NerComponent> model;
  } ner;
  ner.model = ner::BertNerModel::load(ner::testing::snapshot_dir(), ner::Precision::kFp32);
  const char* words[] = {"Ahmet", "Yılmaz", "Ayşe", "Demir", "Ankara'da", "İstanbul", "İzmir'in", "Orvanta",
                         "Kasa", "avukat", "mahkeme", "dosya", "ile", "ve", "bir", "geldi", "İpek", "Işık",
                         "müvekkil", "duruşma", "12345678901", "TL", "no", "Kadıköy", "sözleşme"};
  // The fixed seed repeats the texts from run to run, but the distributions may differ between
  // standard libraries. The test therefore compares two maskings with each other and not with
  // stored results.
  std::mt19937 rng(36);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    // Mostly a few words; every tenth longer than one window of the model.
    const int n = i % 10 == 9 ? 40 : std::uniform_int_distribution<int>(1, 9)(rng);
    std::string t;
    for (int w = 0; w < n; ++w) {
      // The upper index 24 is inclusive and matches the 25 entries of words, so it must change
      // whenever the list does.
      t += (w == 0 ? "" : " ") + std::string(words[std::uniform_int_distribution<std::size_t>(0, 24)(rng)]);
    }
    texts.push_back(t);
  }
  std::vector<MaskInput> inputs;
  for (const std::string& t : texts) inputs.push_back({t, "clients", ""});

  orv::testing::TempDir dir("orv-ner-fields");
  LocalVault together(dir.path() / "together.db");
  LocalVault alone(dir.path() / "alone.db");
  NerState searched = NerState::kPending;
  const std::vector<MaskResult> batch = mask_texts(inputs, together, "u", &ner, &searched);
  EXPECT_EQ(searched, NerState::kReady);
  std::size_t named = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Masks the fields in the order of the batch, into a vault of its own. Token numbers depend on
    // that order, so a different one would break the comparison even with equal names.
    const MaskResult one = mask_text(texts[i], alone, "u", "clients", &ner);
    EXPECT_EQ(batch[i].masked_text, one.masked_text);
    EXPECT_EQ(batch[i].count, one.count);
    named += one.masked_text.find("[KISI_") != std::string::npos || one.masked_text.find("[YER_") != std::string::npos ||
             one.masked_text.find("[KURUM_") != std::string::npos;
  }
  // Both vaults took their tokens in the same order: the same mappings.
  const auto mappings = [](LocalVault& v) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const TokenEntry& e : v.all_tokens("u")) out.emplace_back(e.scope, e.token, e.value);
    return out;
  };
  EXPECT_EQ(mappings(together), mappings(alone));
  // Guards against an empty success: if the model found no names, both sides would agree
  // trivially. Of the 300 texts at least 76 must contain a name token.
  EXPECT_GT(named, inputs.size() / 4);
}

TEST(RecognizerService, StopEndsWaitingLookupsAtOnce) {
  HeldJob held;
  ManualClock clock;
  // The lookups could wait ten minutes, so their return within five seconds can only come from
  // stop().
  RecognizerService service("org/model", held.job(1, 2), {}, clock.policy(std::chrono::minutes(10)));
  std::vector<std::future<NerLookup>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return service.lookup(true); }));
  }
  held.entered.get_future().wait();
  // Gives the four threads time to get into their lookups, so that stop() has real waiters to
  // wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t0 = std::chrono::steady_clock::now();
  service.stop();
  for (auto& w : waiting) {
    const NerLookup l = w.get();
    EXPECT_TRUE(l.refused);
    EXPECT_EQ(l.refusal, msg::kNerStopping);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(service.lookup(true).refused);
  EXPECT_EQ(service.prepare().attempts, 1u);  // nothing new starts
}

TEST(RecognizerService, ModelLoadStopsBetweenTensors) {
  int asked = 0;
  // The callback answers false three times and true on the fourth call. A final count of 4 shows
  // that loading gave up at the first true and did not ask again.
  EXPECT_THROW(ner::BertNerModel::load(ner::testing::snapshot_dir(), ner::Precision::kFp32, [&] { return ++asked > 3; }),
               ner::LoadStopped);
  EXPECT_EQ(asked, 4);
  EXPECT_NE(ner::BertNerModel::load(ner::testing::snapshot_dir(), ner::Precision::kFp32, [] { return false; }), nullptr);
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
  // Held by a unique_ptr so that the test can destroy the service at a chosen moment, while the
  // job is still running.
  auto service = std::make_unique<RecognizerService>("org/model", [&](RecognizerProgress& p) {
    entered.set_value();
    while (!p.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw RecognizerFailure("durdu");
    // Never reached, but the lambda's return type is deduced from it; without it the type would be
    // void and the lambda would not fit a job that returns a component.
    return std::shared_ptr<const NerComponent>();
  });
  service->prepare();
  entered.get_future().wait();
  service.reset();  // joins: returns only because the job saw the stop
}

TEST(RecognizerService, SettingsComeFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const auto settings = [](const Env& env) {
    // The lookup returns nullopt for an unset variable and an empty string for one set to nothing.
    // The model setting depends on that difference: unset gives the default, empty turns names
    // off.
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
  // The path is taken as written, blanks included, whereas the wait in seconds below accepts
  // blanks around its number.
  EXPECT_EQ(settings({{"NER_MODEL_PATH", " /opt/model "}}).model, " /opt/model ");
  EXPECT_EQ(settings({{"HF_ENDPOINT", "http://127.0.0.1:9"}}).hub.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(settings({{"HF_TOKEN", "hf_gizli"}}).hub.token, "hf_gizli");
  for (const char* on : {"1", "true", "YES", "On"}) EXPECT_TRUE(settings({{"HF_HUB_OFFLINE", on}}).offline) << on;
  for (const char* off : {"0", "", "false", "no"}) EXPECT_FALSE(settings({{"HF_HUB_OFFLINE", off}}).offline) << off;
  EXPECT_EQ(settings({{"HF_HUB_CACHE", "/c"}, {"HOME", "/h"}}).cache.hf_hub_cache, "/c");
  EXPECT_EQ(settings({}).wait, std::chrono::seconds(30));
  EXPECT_FALSE(settings({}).required);
  // Zero is a valid wait. A negative number, a unit suffix or an empty value falls back to the
  // default of 30 seconds.
  const std::pair<const char*, int> waits[] = {{"0", 0}, {" 2 ", 2}, {"120", 120}, {"-1", 30}, {"2s", 30}, {"", 30}};
  for (const auto& [text, seconds] : waits) {
    EXPECT_EQ(settings({{"ORV_NER_WAIT_SECONDS", text}}).wait, std::chrono::seconds(seconds)) << text;
  }
  for (const char* on : {"1", "TRUE", "yes", "on"}) EXPECT_TRUE(settings({{"ORV_NER_REQUIRED", on}}).required) << on;
  for (const char* off : {"0", "", "hayır"}) EXPECT_FALSE(settings({{"ORV_NER_REQUIRED", off}}).required) << off;
}

TEST(RecognizerService, BuiltInJobWithoutAModelFailsWithAReason) {
  RecognizerSettings s;
  s.model = "/nonexistent/orv-ner-model";
  // Built from settings alone, so the service's own job runs instead of a stub; the path does not
  // exist and the attempt has to fail.
  RecognizerService service(s);
  EXPECT_EQ(as_result(detect("Ali 12345678901", &service)), (Result{{"TCKN", {"12345678901"}}}));
  EXPECT_EQ(service.status().state, RecognizerState::kFailed);
  EXPECT_FALSE(service.status().detail.empty());
}

}  // namespace
}  // namespace orv
