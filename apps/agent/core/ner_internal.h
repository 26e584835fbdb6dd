// The masking engine's once-only NER loader, and a seam through which C++ tests replace
// what it loads. Nothing here is reachable from a request.
#pragma once

#include "ner.h"

#include <memory>
#include <string>

namespace orv {

// The NER component, or nullptr when none could be loaded. The first call in the process
// marks the load as tried (one atomic step, so exactly one thread attempts it), reads
// NER_MODEL_PATH (unset: kDefaultNerModel; a set value is used as it is, even empty) and
// loads the component, waiting for it; calls made meanwhile on other threads get nullptr
// and do not wait. The outcome is final: a failed load is never retried. Never throws.
std::shared_ptr<const NerComponent> _get_ner();

namespace ner_testing {

using Loader = std::unique_ptr<NerComponent> (*)(const std::string& model_id);

// Returns the loader to "not tried, no component"; later load attempts call `loader`
// (nullptr: the built-in recognizer). Only while no detection runs.
void reset(Loader loader = nullptr);

// Marks the load as tried with `component` as its outcome (nullptr: no component).
void inject(std::shared_ptr<const NerComponent> component);

}  // namespace ner_testing
}  // namespace orv
