// The AVX-512 family of packed kernels (kernel_table.h): FP32 with FMA, bf16 with the
// AVX512_BF16 dot products, int8 with AVX512_VNNI. Panels are 32 columns wide (two
// 16-lane registers) and tiles 12 rows high (24 accumulators). The FP32 and bf16 kernels
// read the activations interleaved by tile (made by register transposes), in depth blocks
// of 32 KiB of panel with the next block prefetched, so the weights come from memory once
// per product.
#include "ner/kernels/kernel_table.h"

// GCC 12 warns about the deliberately undefined source operand inside some AVX-512
// intrinsics (_mm512_undefined_*); nothing of ours is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#define ORV_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define ORV_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))
#define ORV_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))

namespace orv::ner {
namespace {

constexpr std::size_t kPanel = 32;   // output columns per panel: two 16-lane registers
constexpr std::size_t kTile = 12;    // rows per kernel call: 24 accumulators
constexpr std::size_t kDepth = 256;  // FP32 depth block: one panel's block stays in L1

inline void masks(std::size_t cols, __mmask16& m0, __mmask16& m1) {
  m0 = cols >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1u);
  m1 = cols >= 32 ? __mmask16(0xFFFF) : cols <= 16 ? __mmask16(0) : static_cast<__mmask16>((1u << (cols - 16)) - 1u);
}

// c[R, cols] (+)= a[R, kc] · panel block b[kc, 32]. With kInterleaved, a holds the
// tile's rows interleaved (element (r, i) at i * kTile + r): one stream for the
// broadcasts instead of R rows whose strides can fall into the same cache sets.
template <int R, bool kInterleaved>
ORV_AVX512 void tile_f32(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
                         bool accumulate, __mmask16 m0, __mmask16 m1, const char* prefetch = nullptr,
                         std::size_t prefetch_lines = 0) {
  __m512 c0[R], c1[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    if (accumulate) {
      c0[r] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      c1[r] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    } else {
      c0[r] = _mm512_setzero_ps();
      c1[r] = _mm512_setzero_ps();
    }
  }
  for (std::size_t i = 0; i < kc; ++i) {
    if (i < prefetch_lines) _mm_prefetch(prefetch + i * 64, _MM_HINT_T0);
    const __m512 b0 = _mm512_loadu_ps(b + i * kPanel);
    const __m512 b1 = _mm512_loadu_ps(b + i * kPanel + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(kInterleaved ? a[i * kTile + r] : a[r * lda + i]);
      c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, c0[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, c1[r]);
  }
}

// c[R, cols] (+)= a · b over `pairs` depth pairs, bf16 inputs, FP32 sums; a holds the
// tile's rows interleaved by pair (pair i of row r at i * kTile + r).
template <int R>
ORV_AVX512_BF16 void tile_bf16(const std::uint32_t* a, const std::uint16_t* b, std::size_t pairs, float* c,
                               std::size_t ldc, bool accumulate, __mmask16 m0, __mmask16 m1, const char* prefetch,
                               std::size_t prefetch_lines) {
  __m512 c0[R], c1[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    if (accumulate) {
      c0[r] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      c1[r] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    } else {
      c0[r] = _mm512_setzero_ps();
      c1[r] = _mm512_setzero_ps();
    }
  }
  for (std::size_t i = 0; i < pairs; ++i) {
    if (i < prefetch_lines) _mm_prefetch(prefetch + i * 64, _MM_HINT_T0);
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b + i * 2 * kPanel);
    const __m512bh b1 = (__m512bh)_mm512_loadu_si512(b + i * 2 * kPanel + kPanel);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(a[i * kTile + r]));
      c0[r] = _mm512_dpbf16_ps(c0[r], av, b0);
      c1[r] = _mm512_dpbf16_ps(c1[r], av, b1);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, c0[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, c1[r]);
  }
}

// acc += per 32-bit lane, the sum of the four products a_u8 · b_s8. GCC 12 copies and
// spills every accumulator around the intrinsic in the 12-row kernel; the instruction
// itself keeps them in registers.
ORV_AVX512_VNNI inline void dot_u8s8(__m512i& acc, __m512i a, __m512i b) {
#if defined(__GNUC__) && !defined(__clang__)
  asm("vpdpbusd %[b], %[a], %[acc]" : [acc] "+v"(acc) : [a] "v"(a), [b] "v"(b));
#else
  acc = _mm512_dpbusd_epi32(acc, a, b);
#endif
}

