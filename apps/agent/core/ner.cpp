#include "ner_internal.h"
#include "platform.h"

#include <atomic>

namespace orv {
namespace {

std::atomic<bool> _ner_tried{false};
// Published once; readers see nullptr or the complete component.
std::atomic<std::shared_ptr<const NerComponent>> _ner_pipeline;
std::atomic<ner_testing::Loader> _ner_loader{nullptr};

std::shared_ptr<const NerComponent> load_once() noexcept {
  try {
    const std::string model_id =
        platform::environment_variable("NER_MODEL_PATH").value_or(kDefaultNerModel);
    const ner_testing::Loader loader = _ner_loader.load(std::memory_order_acquire);
    return loader ? loader(model_id) : load_ner_component(model_id);
  } catch (...) {
    return nullptr;  // a failed load leaves detection regex-only
  }
}

}  // namespace

std::shared_ptr<const NerComponent> _get_ner() {
  // The plain load keeps the common path free of a write to the shared flag.
  if (!_ner_tried.load(std::memory_order_acquire) &&
      !_ner_tried.exchange(true, std::memory_order_acq_rel)) {
    std::shared_ptr<const NerComponent> loaded = load_once();
    _ner_pipeline.store(loaded, std::memory_order_release);
    return loaded;
  }
  return _ner_pipeline.load(std::memory_order_acquire);
}

namespace ner_testing {

void reset(Loader loader) {
  _ner_loader.store(loader, std::memory_order_release);
  _ner_pipeline.store(nullptr, std::memory_order_release);
  _ner_tried.store(false, std::memory_order_release);
}

void inject(std::shared_ptr<const NerComponent> component) {
  _ner_pipeline.store(std::move(component), std::memory_order_release);
  _ner_tried.store(true, std::memory_order_release);
}

}  // namespace ner_testing
}  // namespace orv
