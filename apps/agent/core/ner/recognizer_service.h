// The agent's recognizer: one object, owned by the agent, that fetches and loads the
// named-entity model in the background and hands it to the masking engine (as its
// NerProvider).
//
// States: "off" (no model wanted), "idle" (not yet asked), "fetching" (downloading into
// the hub cache), "loading", then "ready" (final) or "failed". The first waiting lookup
// or prepare() starts a try on a background thread; a lookup then waits for it at most
// the policy's wait, prepare() does not. After a failure that another try may mend (the
// network, the disk, a checksum) a new try is due after a pause: 30 s, doubling up to 15
// minutes; it starts with the next waiting lookup or prepare() once the pause is over (no
// timer), and resumes what was fetched. A failure that another try cannot mend (files
// the loader refuses, a model the repository does not have, a missing library) is tried
// again only by prepare(), which also starts a new try at once after any failure. The
// status carries the Turkish reason and whether a retry comes by itself.
//
// Thread safety: every member may be called from any thread. The lock guards the status
// and is never held while fetching or loading. stop() wakes every waiting lookup (they
// are refused) and makes the running try end at its next check; the destructor stops
// and joins the thread.
#pragma once

#include "ner_api/ner_provider.h"
#include "ner/model/bert_encoder.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/hub_fetch.h"
#include "platform/thread_annotations.h"

#include <atomic>
#include <chrono>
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

// Everything the recognizer is set by: where the model comes from and how it computes.
// Read once, when the agent starts, and passed down; nothing below reads the environment.
struct RecognizerSettings {
  std::string model = kDefaultNerModel;  // NER_MODEL_PATH; "" turns the recognizer off
  ner::HubEnv cache;                     // where the hub cache is
  ner::HubFetchOptions hub;              // HF_ENDPOINT, HF_TOKEN
  bool offline = false;                  // HF_HUB_OFFLINE: never touch the network
  ner::Precision precision = ner::Precision::kAuto;  // ORV_NER_PRECISION
  std::chrono::seconds wait{30};  // ORV_NER_WAIT_SECONDS: how long a masking request waits
  bool required = false;          // ORV_NER_REQUIRED: refuse masking while names cannot be searched
  // ORV_NER_CHECK_TEXTS (developers only): a UTF-8 file, one text a line, on which a
  // loaded model must find an entity instead of the built-in texts (a benchmark's
  // synthetic model has a vocabulary of its own).
  std::string check_texts;
  // Developers' switches, for measuring and testing: ORV_NER_GUARD=off runs a reduced
  // precision without its FP32 re-runs; ORV_NER_KERNELS names a narrower kernel family.
  bool guarded = true;
  std::string kernels;
  // The work pool's threads: OPENBLAS_NUM_THREADS, else GOTO_NUM_THREADS, else
  // OMP_NUM_THREADS, as the math libraries read them; 0 (none set): one per core.
  int threads = 0;
};

// From the environment: NER_MODEL_PATH (unset: the default; set, even empty, as it is),
// HF_HUB_CACHE, HF_HOME, XDG_CACHE_HOME, HOME, HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE
// ("1", "true", "yes", "on" in any case), ORV_NER_PRECISION, ORV_NER_WAIT_SECONDS (a whole
// number of seconds, white space around it ignored; anything else keeps the default),
// ORV_NER_REQUIRED (as HF_HUB_OFFLINE), ORV_NER_CHECK_TEXTS, ORV_NER_GUARD ("off"),
// ORV_NER_KERNELS, and the thread variables (the first positive one; its leading digits,
// else 0).
RecognizerSettings recognizer_settings(const std::function<std::optional<std::string>(const char*)>& env);

// The process-wide parts of the settings (the kernel family, the work pool's size), for
// the first model that loads; unset ones change nothing, and so does a call after the
// first load.
void apply_compute_settings(const RecognizerSettings& settings);

// A component for `model_id` (a local folder or "org/name" found in the hub cache of
// `settings`), loaded with its precision and guard. Returns nullptr when no usable model
// is there; never throws and never touches the network.
std::unique_ptr<NerComponent> load_ner_component(const std::string& model_id,
                                                 const RecognizerSettings& settings) noexcept;

enum class RecognizerState { kIdle, kFetching, kLoading, kReady, kFailed, kOff };
const char* state_name(RecognizerState state);  // "idle", "fetching", ...

