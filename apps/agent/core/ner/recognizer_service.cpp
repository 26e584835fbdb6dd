/*
 * Reads the settings from the environment and runs the recognizer's state machine. A waiting
 * lookup or prepare() starts a try; its thread runs the job without the lock, reports progress
 * through short locked updates, and finally publishes a component or a failure and wakes the
 * waiting lookups. Methods ending in _locked expect the caller to hold the lock. Once a component
 * is published it stays, and lookups then read it without locking. Stopping is one-way: the flag
 * is never cleared, and no try starts after it is set.
 */
#include "ner/recognizer_service.h"

#include "text/messages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace orv {

namespace {

bool is_true(std::string v) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::optional<std::chrono::seconds> whole_seconds(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text: "30s", "1.5" and "-5" are refused, and so is a value too
  // large for 32 bits.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  // Anything above a day is cut to a day: "100000" gives 86400 seconds.
  return std::chrono::seconds(std::min<std::uint32_t>(n, 24 * 3600));
}

// Whole seconds from `from` to `to`, rounded up, at least 0.
std::int64_t seconds_until(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  // Rounding up keeps a caller from coming back too early: 1001 ms gives 2 s, 1000 ms gives 1 s.
  return (ms + 999) / 1000;
}

// Megabytes with one decimal and a decimal comma: "185,3".
std::string megabytes(std::uint64_t bytes) {
  // The divisor is a tenth of 1048576 bytes, and half of it is added first to round to the nearest
  // tenth: 1048576 bytes give 10 tenths, "1,0".
  const std::uint64_t tenths = (bytes + 52428) / 104858;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

}  // namespace

RecognizerSettings recognizer_settings(const std::function<std::optional<std::string>(const char*)>& env) {
  RecognizerSettings s;
  if (auto model = env("NER_MODEL_PATH")) s.model = *model;
  s.cache = ner::hub_env_from(env);
  // An empty endpoint keeps the default, whereas an empty model name above is taken as it is.
  if (auto endpoint = env("HF_ENDPOINT"); endpoint && !endpoint->empty()) s.hub.endpoint = *endpoint;
  if (auto token = env("HF_TOKEN")) s.hub.token = *token;
  if (auto offline = env("HF_HUB_OFFLINE")) s.offline = is_true(*offline);
  if (auto precision = env("ORV_NER_PRECISION")) s.precision = ner::parse_precision(*precision);
  if (auto wait = env("ORV_NER_WAIT_SECONDS")) s.wait = whole_seconds(*wait).value_or(s.wait);
  if (auto required = env("ORV_NER_REQUIRED")) s.required = is_true(*required);
  if (auto texts = env("ORV_NER_CHECK_TEXTS")) s.check_texts = *texts;
  // Only the exact text "off" drops the guard; "OFF" or an empty value leaves it on.
  if (auto guard = env("ORV_NER_GUARD")) s.guarded = *guard != "off";
  if (auto kernels = env("ORV_NER_KERNELS")) s.kernels = *kernels;
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const auto v = env(name);
    // A value that is not positive passes the choice on: with "0" in the first variable, the
    // second unset and "8" in the third, the pool gets 8 threads.
    if (v && std::atoi(v->c_str()) > 0) {
      s.threads = std::atoi(v->c_str());
      break;
    }
  }
  return s;
}

const char* state_name(RecognizerState state) {
  switch (state) {
    case RecognizerState::kIdle: return "idle";
    case RecognizerState::kFetching: return "fetching";
    case RecognizerState::kLoading: return "loading";
    case RecognizerState::kReady: return "ready";
    case RecognizerState::kFailed: return "failed";
    case RecognizerState::kOff: return "off";
  }
  return "failed";
}

class RecognizerService::Progress final : public RecognizerProgress {
 public:
  explicit Progress(RecognizerService& s) : s_(s) {}
  void fetching(std::uint64_t done, std::uint64_t total) override { s_.update(done, total); }
  void loading() override { s_.loading(); }
  // Relaxed order is enough, since the flag announces no other data to the job.
  bool stop_requested() const override { return s_.stop_.load(std::memory_order_relaxed); }

 private:
  RecognizerService& s_;
};

// The fetch query captures its own copy of the settings, because it runs at the start of each try,
// after this constructor has returned.
RecognizerService::RecognizerService(const RecognizerSettings& settings)
    : RecognizerService(settings.model, hub_recognizer_job(settings),
                        [settings] { return hub_recognizer_will_fetch(settings); },
                        RecognizerPolicy{.wait = settings.wait, .required = settings.required, .clock = {}}) {
  // No try can be under way yet, as threads start only from lookup() or prepare(), so this
  // object's first load sees these settings.
  apply_compute_settings(settings);
}

RecognizerService::RecognizerService(std::string model, RecognizerJob job, std::function<bool()> will_fetch,
                                     RecognizerPolicy policy)
    : job_(std::move(job)), will_fetch_(std::move(will_fetch)), policy_(std::move(policy)) {
  status_.model = std::move(model);
  // Tests the members, since the parameters have been moved from. Nothing leads out of the off
  // state later.
  if (status_.model.empty() || !job_) {
    status_.state = RecognizerState::kOff;
    status_.detail = msg::kNerOff;
  } else {
    status_.detail = msg::kNerIdle;
  }
}

