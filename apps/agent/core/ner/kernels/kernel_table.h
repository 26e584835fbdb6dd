// The platform table of the packed kernels: one CPU probe, and per kernel family the
// kernels of its instruction set (one file each: kernels_avx512.cpp, kernels_avx2.cpp;
// kernels_portable.cpp built once per instruction set below AVX2) with the units each
// kind of product needs. The drivers in packed_gemm.cpp (task planning, packing, int8
// quantization, the fused attention steps) are written once over a family's
// FamilyKernels.
//
// Adding a family: a kernels file that defines its FamilyKernels, an enumerator of
// KernelFamily, and its row of the platform table in kernel_table.cpp.
// Internal to the kernels library.
#pragma once

#include "ner/kernels/packed_gemm.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace orv::ner {

// The CPU's units that some family uses, each with the OS saving its registers.
struct CpuFeatures {
  bool sse41 = false, avx = false, fma = false, avx2 = false;
  bool avx512 = false;  // F, BW, DQ and VL
  bool avx512_bf16 = false, avx512_vnni = false, avx_vnni = false;
};
const CpuFeatures& cpu_features();  // probed once

// One family's kernels. Panels are `panel` output columns wide, laid out depth-major
// (FP32: element (i, j) at i * panel + j; bf16: pairs of depth, (i, j) at
// (i / 2) * 2 * panel + 2 * j + i % 2; int8: quads, (i, j) at (i / 4) * 4 * panel +
// 4 * j + i % 4); tiles are `tile` rows of activations interleaved by row (element
// (r, i) at i * tile + r; bf16 by pair of depth, one 32-bit element per pair).
// A null member is a kernel the family does not have.
struct FamilyKernels {
  std::size_t panel = 0;
  std::size_t tile = 0;
  // Products as fused multiply-adds, summed in one order: every such family gives the
  // same bits.
  bool fused = true;

  // out[r0.., 0..cols) (out at row r0, row stride ldo) = rows [r0, r1) of a · one panel of
  // depth k. From `tiles` (r0 a tile start) when given, else from a (row stride lda).
  void (*f32_block)(std::size_t r0, std::size_t r1, const float* a, std::size_t lda, const float* tiles,
                    const float* panel, std::size_t k, std::size_t cols, float* out, std::size_t ldo) = nullptr;
  // The same from bf16 tiles of `pairs` depth pairs, sums in FP32.
  void (*bf16_block)(std::size_t r0, std::size_t r1, const std::uint32_t* tiles, const std::uint16_t* panel,
                     std::size_t pairs, std::size_t cols, float* out, std::size_t ldo) = nullptr;
  // The same from uint8 rows (row stride kpad, a multiple of 4) with per-row scale and
  // zero point, against an int8 panel with per-column scales and sums:
  // scale_a[r] * scale_w[j] * (a_u8 · w_s8 - zero_a[r] * sum_w[j]).
  void (*int8_block)(std::size_t r0, std::size_t r1, const std::uint8_t* act, std::size_t kpad,
                     const float* a_scale, const std::int32_t* a_zero, const std::int8_t* panel,
                     const float* w_scale, const std::int32_t* w_sum, std::size_t cols, float* out,
                     std::size_t ldo) = nullptr;

  // Rows [0, rows) (rows <= tile) and columns [0, cols) of a as columns [col0, col0 +
  // cols) of one tile; rows past `rows` zero.
  void (*pack_tile_block_f32)(const float* a, std::size_t lda, std::size_t rows, std::size_t cols,
                              std::size_t col0, float* tile) = nullptr;
  // The same rounded to bf16, as pairs [pair0, pair0 + (cols + 1) / 2); the half past an
  // odd `cols` zero.
  void (*pack_tile_block_bf16)(const float* a, std::size_t lda, std::size_t rows, std::size_t cols,
                               std::size_t pair0, std::uint32_t* tile) = nullptr;
  // Asymmetric per-row uint8 (v = scale * (q - zero), 0 inside the range), padded to kpad
  // with the zero point.
  void (*to_u8_rows)(const float* a, std::size_t lda, std::size_t rows, std::size_t k, std::size_t kpad,
                     std::uint8_t* dst, float* scale, std::int32_t* zero) = nullptr;

  // Attention's fused steps: rows [0, rows) (rows <= tile) of s[., n] become their
  // softmax (softmax_rows' operations and order), written as one tile; s keeps the
  // exponentials.
  void (*softmax_tile_f32)(float* s, std::size_t lds, std::size_t rows, std::size_t n, float* dst) = nullptr;
  void (*softmax_tile_bf16)(float* s, std::size_t lds, std::size_t rows, std::size_t n,
                            std::uint32_t* dst) = nullptr;
  // Depth rows i and i + 1 of an FP32 panel (odd may be null: zero) as one bf16 panel row.
  void (*pair_rows_bf16)(const float* even, const float* odd, std::uint16_t* dst) = nullptr;
  // Rows [r0, r1) of 32 depth columns [d0, d0 + 32) of keys (a at row r0) into the bf16
  // panels of K^T (depth `depth`).
  void (*pack_keys_bf16)(const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                         std::size_t depth, std::uint16_t* dst) = nullptr;
  // An exact bf16 panel's FP32 weights (packed_gemm.h) from its high and low halves, both
  // in the bf16 panel layout: `pairs` depth pairs into an FP32 panel of depth 2 * pairs,
  // each weight (high << 16) + the low half sign-extended.
  void (*join_bf16_halves)(const std::uint16_t* high, const std::uint16_t* low, std::size_t pairs,
                           float* panel) = nullptr;
  // An exact int8 panel's FP32 weights: row i, column j = bits of (float(q) * scale[j]) +
  // the 24-bit distance (low[i * panel + j] | high[i * panel + j] << 16, sign-extended),
  // for k rows; q from the int8 panel's quads. The weights kept whole are the caller's.
  void (*join_int8)(const std::int8_t* quads, const float* scales, const std::uint16_t* low, const std::uint8_t* high,
                    std::size_t k, float* panel) = nullptr;
};

extern const FamilyKernels kAvx512Kernels;
extern const FamilyKernels kAvx2Kernels;
extern const FamilyKernels kAvxKernels;      // kernels_portable.cpp built for AVX
extern const FamilyKernels kSse41Kernels;    // ... for SSE4.1
extern const FamilyKernels kGenericKernels;  // ... for the compiler's baseline

// A family of the platform table with what this CPU runs of it.
struct KernelTable {
  KernelFamily family;
  const char* name;
  const FamilyKernels* kernels;
  bool runs[3];  // by GemmKind

  bool has(GemmKind kind) const { return runs[static_cast<int>(kind)]; }
};

// The platform table as probed, widest family first.
std::span<const KernelTable> kernel_tables();
// The row of `family`; kNone (or a family this build lacks) gives a row that runs nothing.
const KernelTable& kernel_table(KernelFamily family);

// A product's epilogue (packed_gemm.h's Epilogue) on the block c[rows, cols] (row stride
// ldc) of output columns [c0, c0 + cols).
void apply_epilogue(float* c, std::size_t ldc, std::size_t rows, std::size_t c0, std::size_t cols, int epilogue,
                    const float* bias);

}  // namespace orv::ner
