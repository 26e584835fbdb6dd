#include "ner/recognizer_service.h"

#include "text/messages.h"

#include <algorithm>
#include <cctype>

namespace orv {

namespace {

bool is_true(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

RecognizerSettings recognizer_settings(const std::function<std::optional<std::string>(const char*)>& env) {
  RecognizerSettings s;
  if (auto model = env("NER_MODEL_PATH")) s.model = *model;
  s.cache = ner::hub_env_from(env);
  if (auto endpoint = env("HF_ENDPOINT"); endpoint && !endpoint->empty()) s.hub.endpoint = *endpoint;
  if (auto token = env("HF_TOKEN")) s.hub.token = *token;
  if (auto offline = env("HF_HUB_OFFLINE")) s.offline = is_true(*offline);
  if (auto precision = env("ORV_NER_PRECISION")) s.precision = ner::parse_precision(*precision);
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
  void fetching(std::uint64_t done, std::uint64_t total) override { s_.update(RecognizerState::kFetching, done, total); }
  void loading() override {
    MutexLock lock(s_.mu_);
    s_.status_.state = RecognizerState::kLoading;
    s_.status_.detail = msg::kNerLoading;
  }
  bool stop_requested() const override { return s_.stop_.load(std::memory_order_relaxed); }

 private:
  RecognizerService& s_;
};

RecognizerService::RecognizerService(const RecognizerSettings& settings)
    : RecognizerService(settings.model, hub_recognizer_job(settings),
                        [settings] { return hub_recognizer_will_fetch(settings); }) {}

RecognizerService::RecognizerService(std::string model, RecognizerJob job, std::function<bool()> will_fetch)
    : job_(std::move(job)), will_fetch_(std::move(will_fetch)) {
  status_.model = std::move(model);
  if (status_.model.empty() || !job_) {
    status_.state = RecognizerState::kOff;
    status_.detail = msg::kNerOff;
    settled_.store(true, std::memory_order_release);
  } else {
    status_.detail = msg::kNerIdle;
  }
}

RecognizerService::~RecognizerService() {
  stop_.store(true);
  std::thread worker;
  {
    MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

RecognizerStatus RecognizerService::status() const {
  MutexLock lock(mu_);
  return status_;
}

RecognizerStatus RecognizerService::prepare() {
  MutexLock lock(mu_);
  start_locked();
  return status_;
}

std::shared_ptr<const NerComponent> RecognizerService::component() {
  if (settled_.load(std::memory_order_acquire)) return component_;
  MutexLock lock(mu_);
  start_locked();
  settled_cv_.wait(mu_, [this] { return settled_.load(std::memory_order_acquire); });
  return component_;
}

void RecognizerService::start_locked() {
  if (status_.state != RecognizerState::kIdle) return;
  // The job reports its own states from here on.
  bool fetch = false;
  try {
    fetch = will_fetch_ && will_fetch_();
  } catch (...) {
  }
  status_.state = fetch ? RecognizerState::kFetching : RecognizerState::kLoading;
  status_.detail = fetch ? msg::kNerFetching : msg::kNerLoading;
  worker_ = std::thread([this] { run(); });
}

void RecognizerService::update(RecognizerState state, std::uint64_t done, std::uint64_t total) {
  MutexLock lock(mu_);
  status_.state = state;
  status_.detail = msg::kNerFetching;
  status_.bytes_done = done;
  status_.bytes_total = total;
}

void RecognizerService::run() {
  std::shared_ptr<const NerComponent> component;
  std::string failure;
  Progress progress(*this);
  try {
    component = job_(progress);
    if (!component) failure = msg::kNerUnexpected;
  } catch (const RecognizerFailure& e) {
    failure = e.what();
  } catch (...) {
    failure = msg::kNerUnexpected;
  }
  MutexLock lock(mu_);
  component_ = std::move(component);
  if (component_) {
    status_.state = RecognizerState::kReady;
    status_.detail = msg::kNerReady;
  } else {
    status_.state = RecognizerState::kFailed;
    status_.detail = failure + msg::kNerFailedSuffix;
  }
  settled_.store(true, std::memory_order_release);
  settled_cv_.notify_all();
}

}  // namespace orv
