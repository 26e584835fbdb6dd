// The recognizer's settings from this program's environment, read as the agent reads them
// at start-up, for the test and benchmark programs that run the recognizer's parts
// without the agent: the variables that narrow the kernels, size the work pool, turn the
// guard off or pick a precision reach those parts only through these settings.
#pragma once

#include "ner/recognizer_service.h"
#include "support/platform_support.h"

namespace orv::testing {

inline RecognizerSettings recognizer_settings_from_env() {
  return recognizer_settings([](const char* name) { return get_env(name); });
}

// The process-wide ones (kernel family, pool size), before the first model loads.
inline bool apply_compute_env() {
  apply_compute_settings(recognizer_settings_from_env());
  return true;
}

}  // namespace orv::testing