// c[R, cols] = scale_a[r] * scale_w[j] * (a_u8 · b_s8 - zero_a[r] * sum_w[j]).
template <int R>
ORV_AVX512_VNNI void tile_int8(const std::uint8_t* a, std::size_t lda, const std::int8_t* b, std::size_t quads,
                               const float* a_scale, const std::int32_t* a_zero, const float* w_scale,
                               const std::int32_t* w_sum, float* c, std::size_t ldc, __mmask16 m0, __mmask16 m1) {
  __m512i c0[R], c1[R];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    c0[r] = _mm512_setzero_si512();
    c1[r] = _mm512_setzero_si512();
  }
  for (std::size_t i = 0; i < quads; ++i) {
    const __m512i b0 = _mm512_loadu_si512(b + i * 4 * kPanel);
    const __m512i b1 = _mm512_loadu_si512(b + i * 4 * kPanel + 2 * kPanel);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      std::int32_t quad;
      std::memcpy(&quad, a + r * lda + 4 * i, 4);
      const __m512i av = _mm512_set1_epi32(quad);
      dot_u8s8(c0[r], av, b0);
      dot_u8s8(c1[r], av, b1);
    }
  }
  const __m512 ws0 = _mm512_maskz_loadu_ps(m0, w_scale), ws1 = _mm512_maskz_loadu_ps(m1, w_scale + 16);
  const __m512i sum0 = _mm512_maskz_loadu_epi32(m0, w_sum), sum1 = _mm512_maskz_loadu_epi32(m1, w_sum + 16);
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    const __m512i z = _mm512_set1_epi32(a_zero[r]);
    const __m512 s = _mm512_set1_ps(a_scale[r]);
    const __m512 v0 = _mm512_cvtepi32_ps(_mm512_sub_epi32(c0[r], _mm512_mullo_epi32(z, sum0)));
    const __m512 v1 = _mm512_cvtepi32_ps(_mm512_sub_epi32(c1[r], _mm512_mullo_epi32(z, sum1)));
    _mm512_mask_storeu_ps(c + r * ldc, m0, _mm512_mul_ps(v0, _mm512_mul_ps(s, ws0)));
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, _mm512_mul_ps(v1, _mm512_mul_ps(s, ws1)));
  }
}

// Calls kernel.template operator()<R>() with R = rows (1..kTile).
template <typename F>
void with_rows(std::size_t rows, F&& f) {
  switch (rows) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    case 6: f.template operator()<6>(); break;
    case 7: f.template operator()<7>(); break;
    case 8: f.template operator()<8>(); break;
    case 9: f.template operator()<9>(); break;
    case 10: f.template operator()<10>(); break;
    case 11: f.template operator()<11>(); break;
    default: f.template operator()<12>(); break;
  }
}

// FP32 product of rows [r0, r1) of a against panel p (depth k), into out (at row r0).
// `tiles`, when given, holds a's rows interleaved by tile (pack_tile_block_f32); r0 is then a
// tile start.
ORV_AVX512 void f32_block(std::size_t r0, std::size_t r1, const float* a, std::size_t lda, const float* tiles,
                          const float* panel, std::size_t k, std::size_t cols, float* out, std::size_t ldo) {
  __mmask16 m0, m1;
  masks(cols, m0, m1);
  const std::size_t tiles_in_block = (r1 - r0 + kTile - 1) / kTile;
  for (std::size_t k0 = 0; k0 < k; k0 += kDepth) {
    const std::size_t kc = std::min(kDepth, k - k0);
    // While this depth block of the panel is used from L1, the one after it in memory
    // (the next depth block, or the next panel's first) is brought in a slice per tile:
    // the weights come from DRAM once per product, and a tile that waited for them
    // would run at memory speed.
    const char* next = reinterpret_cast<const char*>(panel + (k0 + kc) * kPanel);
    const std::size_t lines = kDepth * kPanel * sizeof(float) / 64;
    const std::size_t per_tile = (lines + tiles_in_block - 1) / tiles_in_block;
    for (std::size_t r = r0; r < r1; r += kTile) {
      const std::size_t rows = std::min(kTile, r1 - r);
      const std::size_t slice = (r - r0) / kTile * per_tile;
      const char* pf = next + slice * 64;
      const std::size_t pf_lines = slice < lines ? std::min(per_tile, lines - slice) : 0;
      with_rows(rows, [&]<int R>() {
        if (tiles != nullptr) {
          tile_f32<R, true>(tiles + r * k + k0 * kTile, 0, panel + k0 * kPanel, kc, out + (r - r0) * ldo, ldo, k0 > 0,
                            m0, m1, pf, pf_lines);
        } else {
          tile_f32<R, false>(a + r * lda + k0, lda, panel + k0 * kPanel, kc, out + (r - r0) * ldo, ldo, k0 > 0, m0,
                             m1);
        }
      });
    }
  }
}

