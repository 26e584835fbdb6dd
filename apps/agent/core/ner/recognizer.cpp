#include "ner.h"
#include "ner/bert_ner.h"
#include "ner/hub_cache.h"

namespace orv {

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
