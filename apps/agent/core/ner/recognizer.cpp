/*
 * Turns the recognizer settings into a loaded, checked model. The service's background thread runs
 * the job, in which prepare() settles on a model folder (named by the user, cached, or freshly
 * fetched), loads it and tries it on texts before handing it over. Known library errors leave as
 * RecognizerFailure, whose flag tells the service whether to try again by itself. The query
 * whether a fetch will come tests the same conditions as prepare(), so the two must change
 * together. A separate path loads from a folder or the cache alone, with no progress and no
 * reasons.
 */
#include "text/messages.h"
#include "ner_api/ner_provider.h"
#include "ner/model/bert_ner.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/hub_fetch.h"
#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/work_pool.h"
#include "ner/checkpoint/pytorch_checkpoint.h"
#include "ner/recognizer_service.h"
#include "platform/platform.h"

#include <fstream>
#include <new>
#include <optional>
#include <system_error>

namespace orv {

namespace {

namespace fs = std::filesystem;

// Passes the fetcher's reports and its stop test on to the service. It keeps only a reference, so
// it must not outlive the prepare() call that makes it.
class FetchProgress final : public ner::FetchObserver {
 public:
  explicit FetchProgress(RecognizerProgress& p) : p_(p) {}
  void progress(std::uint64_t done, std::uint64_t total) override { p_.fetching(done, total); }
  bool stop_requested() const override { return p_.stop_requested(); }