// bf16 product of rows [r0, r1) (a tile start) of the pair-interleaved tiles against
// panel p (depth `pairs` pairs), into out (at row r0); depth-blocked and prefetched as
// f32_block.
ORV_AVX512_BF16 void bf16_block(std::size_t r0, std::size_t r1, const std::uint32_t* tiles, const std::uint16_t* panel,
                                std::size_t pairs, std::size_t cols, float* out, std::size_t ldo) {
  constexpr std::size_t kPairs = kDepth;  // 32 KiB of panel per block, as in FP32
  __mmask16 m0, m1;
  masks(cols, m0, m1);
  const std::size_t tiles_in_block = (r1 - r0 + kTile - 1) / kTile;
  const std::size_t lines = kPairs * 2 * kPanel * sizeof(std::uint16_t) / 64;
  const std::size_t per_tile = (lines + tiles_in_block - 1) / tiles_in_block;
  for (std::size_t i0 = 0; i0 < pairs; i0 += kPairs) {
    const std::size_t pc = std::min(kPairs, pairs - i0);
    const char* next = reinterpret_cast<const char*>(panel + (i0 + pc) * 2 * kPanel);
    for (std::size_t r = r0; r < r1; r += kTile) {
      const std::size_t slice = (r - r0) / kTile * per_tile;
      const std::size_t pf_lines = slice < lines ? std::min(per_tile, lines - slice) : 0;
      with_rows(std::min(kTile, r1 - r), [&]<int R>() {
        tile_bf16<R>(tiles + r * pairs + i0 * kTile, panel + i0 * 2 * kPanel, pc, out + (r - r0) * ldo, ldo, i0 > 0,
                     m0, m1, next + slice * 64, pf_lines);
      });
    }
  }
}

// Stores the 12 x 16 block of 32-bit elements in r (one row per register) column by
// column: column c's 12 elements at d + c * kTile, for c < cols.
ORV_AVX512 inline void store_columns_12x16(const __m512 (&r)[12], std::size_t cols, float* d) {
  static_assert(kTile == 12);
  const __m512 zero = _mm512_setzero_ps();
  __m512 u[12];
  // u[4g + j], 128-bit lane L: column 4L + j of rows 4g..4g+3.
#pragma GCC unroll 3
  for (std::size_t g = 0; g < 3; ++g) {
    const __m512 lo01 = _mm512_unpacklo_ps(r[4 * g], r[4 * g + 1]), hi01 = _mm512_unpackhi_ps(r[4 * g], r[4 * g + 1]);
    const __m512 lo23 = _mm512_unpacklo_ps(r[4 * g + 2], r[4 * g + 3]),
                 hi23 = _mm512_unpackhi_ps(r[4 * g + 2], r[4 * g + 3]);
    u[4 * g] = _mm512_shuffle_ps(lo01, lo23, 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(lo01, lo23, 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(hi01, hi23, 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(hi01, hi23, 0xEE);
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) {
    const __m512 v_lo = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x44), w_lo = _mm512_shuffle_f32x4(u[8 + j], zero, 0x44);
    const __m512 v_hi = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xEE), w_hi = _mm512_shuffle_f32x4(u[8 + j], zero, 0xEE);
    const __m512 col[4] = {_mm512_shuffle_f32x4(v_lo, w_lo, 0x88), _mm512_shuffle_f32x4(v_lo, w_lo, 0xDD),
                           _mm512_shuffle_f32x4(v_hi, w_hi, 0x88), _mm512_shuffle_f32x4(v_hi, w_hi, 0xDD)};
    for (std::size_t L = 0; L < 4; ++L) {
      const std::size_t c = 4 * L + j;
      if (c < cols) _mm512_mask_storeu_ps(d + c * kTile, 0x0FFF, col[L]);
    }
  }
}

// One tile's block of a in FP32: rows [0, rows) (rows <= kTile) and columns [0, cols) of a
// as columns [col0, col0 + cols) of a tile whose element (r, i) sits at i * kTile + r;
// rows past `rows` are zero.
ORV_AVX512 void pack_tile_block_f32(const float* a, std::size_t lda, std::size_t rows, std::size_t cols,
                                    std::size_t col0, float* tile) {
  for (std::size_t i0 = 0; i0 < cols; i0 += 16) {
    const std::size_t c = std::min<std::size_t>(16, cols - i0);
    const __mmask16 load = c == 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << c) - 1u);
    __m512 r[12];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < 12; ++j) {
      r[j] = j < rows ? _mm512_maskz_loadu_ps(load, a + j * lda + i0) : _mm512_setzero_ps();
    }
    store_columns_12x16(r, c, tile + (col0 + i0) * kTile);
  }
}

