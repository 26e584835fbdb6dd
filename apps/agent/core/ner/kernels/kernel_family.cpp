/*
 * Picks one kernel family for the process from what the CPU can run in FP32, optionally overridden
 * by an environment variable, and maps families to names. The same names are the values the
 * variable accepts, so renaming one changes the switch.
 */
#include "ner/kernels/packed_gemm.h"
#include "platform/platform.h"

#include <string>

namespace orv::ner {

KernelFamily kernel_family() {
  static const KernelFamily chosen = [] {
    const KernelFamily widest = packed_kernels_available(GemmKind::kF32, KernelFamily::kAvx512) ? KernelFamily::kAvx512
                                : packed_kernels_available(GemmKind::kF32, KernelFamily::kAvx2) ? KernelFamily::kAvx2
                                                                                                : KernelFamily::kNone;
    // Developers' switch for measuring and testing the narrower paths on a wider CPU.
    const auto wanted = platform::environment_variable("ORV_NER_KERNELS");
    if (!wanted) return widest;
    if (*wanted == "blas") return KernelFamily::kNone;
    for (const KernelFamily f : {KernelFamily::kAvx2, KernelFamily::kAvx512}) {
      // A family the CPU cannot run is passed over: asking for avx512 on an AVX2 machine ends in
      // the widest family, avx2.
      if (*wanted == kernel_family_name(f) && packed_kernels_available(GemmKind::kF32, f)) return f;
    }
    return widest;
  }();
  return chosen;
}

const char* kernel_family_name(KernelFamily family) {
  switch (family) {
    case KernelFamily::kAvx512: return "avx512";
    case KernelFamily::kAvx2: return "avx2";
    case KernelFamily::kNone: break;
  }
  return "blas";
}

}  // namespace orv::ner
