/*
 * Probes the CPU once, turns the result into a table of which kernel family can run which kind of
 * product, and picks one family for the process. Data flows one way: probe() fills the features,
 * probed() applies each platform row's test to them, and lookups and the choice read that table.
 * Each stage is cached in a function-local static, so it is computed on first use and then stays
 * fixed. A preferred name therefore counts only if it is set before the first kernel_family()
 * call.
 */
#include "ner/kernels/kernel_table.h"

#include "platform/thread_annotations.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#define ORV_X86 1
#endif

#include <array>
#include <string>
#include <string_view>

namespace orv::ner {
namespace {

#ifdef ORV_X86
// XCR0: which register states the OS saves on a context switch.
__attribute__((target("xsave"))) unsigned long long saved_state() {
  unsigned a = 0, d = 0;
  // ECX = 0 selects XCR0. The instruction faults unless the OS has enabled XSAVE, so probe() tests
  // OSXSAVE before calling here.
  __asm__ volatile("xgetbv" : "=a"(a), "=d"(d) : "c"(0));
  return (static_cast<unsigned long long>(d) << 32) | a;
}
#endif

CpuFeatures probe() {
  CpuFeatures f;
#ifdef ORV_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  // Set ahead of the OSXSAVE exit because SSE4.1 uses only XMM registers, which need no XSAVE
  // support.
  f.sse41 = (c >> 19) & 1;
  const bool osxsave = (c >> 27) & 1;
  if (!osxsave) return f;
  const unsigned long long xcr0 = saved_state();
  // 0x6 is the XMM and upper-YMM state, 0xE0 the mask registers and both parts of the ZMM state.
  // An XCR0 of 0x7 gives ymm without zmm; 0xE7 gives both.
  const bool ymm = (xcr0 & 0x6) == 0x6, zmm = ymm && (xcr0 & 0xE0) == 0xE0;
  f.avx = ymm && ((c >> 28) & 1);
  f.fma = f.avx && ((c >> 12) & 1);
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = f.avx && ((b >> 5) & 1);
  // F (16), DQ (17), BW (30), VL (31)
  f.avx512 = zmm && ((b >> 16) & 1) && ((b >> 17) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1);
  f.avx512_vnni = f.avx512 && ((c >> 11) & 1);
  // EAX of subleaf 0 is the highest subleaf; it is kept here because the next CPUID call
  // overwrites a.
  const unsigned max_sub = a;
  if (max_sub >= 1) {
    __cpuid_count(7, 1, a, b, c, d);
    f.avx_vnni = f.avx2 && ((a >> 4) & 1);
    f.avx512_bf16 = f.avx512 && ((a >> 5) & 1);
  }
#endif
  return f;
}

// The platform table, widest first: each family, its kernels file and what each kind of
// product needs of the CPU.
struct Platform {
  KernelFamily family;
  const char* name;
  const FamilyKernels* kernels;
  bool (*runs)(const CpuFeatures&, GemmKind);
};

// Order matters: kernel_family() takes the first row that runs FP32.
const Platform kPlatforms[] = {
    {KernelFamily::kAvx512, "avx512", &kAvx512Kernels,
     [](const CpuFeatures& f, GemmKind kind) {
       return f.avx512 && (kind == GemmKind::kF32 || (kind == GemmKind::kBf16 && f.avx512_bf16) ||
                           (kind == GemmKind::kInt8 && f.avx512_vnni));
     }},
    {KernelFamily::kAvx2, "avx2", &kAvx2Kernels,
     [](const CpuFeatures& f, GemmKind kind) {
       return f.avx2 && f.fma && (kind == GemmKind::kF32 || (kind == GemmKind::kInt8 && f.avx_vnni));
     }},
    {KernelFamily::kAvx, "avx", &kAvxKernels,
     [](const CpuFeatures& f, GemmKind kind) { return f.avx && kind == GemmKind::kF32; }},
    {KernelFamily::kSse41, "sse41", &kSse41Kernels,
     [](const CpuFeatures& f, GemmKind kind) { return f.sse41 && kind == GemmKind::kF32; }},
    // Every CPU the agent is built for: no family is ever missing.
    {KernelFamily::kGeneric, "generic", &kGenericKernels,
     [](const CpuFeatures&, GemmKind kind) { return kind == GemmKind::kF32; }},
};
constexpr std::size_t kFamilies = std::size(kPlatforms);

const std::array<KernelTable, kFamilies>& probed() {
  static const auto tables = [] {
    std::array<KernelTable, kFamilies> t{};
    const CpuFeatures& f = cpu_features();
    for (std::size_t i = 0; i < kFamilies; ++i) {
      const Platform& p = kPlatforms[i];
      // The three results must stand in the order of GemmKind's values, since has() indexes them
      // by kind.
      t[i] = {p.family, p.name, p.kernels,
              {p.runs(f, GemmKind::kF32), p.runs(f, GemmKind::kBf16), p.runs(f, GemmKind::kInt8)}};
    }
    return t;
  }();
  return tables;
}

// Its kernels pointer is null, so check has() before using a looked-up row's kernels.
const KernelTable kNoKernels{KernelFamily::kNone, "none", nullptr, {false, false, false}};

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe();
  return features;
}

std::span<const KernelTable> kernel_tables() { return probed(); }

const KernelTable& kernel_table(KernelFamily family) {
  for (const KernelTable& t : probed()) {
    if (t.family == family) return t;
  }
  return kNoKernels;
}

namespace {

struct Preference {
  Mutex mu;
  std::string name GUARDED_BY(mu);
};

Preference& preference() {
  static Preference p;
  return p;
}

}  // namespace

void prefer_kernel_family(std::string_view name) {
  Preference& p = preference();
  MutexLock lock(p.mu);
  p.name = name;
}

KernelFamily kernel_family() {
  static const KernelFamily chosen = [] {
    KernelFamily widest = KernelFamily::kNone;
    for (const KernelTable& t : probed()) {
      if (t.has(GemmKind::kF32)) {
        widest = t.family;
        break;
      }
    }
    // Copied out so that the lock is not held during the search.
    std::string wanted;
    {
      Preference& p = preference();
      MutexLock lock(p.mu);
      wanted = p.name;
    }
    if (wanted.empty()) return widest;
    for (const KernelTable& t : probed()) {
      // A name that is unknown or that this CPU cannot run falls through to the widest family:
      // "avx512" on an AVX2 machine with FMA yields kAvx2.
      if (wanted == t.name && t.has(GemmKind::kF32)) return t.family;
    }
    return widest;
  }();
  return chosen;
}

// Lists every row, including families this CPU cannot run.
std::vector<KernelFamily> kernel_families() {
  std::vector<KernelFamily> all;
  for (const KernelTable& t : probed()) all.push_back(t.family);
  return all;
}

const char* kernel_family_name(KernelFamily family) { return kernel_table(family).name; }

bool packed_kernels_available(GemmKind kind, KernelFamily family) { return kernel_table(family).has(kind); }

// Asking this fixes the process's family if nothing has yet.
bool packed_kernels_available(GemmKind kind) { return packed_kernels_available(kind, kernel_family()); }

}  // namespace orv::ner