// One tile's block of a in bf16, by pairs of depth: rows [0, rows) (rows <= kTile) and
// columns [0, cols) of a (row stride lda) rounded to bf16 and stored as pairs
// [pair0, pair0 + (cols + 1) / 2) of a tile whose row r's pair i sits at i * kTile + r,
// as one 32-bit element; rows past `rows` and the half past an odd `cols` are zero.
ORV_AVX512_BF16 void pack_tile_block_bf16(const float* a, std::size_t lda, std::size_t rows, std::size_t cols,
                                          std::size_t pair0, std::uint32_t* tile) {
  const std::size_t pairs = (cols + 1) / 2;
  const auto mask_of = [](std::size_t n) {
    return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
  };
  for (std::size_t i0 = 0; i0 < pairs; i0 += 16) {
    const std::size_t e0 = 2 * i0, left = cols - e0;
    const __mmask16 lo = mask_of(left), hi = left > 16 ? mask_of(left - 16) : __mmask16(0);
    __m512 r[12];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < 12; ++j) {
      if (j < rows) {
        const float* src = a + j * lda + e0;
        const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, src + 16), _mm512_maskz_loadu_ps(lo, src));
        r[j] = _mm512_castsi512_ps((__m512i)v);
      } else {
        r[j] = _mm512_setzero_ps();
      }
    }
    store_columns_12x16(r, std::min<std::size_t>(16, pairs - i0),
                        reinterpret_cast<float*>(tile + (pair0 + i0) * kTile));
  }
}

// exp_in_place's operations on 16 lanes, in its order, for x <= 0 (a softmax's x minus
// its row's maximum): compiled alike (GCC fuses exp_in_place's multiplies and adds in its
// AVX-512 clone as these are fused), the same bits as the softmax of the other paths;
// the scaling by 2^n, exact for normal results, in one instruction.
ORV_AVX512 inline __m512 exp_avx512(__m512 x) {
  const __m512 magic = _mm512_set1_ps(12582912.0f);
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.3f));
  const __m512 n = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 q = _mm512_set1_ps(8.2906521856784821e-3f);
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(4.1897997260093689e-2f));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.6667631268501282e-1f));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(4.9999147653579712e-1f));
  q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(9.9999970197677612e-1f));
  return _mm512_scalef_ps(_mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f)), n);
}

