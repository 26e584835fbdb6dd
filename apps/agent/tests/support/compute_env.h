// Included by the recognizer's test programs that CTest runs again with ORV_NER_KERNELS
// and the thread variables set: the kernel family and the work pool's size from this
// program's environment before any test runs, as the agent takes them from its
// configuration. An inline variable, so applied once per program however many of its
// files include this.
#pragma once

#include "support/recognizer_env.h"

namespace orv::testing {

[[maybe_unused]] inline const bool kComputeEnvApplied = apply_compute_env();

}  // namespace orv::testing
