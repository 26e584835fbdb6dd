// Linked into the recognizer's test programs: the kernel family and the work pool's size
// from this program's environment before any test runs, as the agent takes them from its
// configuration (CTest runs these programs again with ORV_NER_KERNELS and the thread
// variables set).
#include "support/recognizer_env.h"

namespace {

[[maybe_unused]] const bool kApplied = orv::testing::apply_compute_env();

}  // namespace