// The first passes of a tile's softmax: rows [0, rows) of s[., n] replaced by
// e^(v - row max), summed in softmax_rows' order; inv[r] = 1 / row r's sum (0 past rows).
ORV_AVX512 void exp_rows_avx512(float* s, std::size_t lds, std::size_t rows, std::size_t n, __m512 (&inv)[kTile]) {
  const std::size_t full = n / 16 * 16;
  const auto mask_of = [](std::size_t c) {
    return c >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << c) - 1u);
  };
  for (std::size_t j = 0; j < kTile; ++j) {
    inv[j] = _mm512_setzero_ps();
    if (j >= rows) continue;
    float* row = s + j * lds;
    __m512 m = _mm512_set1_ps(-INFINITY);
    for (std::size_t i = 0; i < n; i += 16) m = _mm512_mask_max_ps(m, mask_of(n - i), m, _mm512_loadu_ps(row + i));
    const __m512 mx = _mm512_set1_ps(_mm512_reduce_max_ps(m));
    __m512 lanes = _mm512_setzero_ps();
    for (std::size_t i = 0; i < full; i += 16) {
      const __m512 e = exp_avx512(_mm512_sub_ps(_mm512_loadu_ps(row + i), mx));
      _mm512_storeu_ps(row + i, e);
      lanes = _mm512_add_ps(lanes, e);
    }
    float lane[16];
    _mm512_storeu_ps(lane, lanes);
    float sum = 0;
    for (const float l : lane) sum += l;
    if (full < n) {
      const __mmask16 tail = mask_of(n - full);
      _mm512_storeu_ps(lane, exp_avx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), mx)));
      for (std::size_t i = 0; i < n - full; ++i) sum += lane[i];
      _mm512_mask_storeu_ps(row + full, tail, _mm512_loadu_ps(lane));
    }
    inv[j] = _mm512_set1_ps(1.0f / sum);
  }
}

// Rows [0, rows) (at most kTile) of s[., n] become their softmax (as softmax_rows makes
// it: the same exponentials, summed in the same order), rounded to bf16 and
// interleaved by pair as pack_tile_block_bf16 lays out a tile. The exponentials are kept in
// s between the passes; the normalisation is done as the tile is written.
ORV_AVX512_BF16 void softmax_tile_bf16(float* s, std::size_t lds, std::size_t rows, std::size_t n,
                                       std::uint32_t* dst) {
  const std::size_t pairs = (n + 1) / 2;
  const auto mask_of = [](std::size_t c) {
    return c >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << c) - 1u);
  };
  __m512 inv[kTile];
  exp_rows_avx512(s, lds, rows, n, inv);
  for (std::size_t i0 = 0; i0 < pairs; i0 += 16) {
    const std::size_t e0 = 2 * i0, left = n - e0;
    const __mmask16 lo = mask_of(left), hi = left > 16 ? mask_of(left - 16) : __mmask16(0);
    __m512 r[kTile];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < kTile; ++j) {
      if (j < rows) {
        const float* src = s + j * lds + e0;
        const __m512 a = _mm512_mul_ps(_mm512_maskz_loadu_ps(lo, src), inv[j]);
        const __m512 b = _mm512_mul_ps(_mm512_maskz_loadu_ps(hi, src + 16), inv[j]);
        r[j] = _mm512_castsi512_ps((__m512i)_mm512_cvtne2ps_pbh(b, a));
      } else {
        r[j] = _mm512_setzero_ps();
      }
    }
    store_columns_12x16(r, std::min<std::size_t>(16, pairs - i0), reinterpret_cast<float*>(dst + i0 * kTile));
  }
}

// softmax_tile_bf16 for the FP32 kernels: the same softmax, written as one
// FP32 tile.
ORV_AVX512 void softmax_tile_f32(float* s, std::size_t lds, std::size_t rows, std::size_t n, float* dst) {
  const auto mask_of = [](std::size_t c) {
    return c >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << c) - 1u);
  };
  __m512 inv[kTile];
  exp_rows_avx512(s, lds, rows, n, inv);
  for (std::size_t i0 = 0; i0 < n; i0 += 16) {
    const __mmask16 load = mask_of(n - i0);
    __m512 r[kTile];
#pragma GCC unroll 12
    for (std::size_t j = 0; j < kTile; ++j) {
      r[j] = j < rows ? _mm512_mul_ps(_mm512_maskz_loadu_ps(load, s + j * lds + i0), inv[j]) : _mm512_setzero_ps();
    }
    store_columns_12x16(r, std::min<std::size_t>(16, n - i0), dst + i0 * kTile);
  }
}