RecognizerService::~RecognizerService() {
  stop();
  std::thread worker;
  {
    MutexLock lock(mu_);
    // The thread is taken out under the lock but joined outside it: run() needs the lock to
    // publish its outcome, so joining while holding it would deadlock. With the stop flag set, no
    // new thread can take its place.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void RecognizerService::stop() {
  {
    // Under the lock, so that a lookup between its test of the flag and its wait cannot
    // miss the wake-up.
    MutexLock lock(mu_);
    stop_.store(true);
  }
  settled_cv_.notify_all();
}

RecognizerService::Clock::time_point RecognizerService::now() const {
  return policy_.clock ? policy_.clock() : Clock::now();
}

bool RecognizerService::in_progress() const {
  return status_.state == RecognizerState::kFetching || status_.state == RecognizerState::kLoading;
}

RecognizerStatus RecognizerService::status() const {
  const auto t = now();
  MutexLock lock(mu_);
  return status_locked(t);
}

RecognizerStatus RecognizerService::status_locked(Clock::time_point t) const {
  RecognizerStatus s = status_;
  if (s.state == RecognizerState::kFailed) {
    // The full sentence is put together on the copy; the stored detail still holds the text of the
    // try that failed.
    s.detail = failure_ + (retryable_ ? msg::kNerFailedRetrySuffix : msg::kNerFailedFinalSuffix);
    // 0 means that a try is due, not that one is running.
    if (retryable_) s.next_try_in = seconds_until(t, next_try_);
  }
  if (s.state == RecognizerState::kReady && component_) {
    if (const auto stats = component_->precision_stats()) {
      s.precision = stats->precision;
      s.rerun_share = stats->windows == 0 ? 0.0 : static_cast<double>(stats->rerun_windows) / stats->windows;
    }
  }
  return s;
}

RecognizerStatus RecognizerService::prepare() {
  const auto t = now();
  MutexLock lock(mu_);
  // A running try is left alone, and ready and off are final. Unlike lookup(), this ignores the
  // pause and the retryable flag.
  if (!stop_.load() && (status_.state == RecognizerState::kIdle || status_.state == RecognizerState::kFailed)) {
    start_locked();
  }
  return status_locked(t);
}

std::shared_ptr<const NerComponent> RecognizerService::component() { return lookup(true).component; }

NerLookup RecognizerService::lookup(bool wait) {
  // The acquire load pairs with the release store in run(): whoever sees true also sees the
  // finished component_, which is not written again.
  if (ready_.load(std::memory_order_acquire)) {
    NerLookup l;
    l.state = NerState::kReady;
    l.component = component_;
    l.required = policy_.required;
    return l;
  }
  auto t = now();
  MutexLock lock(mu_);
  if (wait && !stop_.load()) {
    // A failed recognizer is tried again here only if the failure was retryable and its pause is
    // over; otherwise the lookup reports the failure at once.
    const bool due = status_.state == RecognizerState::kIdle ||
                     (status_.state == RecognizerState::kFailed && retryable_ && t >= next_try_);
    if (due) start_locked();
    if (in_progress()) {
      // Waited on the real clock: the policy's clock only places the retries.
      settled_cv_.wait_for(mu_, policy_.wait, [this] {
        // Tells the thread-safety analysis that the lock is held inside the lambda, which it
        // cannot work out itself.
        mu_.assert_held();
        return stop_.load() || !in_progress();
      });
      // The wait may have taken long, and a failure during it needs its retry time counted from
      // now.
      t = now();
    }
  }
  return lookup_locked(wait, t);
}

// Decides what a request gets from the present state. Off and ready return early and are not
// refused; a failure is refused only when names are required, and a pending state only for a
// caller that waited, unless the service is stopping.
NerLookup RecognizerService::lookup_locked(bool wait, Clock::time_point t) const {
  NerLookup l;
  l.required = policy_.required;
  switch (status_.state) {
    case RecognizerState::kOff:
      l.state = NerState::kOff;
      return l;
    case RecognizerState::kReady:
      l.state = NerState::kReady;
      l.component = component_;
      return l;
    case RecognizerState::kFailed:
      l.state = NerState::kFailed;
      break;
    default:
      l.state = NerState::kPending;
      break;
  }
  if (stop_.load()) {
    l.refused = true;
    l.refusal = msg::kNerStopping;
  } else if (l.state == NerState::kPending && wait) {
    l.refused = true;
    l.refusal = progress_text() + msg::kNerWaitSuffix;
    // When the transfer's rate is known: about when the rest will be there.
    std::int64_t retry = 5;
    const auto elapsed = std::chrono::duration<double>(rate_last_ - rate_since_).count();
    // These tests keep the estimate sound: enough time has passed for a rate, the rate is above 0,
    // and the unsigned subtraction below cannot wrap, as it would with an unknown total of 0.
    if (status_.state == RecognizerState::kFetching && rate_started_ && elapsed > 0.5 &&
        status_.bytes_done > rate_base_ && status_.bytes_total >= status_.bytes_done) {
      const double rate = static_cast<double>(status_.bytes_done - rate_base_) / elapsed;
      // With 100 units done in 10 s out of 300, the rate is 10 a second and the rest takes 20 s,
      // so the answer is 21.
      retry = static_cast<std::int64_t>(static_cast<double>(status_.bytes_total - status_.bytes_done) / rate) + 1;
    }
    // Long downloads are told 60 s at most and simply ask again.
    l.retry_after = std::clamp<std::int64_t>(retry, 1, 60);
  } else if (l.state == NerState::kFailed && policy_.required) {
    l.refused = true;
    l.refusal = msg::kNerRequiredPrefix + failure_;
    // At least 1, even when the pause has just ended.
    if (retryable_) l.retry_after = std::max<std::int64_t>(1, seconds_until(t, next_try_));
  }
  return l;
}

std::string RecognizerService::progress_text() const {
  if (status_.state == RecognizerState::kLoading) return msg::kNerWaitLoading;
  std::string text = msg::kNerWaitFetching;
  const std::uint64_t done = status_.bytes_done, total = status_.bytes_total;
  if (total > 0 && done <= total) {
    // With 52428800 of 209715200 bytes this adds " (%25; 50,0 / 200,0 MB)". An unknown or too
    // small total leads to the branch below, which shows only the amount done.
    text += " (%" + std::to_string(done * 100 / total) + "; " + megabytes(done) + " / " + megabytes(total) + " MB)";
  } else if (done > 0) {
    text += " (" + megabytes(done) + " MB)";
  }
  return text;
}

// The caller holds the lock and has tested the stop flag and the state. The old thread must be
// joined first, because assigning to a joinable std::thread ends the program.
void RecognizerService::start_locked() {
  // The previous try's thread has published its outcome and only returns now.
  if (worker_.joinable()) worker_.join();
  bool fetch = false;
  try {
    fetch = will_fetch_ && will_fetch_();
  } catch (...) {
  }
  ++status_.attempts;
  // The state changes before the lock is released, so a second caller sees a try in progress and
  // does not start another.
  status_.state = fetch ? RecognizerState::kFetching : RecognizerState::kLoading;
  status_.detail = fetch ? msg::kNerFetching : msg::kNerLoading;
  // Makes the next report open a new measurement; otherwise the pause between two tries would
  // count as transfer time.
  rate_started_ = false;
  worker_ = std::thread([this] { run(); });
}

void RecognizerService::update(std::uint64_t done, std::uint64_t total) {
  const auto t = now();
  MutexLock lock(mu_);
  status_.state = RecognizerState::kFetching;
  status_.detail = msg::kNerFetching;
  status_.bytes_done = done;
  status_.bytes_total = total;
  // A count below the base means the transfer began again, so the rate is measured afresh from
  // there.
  if (!rate_started_ || done < rate_base_) {
    rate_started_ = true;
    rate_since_ = t;
    rate_base_ = done;
  }
  rate_last_ = t;
}

void RecognizerService::loading() {
  MutexLock lock(mu_);
  status_.state = RecognizerState::kLoading;
  status_.detail = msg::kNerLoading;
}

// The body of the worker thread. No exception from the job may leave it, since that would end the
// process; each becomes a failure with a reason, and unknown ones count as retryable.
void RecognizerService::run() {
  std::shared_ptr<const NerComponent> component;
  std::string failure;
  bool retryable = true;
  Progress progress(*this);
  try {
    component = job_(progress);
    // A job that returns nothing without throwing is a failure too.
    if (!component) failure = msg::kNerUnexpected;
  } catch (const RecognizerFailure& e) {
    failure = e.what();
    retryable = e.retryable;
  } catch (...) {
    failure = msg::kNerUnexpected;
  }
  const auto t = now();
  {
    MutexLock lock(mu_);
    if (component) {
      component_ = std::move(component);
      status_.state = RecognizerState::kReady;
      status_.detail = msg::kNerReady;
      failures_ = 0;
      // Must come after component_ is set, because lookups that see the flag read the component
      // without the lock.
      ready_.store(true, std::memory_order_release);
    } else {
      status_.state = RecognizerState::kFailed;
      failure_ = std::move(failure);
      retryable_ = retryable;
      ++failures_;
      // 30 s, 60 s, 120 s, ... up to the longest pause.
      auto pause = policy_.first_pause;
      // The third failure in a row doubles twice, to 120 s. The sixth reaches 960 s, which the
      // next line cuts to 900 s with the default policy. Stopping at the longest pause also keeps
      // the value from growing without bound.
      for (std::uint32_t i = 1; i < failures_ && pause < policy_.longest_pause; ++i) pause *= 2;
      next_try_ = t + std::min(pause, policy_.longest_pause);
    }
  }
  // Sent after the lock is released, so that woken lookups can take it at once and find the
  // settled state.
  settled_cv_.notify_all();
}

}  // namespace orv
