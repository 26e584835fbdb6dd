// The agent's recognizer: one object, owned by the agent, that fetches and loads the
// named-entity model at most once, in the background, and hands it to the masking
// engine (as its NerProvider).
//
// States: "off" (no model wanted), "idle" (not yet asked), "fetching" (downloading into
// the hub cache), "loading", then "ready" or "failed". The first component() call or
// prepare() starts one background thread; component() then waits for the outcome,
// prepare() does not. A failure is final for the process (the next start tries again
// and resumes what was fetched); its Turkish reason is in the status.
//
// Thread safety: every member may be called from any thread. The lock guards only the
// status and is never held while fetching or loading. The destructor stops a fetch in
// progress and joins the thread; callers must not be waiting in component() then.
#pragma once

#include "masking/ner.h"
#include "ner/model/bert_encoder.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/hub_fetch.h"
#include "platform/thread_annotations.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orv {

// What decides where the model comes from; read once, when the agent starts.
struct RecognizerSettings {
  std::string model = kDefaultNerModel;  // NER_MODEL_PATH; "" turns the recognizer off
  ner::HubEnv cache;                     // where the hub cache is
  ner::HubFetchOptions hub;              // HF_ENDPOINT, HF_TOKEN
  bool offline = false;                  // HF_HUB_OFFLINE: never touch the network
  ner::Precision precision = ner::Precision::kAuto;  // ORV_NER_PRECISION
};

// From the environment: NER_MODEL_PATH (unset: the default; set, even empty, as it is),
// HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME, HOME, HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE
// ("1", "true", "yes", "on" in any case), ORV_NER_PRECISION.
RecognizerSettings recognizer_settings(const std::function<std::optional<std::string>(const char*)>& env);

enum class RecognizerState { kIdle, kFetching, kLoading, kReady, kFailed, kOff };
const char* state_name(RecognizerState state);  // "idle", "fetching", ...

struct RecognizerStatus {
  RecognizerState state = RecognizerState::kIdle;
  std::string model;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string detail;  // a Turkish sentence a user can act on
};

// What a preparation job reports while it runs.
class RecognizerProgress {
 public:
  virtual ~RecognizerProgress() = default;
  virtual void fetching(std::uint64_t done, std::uint64_t total) = 0;
  virtual void loading() = 0;
  virtual bool stop_requested() const = 0;
};

// A preparation that failed; what() is the Turkish reason.
struct RecognizerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fetches (when needed) and loads the component; throws RecognizerFailure.
using RecognizerJob = std::function<std::shared_ptr<const NerComponent>(RecognizerProgress&)>;

// The job for `settings`: a folder is loaded as it is; a hub identifier is loaded from
// the cache when the cache holds it completely, else fetched first (unless offline).
RecognizerJob hub_recognizer_job(RecognizerSettings settings);
// Whether that job will start by fetching (a few file-system checks, no network).
bool hub_recognizer_will_fetch(const RecognizerSettings& settings);

class RecognizerService final : public NerProvider {
 public:
  explicit RecognizerService(const RecognizerSettings& settings);
  // `job` prepares the component for `model`; an empty model or no job: off.
  // `will_fetch`, when given, tells at the start whether the job begins with a download,
  // so that the status says "fetching" rather than "loading" from the first moment.
  RecognizerService(std::string model, RecognizerJob job, std::function<bool()> will_fetch = {});
  ~RecognizerService() override;
  RecognizerService(const RecognizerService&) = delete;
  RecognizerService& operator=(const RecognizerService&) = delete;

  RecognizerStatus status() const EXCLUDES(mu_);
  // Starts the preparation when idle; the status right after.
  RecognizerStatus prepare() EXCLUDES(mu_);
  // Starts the preparation when idle and waits for it; the component or nullptr.
  std::shared_ptr<const NerComponent> component() override EXCLUDES(mu_);

 private:
  class Progress;
  void start_locked() REQUIRES(mu_);
  void run() EXCLUDES(mu_);
  void update(RecognizerState state, std::uint64_t done, std::uint64_t total) EXCLUDES(mu_);

  const RecognizerJob job_;
  const std::function<bool()> will_fetch_;
  mutable Mutex mu_;
  CondVar settled_cv_;
  RecognizerStatus status_ GUARDED_BY(mu_);
  std::thread worker_ GUARDED_BY(mu_);  // joined by the destructor
  std::atomic<bool> stop_{false};
  // Set once, after component_ is final: readers that see it read component_ without mu_.
  std::atomic<bool> settled_{false};
  std::shared_ptr<const NerComponent> component_;
};

}  // namespace orv