// Asymmetric per-row uint8: v = scale * (q - zero), with the row's minimum, maximum and
// 0 inside the range.
ORV_AVX512 void to_u8_rows(const float* a, std::size_t lda, std::size_t rows, std::size_t k, std::size_t kpad,
                           std::uint8_t* dst, float* scale, std::int32_t* zero) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = a + r * lda;
    __m512 lo16 = _mm512_setzero_ps(), hi16 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= k; i += 16) {
      const __m512 v = _mm512_loadu_ps(src + i);
      lo16 = _mm512_min_ps(lo16, v);
      hi16 = _mm512_max_ps(hi16, v);
    }
    float lo = _mm512_reduce_min_ps(lo16), hi = _mm512_reduce_max_ps(hi16);
    for (std::size_t j = i; j < k; ++j) {
      lo = std::min(lo, src[j]);
      hi = std::max(hi, src[j]);
    }
    const float s = hi > lo ? (hi - lo) / 255.0f : 1.0f;
    const float inv = 1.0f / s;
    const auto z = static_cast<std::int32_t>(std::lrint(-lo * inv));
    std::uint8_t* d = dst + r * kpad;
    const __m512 vinv = _mm512_set1_ps(inv);
    const __m512i vz = _mm512_set1_epi32(z), v0 = _mm512_setzero_si512(), v255 = _mm512_set1_epi32(255);
    for (i = 0; i + 16 <= k; i += 16) {
      __m512i q = _mm512_add_epi32(_mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(src + i), vinv)), vz);
      q = _mm512_min_epi32(_mm512_max_epi32(q, v0), v255);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm512_cvtepi32_epi8(q));
    }
    for (; i < k; ++i) {
      const long q = std::lrint(src[i] * inv) + z;
      d[i] = static_cast<std::uint8_t>(std::clamp<long>(q, 0, 255));
    }
    for (i = k; i < kpad; ++i) d[i] = static_cast<std::uint8_t>(z);
    scale[r] = s;
    zero[r] = z;
  }
}

// int8 product of rows [r0, r1) of the quantized activations against one panel, into out
// (at row r0).
ORV_AVX512_VNNI void int8_block(std::size_t r0, std::size_t r1, const std::uint8_t* act, std::size_t kpad,
                                const float* a_scale, const std::int32_t* a_zero, const std::int8_t* panel,
                                const float* w_scale, const std::int32_t* w_sum, std::size_t cols, float* out,
                                std::size_t ldo) {
  __mmask16 m0, m1;
  masks(cols, m0, m1);
  for (std::size_t r = r0; r < r1; r += kTile) {
    with_rows(std::min(kTile, r1 - r), [&]<int R>() {
      tile_int8<R>(act + r * kpad, kpad, panel, kpad / 4, a_scale + r, a_zero + r, w_scale, w_sum,
                   out + (r - r0) * ldo, ldo, m0, m1);
    });
  }
}


