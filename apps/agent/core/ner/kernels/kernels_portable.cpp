// The portable family of packed kernels (kernel_table.h), for CPUs without AVX2 and FMA.
// One source, built once per instruction set it serves (AVX, SSE4.1, and the compiler's
// baseline for CPUs with neither), written in the compiler's vector types so that each
// build takes its own register width: panels are two registers wide (16 columns with AVX,
// 8 with SSE) and tiles 6 rows high, as in the AVX2 family: 12 accumulators, two panel
// registers, one broadcast and one product fill the 16 registers.
//
// FP32 only. The products are summed in the wider families' order, but as a multiply and
// then an add (these CPUs have no fused multiply-add), so the last bits differ from theirs.
#include "ner/kernels/kernel_table.h"

#include <algorithm>
#include <cstring>

#ifndef ORV_PORTABLE_KERNELS
#error "build with ORV_PORTABLE_KERNELS naming the family's table (kAvxKernels, ...)"
#endif

namespace orv::ner {
namespace {

#if defined(__AVX__)
constexpr std::size_t kLanes = 8;
#else
constexpr std::size_t kLanes = 4;
#endif
typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));

constexpr std::size_t kPanel = 2 * kLanes;  // output columns per panel: two registers
constexpr std::size_t kTile = 6;            // rows per kernel call: 12 accumulators
// FP32 depth block: the panel's block (16 KiB with AVX, 8 KiB with SSE) stays in L1.
constexpr std::size_t kDepth = 256;

inline Vec load(const float* p) {
  Vec v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, Vec v) { std::memcpy(p, &v, sizeof v); }

// x in every lane (x - +0 is x for every x, -0 included: the compiler folds it away).
inline Vec splat(float x) { return x - Vec{}; }

// c[R, kPanel] (+)= a[R, kc] · panel block b[kc, kPanel]. With kInterleaved, a holds the
// tile's rows interleaved (element (r, i) at i * kTile + r).
template <int R, bool kInterleaved>
void tile_f32(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
              bool accumulate) {
  Vec c0[R], c1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    c0[r] = accumulate ? load(c + r * ldc) : Vec{};
    c1[r] = accumulate ? load(c + r * ldc + kLanes) : Vec{};
  }
  for (std::size_t i = 0; i < kc; ++i) {
    const Vec b0 = load(b + i * kPanel);
    const Vec b1 = load(b + i * kPanel + kLanes);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const Vec av = splat(kInterleaved ? a[i * kTile + r] : a[r * lda + i]);
      c0[r] += av * b0;
      c1[r] += av * b1;
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    store(c + r * ldc, c0[r]);
    store(c + r * ldc + kLanes, c1[r]);
  }
}

template <typename F>
void with_rows(std::size_t rows, F&& f) {
  switch (rows) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    default: f.template operator()<6>(); break;
  }
}

// FP32 product of rows [r0, r1) of a against one panel (depth k), into out (at row r0).
// `tiles`, when given, holds a's rows interleaved by tile; r0 is then a tile start.
void f32_block(std::size_t r0, std::size_t r1, const float* a, std::size_t lda, const float* tiles,
               const float* panel, std::size_t k, std::size_t cols, float* out, std::size_t ldo) {
  const auto tile = [&](std::size_t r, std::size_t k0, float* c, std::size_t ldc) {
    const std::size_t kc = std::min(kDepth, k - k0);
    with_rows(std::min(kTile, r1 - r), [&]<int R>() {
      if (tiles != nullptr) {
        tile_f32<R, true>(tiles + r * k + k0 * kTile, 0, panel + k0 * kPanel, kc, c, ldc, k0 > 0);
      } else {
        tile_f32<R, false>(a + r * lda + k0, lda, panel + k0 * kPanel, kc, c, ldc, k0 > 0);
      }
    });
  };
  if (cols >= kPanel) {
    // Depth blocks outermost: each block of the panel is read from L1 by every tile.
    for (std::size_t k0 = 0; k0 < k; k0 += kDepth) {
      for (std::size_t r = r0; r < r1; r += kTile) tile(r, k0, out + (r - r0) * ldo, ldo);
    }
    return;
  }
  // A partial panel (a matrix's last) through a buffer of whole panel rows: there are no
  // masked loads and stores to lean on.
  alignas(64) float part[kTile * kPanel];
  for (std::size_t r = r0; r < r1; r += kTile) {
    for (std::size_t k0 = 0; k0 < k; k0 += kDepth) tile(r, k0, part, kPanel);
    for (std::size_t i = 0; i < std::min(kTile, r1 - r); ++i) {
      std::memcpy(out + (r - r0 + i) * ldo, part + i * kPanel, cols * sizeof(float));
    }
  }
}

// Rows [0, rows) and columns [0, cols) of a as columns [col0, col0 + cols) of one tile
// (element (r, i) at i * kTile + r); rows past `rows` zero.
void pack_tile_block_f32(const float* a, std::size_t lda, std::size_t rows, std::size_t cols, std::size_t col0,
                         float* tile) {
  float* d = tile + col0 * kTile;
  for (std::size_t r = 0; r < kTile; ++r) {
    const float* src = r < rows ? a + r * lda : nullptr;
    for (std::size_t i = 0; i < cols; ++i) d[i * kTile + r] = src ? src[i] : 0.0f;
  }
}

}  // namespace

const FamilyKernels ORV_PORTABLE_KERNELS{
    .panel = kPanel,
    .tile = kTile,
    .fused = false,
    .f32_block = f32_block,
    .pack_tile_block_f32 = pack_tile_block_f32,
};

}  // namespace orv::ner