 private:
  RecognizerProgress& p_;
};

// What another try cannot mend: the repository does not have the model or a file, the
// library is missing, or the cache is open to other accounts (until the user closes it).
bool fetch_failure_retryable(ner::FetchFailure kind) {
  // Kinds not listed here count as retryable, so a kind added to FetchFailure is retried unless it
  // is named.
  return kind != ner::FetchFailure::kNotFound && kind != ner::FetchFailure::kLibrary &&
         kind != ner::FetchFailure::kUntrusted;
}

const char* fetch_failure_text(ner::FetchFailure kind) {
  // There is no default label, so a compiler that checks enum switches can point out a kind
  // without a text; the return below serves values outside the list.
  switch (kind) {
    case ner::FetchFailure::kNetwork: return msg::kNerNetwork;
    case ner::FetchFailure::kNotFound: return msg::kNerNotFound;
    case ner::FetchFailure::kUnauthorized: return msg::kNerUnauthorized;
    case ner::FetchFailure::kServer: return msg::kNerServer;
    case ner::FetchFailure::kDisk: return msg::kNerDisk;
    case ner::FetchFailure::kChecksum: return msg::kNerChecksum;
    case ner::FetchFailure::kStopped: return msg::kNerStopped;
#ifdef _WIN32
    case ner::FetchFailure::kLibrary: return msg::kNerNoWinHttp;
#else
    case ner::FetchFailure::kLibrary: return msg::kNerNoCurl;
#endif
    case ner::FetchFailure::kDiskFull: return msg::kNerDiskFull;
    case ner::FetchFailure::kUntrusted: return msg::kNerCacheUntrusted;
    case ner::FetchFailure::kUnverifiable: return msg::kNerUnverifiable;
    case ner::FetchFailure::kTooLarge: return msg::kNerTooLarge;
    case ner::FetchFailure::kBusy: return msg::kNerCacheBusy;
  }
  return msg::kNerUnexpected;
}

const char* unfit_text(ner::Unfitness kind) {
  switch (kind) {
    case ner::Unfitness::kMissingKinds: return msg::kNerMissingKinds;
    case ner::Unfitness::kNoEntities: return msg::kNerFindsNothing;
    case ner::Unfitness::kNotFinite: return msg::kNerNotFinite;
  }
  return msg::kNerUnexpected;
}

// The developer's texts for the check of a loaded model, one a line; none: the
// built-in ones.
std::vector<std::string> check_texts(const RecognizerSettings& s) {
  std::vector<std::string> texts;
  // Only an unset path may give an empty list. Further down, an empty list means that the file
  // could not be read or held no text, and that is refused.
  if (s.check_texts.empty()) return texts;
  std::ifstream in(platform::utf8_path(s.check_texts), std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    // Binary mode leaves Windows line ends in place: "Ada\r\n" is read as "Ada\r" and stored as
    // "Ada", and a line of just "\r" becomes empty and is skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) texts.push_back(std::move(line));
  }
  if (texts.empty()) throw RecognizerFailure(msg::kNerBadCheckTexts, false);
  return texts;
}

// The cached snapshot when it holds every file the loader reads.
std::optional<fs::path> complete_cached(const RecognizerSettings& s) {
  // A snapshot that lacks files counts as none, so prepare() fetches instead of loading a part of
  // a model.
  const auto cached = ner::resolve_model_dir(s.model, s.cache);
  if (cached && ner::is_complete_model_dir(*cached)) return cached;
  return std::nullopt;
}

// Runs on the service's thread without its lock, which the progress reports take themselves.
// Exceptions not translated here reach the service's run(), which treats them as unexpected and
// retryable.
std::shared_ptr<const NerComponent> prepare(const RecognizerSettings& s, RecognizerProgress& progress) {
  fs::path dir;
  if (ner::names_model_folder(s.model)) {
    dir = platform::utf8_path(s.model);
    const auto trust = platform::folder_trust(dir);
    if (trust == platform::FolderTrust::kMissing || trust == platform::FolderTrust::kNotFolder) {
      throw RecognizerFailure(msg::kNerBadModelId, false);
    }
    // Tests for the one accepted verdict, so a value added to FolderTrust is refused until someone
    // allows it.
    if (trust != platform::FolderTrust::kOwn) throw RecognizerFailure(msg::kNerFolderUntrusted, false);
  } else {
    if (!ner::is_valid_hub_id(s.model)) throw RecognizerFailure(msg::kNerBadModelId, false);
    const auto cache = ner::hub_cache_dir(s.cache);
    // Comes before the cache lookup, so that even a complete snapshot is not loaded from a folder
    // that fails this test.
    if (cache && ner::untrusted_cache_folder(*cache, s.model)) {
      throw RecognizerFailure(msg::kNerCacheUntrusted, false);
    }
    if (const auto cached = complete_cached(s)) {
      dir = *cached;
    } else {
      // Reached only without a complete snapshot, so offline use works once the model is cached.
      // The failure stays retryable: a later try finds a snapshot that has been put there since.
      if (s.offline) throw RecognizerFailure(msg::kNerOffline);
      // The fetch below dereferences `cache` and relies on this test.
      if (!cache) throw RecognizerFailure(msg::kNerNoCache, false);
      // Shows the fetching state before the first real report; with both numbers 0 the progress
      // text leaves out the figures.
      progress.fetching(0, 0);
      FetchProgress observer(progress);
      try {
        dir = ner::fetch_hub_model(s.model, *cache, s.hub, observer);
      } catch (const ner::FetchError& e) {
        throw RecognizerFailure(fetch_failure_text(e.kind), fetch_failure_retryable(e.kind));
      }
    }
  }
  progress.loading();
  // Files the loader refuses stay refused however often they are read: only the user
  // mends them; so does a model that loads but cannot find the names it is there for.
  try {
    auto model = ner::BertNerModel::load(dir, s.precision, [&progress] { return progress.stop_requested(); }, s.guarded);
    // The check comes before the return, so the service never publishes a model that failed it. An
    // unusable texts file also shows up only here, after the load, and its RecognizerFailure
    // passes the handlers below unchanged.
    model->check_serves(check_texts(s));
    return model;
  } catch (const ner::ModelUnfit& e) {
    throw RecognizerFailure(unfit_text(e.kind), false);
  } catch (const ner::LoadStopped&) {
    throw RecognizerFailure(msg::kNerStopped);
  } catch (const ner::LegacyCheckpointError&) {
    throw RecognizerFailure(msg::kNerLegacyFormat, false);
  } catch (const ner::ModelFormatError&) {
    throw RecognizerFailure(msg::kNerBadFiles, false);
  } catch (const std::bad_alloc&) {
    // Retryable, since memory may be free again at a later try.
    throw RecognizerFailure(msg::kNerUnexpected);
  }
}

}  // namespace

// The service calls this with its lock held, so it must stay quick and must not call back into the
// service. A wrong answer only affects the first status, since the job's own reports then set the
// state.
bool hub_recognizer_will_fetch(const RecognizerSettings& s) {
  if (s.model.empty() || ner::names_model_folder(s.model) || !ner::is_valid_hub_id(s.model) || s.offline) return false;
  const auto cache = ner::hub_cache_dir(s.cache);
  return cache && !ner::untrusted_cache_folder(*cache, s.model) && !complete_cached(s);
}

RecognizerJob hub_recognizer_job(RecognizerSettings settings) {
  // The closure owns its settings, because the service calls the job again for each try, long
  // after the caller's copy may be gone.
  return [s = std::move(settings)](RecognizerProgress& progress) { return prepare(s, progress); };
}

void apply_compute_settings(const RecognizerSettings& settings) {
  if (!settings.kernels.empty()) ner::prefer_kernel_family(settings.kernels);
  if (settings.threads > 0) ner::set_pool_threads(settings.threads);
}

std::unique_ptr<NerComponent> load_ner_component(const std::string& model_id,
                                                 const RecognizerSettings& settings) noexcept {
  try {
    const auto dir = ner::resolve_model_dir(model_id, settings.cache);
    if (!dir) return nullptr;
    // The empty stop callback means that this load cannot be interrupted through it, and the check
    // below uses no texts from the settings.
    auto model = ner::BertNerModel::load(*dir, settings.precision, {}, settings.guarded);
    model->check_serves();
    return model;
  } catch (...) {
    // A model that cannot be used means no recognizer, never a failure.
    return nullptr;
  }
}

}  // namespace orv