// Depth rows i and i + 1 of an FP32 panel (32 columns each) as one bf16 panel row of
// pairs: (row i, column j) and (row i + 1, column j) side by side.
ORV_AVX512_BF16 void pair_rows_bf16(const float* even, const float* odd, std::uint16_t* d) {
  alignas(64) static constexpr std::uint16_t kLow[32] = {0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23,
                                                         8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  const __m512i order = _mm512_load_si512(kLow);
  const __m512 zero = _mm512_setzero_ps();
  for (std::size_t half = 0; half < 2; ++half) {
    const __m512 e = _mm512_loadu_ps(even + 16 * half), o = odd ? _mm512_loadu_ps(odd + 16 * half) : zero;
    const __m512i both = (__m512i)_mm512_cvtne2ps_pbh(o, e);  // e's 16 halves, then o's
    _mm512_storeu_si512(d + 32 * half, _mm512_permutexvar_epi16(order, both));
  }
}

// Rows [r0, r1) of 32 columns [d0, d0 + 32) of one head's keys (a at row r0, column
// d0) into pack_bf16's layout of K^T (depth `depth`, a column per key): each row's 16
// depth pairs go to its column of the panel of 32 keys that holds it.
ORV_AVX512_BF16 void pack_keys_rows_avx512(const float* a, std::size_t lda, std::size_t r0, std::size_t r1,
                                           std::size_t d0, std::size_t depth, std::uint16_t* dst) {
  const std::size_t pairs = (depth + 1) / 2;
  alignas(64) std::uint32_t pair[16];
  for (std::size_t r = r0; r < r1; ++r) {
    const float* row = a + (r - r0) * lda;
    _mm512_store_si512(pair, (__m512i)_mm512_cvtne2ps_pbh(_mm512_loadu_ps(row + 16), _mm512_loadu_ps(row)));
    auto* column = reinterpret_cast<std::uint32_t*>(dst + r / kPanel * pairs * 2 * kPanel) + r % kPanel;
    for (std::size_t i = 0; i < 16; ++i) column[(d0 / 2 + i) * kPanel] = pair[i];
  }
}


// (high << 16) + sign-extended low, per 16-bit element of two pair rows of a panel:
// lane j of a 32-bit view holds column j's even depth in its low half, odd in its high.
ORV_AVX512 void join_bf16_halves(const std::uint16_t* high, const std::uint16_t* low, std::size_t pairs,
                                 float* panel) {
  const __m512i top = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
  for (std::size_t i = 0; i < pairs; ++i) {
    float* even = panel + 2 * i * kPanel;
    for (std::size_t half = 0; half < 2; ++half) {
      const __m512i h = _mm512_loadu_si512(high + i * 2 * kPanel + half * kPanel);
      const __m512i l = _mm512_loadu_si512(low + i * 2 * kPanel + half * kPanel);
      const __m512i e = _mm512_add_epi32(_mm512_slli_epi32(h, 16), _mm512_srai_epi32(_mm512_slli_epi32(l, 16), 16));
      const __m512i o = _mm512_add_epi32(_mm512_and_si512(h, top), _mm512_srai_epi32(l, 16));
      _mm512_storeu_si512(even + 16 * half, e);
      _mm512_storeu_si512(even + kPanel + 16 * half, o);
    }
  }
}

// 16 columns of depth row i of an exact int8 panel: q is byte i % 4 of each 32-bit lane
// of the quad row, sign-extended; the product with the scale rounds as the scalar one.
ORV_AVX512 inline __m512i joined_int8_lanes(__m512i quad, __m128i shift, __m512 scale, const std::uint16_t* low,
                                             const std::uint8_t* high) {
  const __m512i q = _mm512_srai_epi32(_mm512_sll_epi32(quad, shift), 24);
  const __m512i predicted = _mm512_castps_si512(_mm512_mul_ps(_mm512_cvtepi32_ps(q), scale));
  const __m512i code =
      _mm512_or_si512(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(low))),
                      _mm512_slli_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high))), 16));
  return _mm512_add_epi32(predicted, _mm512_srai_epi32(_mm512_slli_epi32(code, 8), 8));
}

ORV_AVX512 void join_int8(const std::int8_t* quads, const float* scales, const std::uint16_t* low,
                          const std::uint8_t* high, std::size_t k, float* panel) {
  const __m512 s0 = _mm512_loadu_ps(scales), s1 = _mm512_loadu_ps(scales + 16);
  for (std::size_t i = 0; i < k; ++i) {
    const std::int8_t* row = quads + i / 4 * 4 * kPanel;
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(24 - 8 * (i % 4)));
    const __m512i v0 = _mm512_loadu_si512(row), v1 = _mm512_loadu_si512(row + 64);
    _mm512_storeu_si512(panel + i * kPanel, joined_int8_lanes(v0, shift, s0, low + i * kPanel, high + i * kPanel));
    _mm512_storeu_si512(panel + i * kPanel + 16,
                        joined_int8_lanes(v1, shift, s1, low + i * kPanel + 16, high + i * kPanel + 16));
  }
}

}  // namespace

const FamilyKernels kAvx512Kernels{
    .panel = kPanel,
    .tile = kTile,
    .f32_block = f32_block,
    .bf16_block = bf16_block,
    .int8_block = int8_block,
    .pack_tile_block_f32 = pack_tile_block_f32,
    .pack_tile_block_bf16 = pack_tile_block_bf16,
    .to_u8_rows = to_u8_rows,
    .softmax_tile_f32 = softmax_tile_f32,
    .softmax_tile_bf16 = softmax_tile_bf16,
    .pair_rows_bf16 = pair_rows_bf16,
    .pack_keys_bf16 = pack_keys_rows_avx512,
    .join_bf16_halves = join_bf16_halves,
    .join_int8 = join_int8,
};

}  // namespace orv::ner