struct RecognizerStatus {
  RecognizerState state = RecognizerState::kIdle;
  std::string model;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string detail;  // a Turkish sentence a user can act on
  std::uint32_t attempts = 0;                // tries started in this run
  std::optional<std::int64_t> next_try_in;   // failed: whole seconds until a retry may start by itself
  // Once ready: the arithmetic in use ("fp32", "bf16", "int8") and the share of windows
  // the reduced precisions' guard gave to FP32 (run again, or in FP32 alone).
  std::optional<std::string> precision;
  std::optional<double> rerun_share;
};

// What a preparation job reports while it runs.
class RecognizerProgress {
 public:
  virtual ~RecognizerProgress() = default;
  virtual void fetching(std::uint64_t done, std::uint64_t total) = 0;
  virtual void loading() = 0;
  virtual bool stop_requested() const = 0;
};

// A preparation that failed; what() is the Turkish reason. `retryable`: another try may
// mend it without the user doing anything.
struct RecognizerFailure : std::runtime_error {
  explicit RecognizerFailure(const std::string& why, bool retry = true) : std::runtime_error(why), retryable(retry) {}
  bool retryable;
};

// How the service waits and retries; the defaults are the agent's.
struct RecognizerPolicy {
  std::chrono::milliseconds wait{30000};  // longest wait of a lookup for a try under way
  bool required = false;                  // refuse lookups while the recognizer is failed
  std::chrono::milliseconds first_pause{30000};
  std::chrono::milliseconds longest_pause{15 * 60 * 1000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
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
  // `will_fetch`, when given, tells at the start of a try whether the job begins with a
  // download, so that the status says "fetching" rather than "loading" from the first
  // moment.
  RecognizerService(std::string model, RecognizerJob job, std::function<bool()> will_fetch = {},
                    RecognizerPolicy policy = {});
  ~RecognizerService() override;
  RecognizerService(const RecognizerService&) = delete;
  RecognizerService& operator=(const RecognizerService&) = delete;

  RecognizerStatus status() const EXCLUDES(mu_);
  // Starts a try when idle or failed; the status right after.
  RecognizerStatus prepare() EXCLUDES(mu_);
  // Refuses every lookup from now on, wakes those that wait, and asks the running try to
  // end. Returns at once.
  void stop() EXCLUDES(mu_);

  NerLookup lookup(bool wait) override EXCLUDES(mu_);
  // A waiting lookup's component, or nullptr.
  std::shared_ptr<const NerComponent> component() override EXCLUDES(mu_);

 private:
  class Progress;
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const;
  bool in_progress() const REQUIRES(mu_);
  void start_locked() REQUIRES(mu_);
  RecognizerStatus status_locked(Clock::time_point t) const REQUIRES(mu_);
  NerLookup lookup_locked(bool wait, Clock::time_point t) const REQUIRES(mu_);
  std::string progress_text() const REQUIRES(mu_);
  void run() EXCLUDES(mu_);
  void update(std::uint64_t done, std::uint64_t total) EXCLUDES(mu_);
  void loading() EXCLUDES(mu_);

  const RecognizerJob job_;
  const std::function<bool()> will_fetch_;
  const RecognizerPolicy policy_;
  mutable Mutex mu_;
  CondVar settled_cv_;  // a try ended, or stop()
  RecognizerStatus status_ GUARDED_BY(mu_);  // detail and next_try_in made on reading
  std::string failure_ GUARDED_BY(mu_);  // the last failure's reason
  bool retryable_ GUARDED_BY(mu_) = false;
  std::uint32_t failures_ GUARDED_BY(mu_) = 0;  // in a row
  Clock::time_point next_try_ GUARDED_BY(mu_){};  // when failed and retryable_
  // The transfer rate of the running try, from its first report on.
  Clock::time_point rate_since_ GUARDED_BY(mu_){};
  std::uint64_t rate_base_ GUARDED_BY(mu_) = 0;
  Clock::time_point rate_last_ GUARDED_BY(mu_){};
  bool rate_started_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);  // the last try's, joined before the next and by the destructor
  std::atomic<bool> stop_{false};
  // Set once, after component_ is final: readers that see it read component_ without mu_.
  std::atomic<bool> ready_{false};
  std::shared_ptr<const NerComponent> component_;
};

}  // namespace orv
