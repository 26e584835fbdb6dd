#include "text/messages.h"
#include "masking/ner.h"
#include "ner/model/bert_ner.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/hub_fetch.h"
#include "ner/checkpoint/pytorch_checkpoint.h"
#include "ner/recognizer_service.h"

#include <new>
#include <optional>
#include <system_error>

namespace orv {

namespace {

namespace fs = std::filesystem;

class FetchProgress final : public ner::FetchObserver {
 public:
  explicit FetchProgress(RecognizerProgress& p) : p_(p) {}
  void progress(std::uint64_t done, std::uint64_t total) override { p_.fetching(done, total); }
  bool stop_requested() const override { return p_.stop_requested(); }

 private:
  RecognizerProgress& p_;
};

const char* fetch_failure_text(ner::FetchFailure kind) {
  switch (kind) {
    case ner::FetchFailure::kNetwork: return msg::kNerNetwork;
    case ner::FetchFailure::kNotFound: return msg::kNerNotFound;
    case ner::FetchFailure::kUnauthorized: return msg::kNerUnauthorized;
    case ner::FetchFailure::kServer: return msg::kNerServer;
    case ner::FetchFailure::kDisk: return msg::kNerDisk;
    case ner::FetchFailure::kChecksum: return msg::kNerChecksum;
    case ner::FetchFailure::kStopped: return msg::kNerStopped;
    case ner::FetchFailure::kLibrary: return msg::kNerNoCurl;
  }
  return msg::kNerUnexpected;
}

// The cached snapshot when it holds every file the loader reads.
std::optional<fs::path> complete_cached(const RecognizerSettings& s) {
  const auto cached = ner::resolve_model_dir(s.model, s.cache);
  if (cached && ner::is_complete_model_dir(*cached)) return cached;
  return std::nullopt;
}

std::shared_ptr<const NerComponent> prepare(const RecognizerSettings& s, RecognizerProgress& progress) {
  fs::path dir;
  std::error_code ec;
  if (fs::is_directory(fs::path(s.model), ec)) {
    dir = s.model;
  } else {
    if (!ner::is_valid_hub_id(s.model)) throw RecognizerFailure(msg::kNerBadModelId);
    if (const auto cached = complete_cached(s)) {
      dir = *cached;
    } else {
      if (s.offline) throw RecognizerFailure(msg::kNerOffline);
      const auto cache = ner::hub_cache_dir(s.cache);
      if (!cache) throw RecognizerFailure(msg::kNerNoCache);
      progress.fetching(0, 0);
      FetchProgress observer(progress);
      try {
        dir = ner::fetch_hub_model(s.model, *cache, s.hub, observer);
      } catch (const ner::FetchError& e) {
        throw RecognizerFailure(fetch_failure_text(e.kind));
      }
    }
  }
  progress.loading();
  try {
    return ner::BertNerModel::load(dir, s.precision);
  } catch (const ner::LegacyCheckpointError&) {
    throw RecognizerFailure(msg::kNerLegacyFormat);
  } catch (const ner::ModelFormatError&) {
    throw RecognizerFailure(msg::kNerBadFiles);
  } catch (const std::bad_alloc&) {
    throw RecognizerFailure(msg::kNerUnexpected);
  }
}

}  // namespace

bool hub_recognizer_will_fetch(const RecognizerSettings& s) {
  std::error_code ec;
  return !s.model.empty() && !fs::is_directory(fs::path(s.model), ec) && ner::is_valid_hub_id(s.model) &&
         !s.offline && ner::hub_cache_dir(s.cache) && !complete_cached(s);
}

RecognizerJob hub_recognizer_job(RecognizerSettings settings) {
  return [s = std::move(settings)](RecognizerProgress& progress) { return prepare(s, progress); };
}

std::unique_ptr<NerComponent> load_ner_component(const std::string& model_id) noexcept {
  try {
    const auto dir = ner::resolve_model_dir(model_id, ner::hub_env_from_process());
    if (!dir) return nullptr;
    return ner::BertNerModel::load(*dir);
  } catch (...) {
    // A model that cannot be used means no recognizer, never a failure.
    return nullptr;
  }
}

}  // namespace orv
