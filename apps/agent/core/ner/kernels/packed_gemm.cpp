#include "ner/kernels/packed_gemm.h"

#include "ner/kernels/packed_gemm_avx2.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"

// GCC 12 warns about the deliberately undefined source operand inside some AVX-512
// intrinsics (_mm512_undefined_*); nothing of ours is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#define ORV_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define ORV_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))
#define ORV_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))

namespace orv::ner {
namespace {

constexpr std::size_t kPanel = 32;   // output columns per panel: two 16-lane registers
constexpr std::size_t kTile = 12;    // rows per kernel call: 24 accumulators
constexpr std::size_t kDepth = 256;  // FP32 depth block: one panel's block stays in L1

std::size_t panels(std::size_t n) { return (n + kPanel - 1) / kPanel; }
std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

std::uint16_t to_bf16(float f) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  bits += 0x7FFFu + ((bits >> 16) & 1u);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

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
// `tiles`, when given, holds a's rows interleaved by tile (pack_tiles_f32); r0 is then a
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

// Rows [12 t0, 12 t1) of a[m, k] interleaved by tile of kTile rows, zero past row m.
ORV_AVX512 void pack_tiles_f32(const float* a, std::size_t lda, std::size_t m, std::size_t k, std::size_t t0,
                               std::size_t t1, float* dst) {
  for (std::size_t t = t0; t < t1; ++t) {
    const std::size_t row0 = t * kTile, rows = row0 < m ? std::min(kTile, m - row0) : 0;
    pack_tile_block_f32(a + row0 * lda, lda, rows, k, 0, dst + t * kTile * k);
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

// Rows [12 t0, 12 t1) of a[m, k] as whole bf16 tiles of (k + 1) / 2 pairs, zero past row m.
ORV_AVX512_BF16 void pack_tiles_bf16(const float* a, std::size_t lda, std::size_t m, std::size_t k, std::size_t t0,
                                     std::size_t t1, std::uint32_t* dst) {
  const std::size_t pairs = (k + 1) / 2;
  for (std::size_t t = t0; t < t1; ++t) {
    const std::size_t row0 = t * kTile, rows = row0 < m ? std::min(kTile, m - row0) : 0;
    pack_tile_block_bf16(a + row0 * lda, lda, rows, k, 0, dst + t * kTile * pairs);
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
// interleaved by pair as pack_tiles_bf16 lays out one tile. The exponentials are kept in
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

bool cpu_has(const char* what) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (!std::strcmp(what, "f32")) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  if (!std::strcmp(what, "bf16")) return cpu_has("f32") && __builtin_cpu_supports("avx512bf16");
  if (!std::strcmp(what, "int8")) return cpu_has("f32") && __builtin_cpu_supports("avx512vnni");
#endif
  (void)what;
  return false;
}

}  // namespace

void apply_epilogue(float* c, std::size_t ldc, std::size_t rows, std::size_t c0, std::size_t cols, int epilogue,
                    const float* bias) {
  if (epilogue == kAddBiasGelu) return bias_gelu_rows(c, rows, cols, ldc, bias + c0);
  if (epilogue != kAddBias) return;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] += bias[c0 + j];
  }
}

bool packed_kernels_available(GemmKind kind) { return packed_kernels_available(kind, kernel_family()); }

bool packed_kernels_available(GemmKind kind, KernelFamily family) {
  if (family == KernelFamily::kAvx2) return Avx2Kernels::available(kind);
  if (family != KernelFamily::kAvx512) return false;
  static const bool f32 = cpu_has("f32"), bf16 = cpu_has("bf16"), int8 = cpu_has("int8");
  switch (kind) {
    case GemmKind::kF32: return f32;
    case GemmKind::kBf16: return bf16;
    case GemmKind::kInt8: return int8;
  }
  return false;
}

std::size_t packed_f32_floats(std::size_t n, std::size_t k, KernelFamily family) {
  if (family == KernelFamily::kAvx2) return Avx2Kernels::f32_floats(n, k);
  return panels(n) * kPanel * k;
}

void pack_f32(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n, float* dst,
              KernelFamily family) {
  if (family == KernelFamily::kAvx2) return Avx2Kernels::pack_f32(src, k, n, stride_k, stride_n, dst);
  for (std::size_t p = 0; p < panels(n); ++p) {
    float* d = dst + p * k * kPanel;
    const std::size_t cols = std::min(kPanel, n - p * kPanel);
    for (std::size_t i = 0; i < k; ++i) {
      const float* s = src + i * stride_k + p * kPanel * stride_n;
      float* row = d + i * kPanel;
      for (std::size_t j = 0; j < cols; ++j) row[j] = s[j * stride_n];
      for (std::size_t j = cols; j < kPanel; ++j) row[j] = 0.0f;
    }
  }
}

void gemm_f32_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                     float* out, std::size_t ldo, KernelFamily family) {
  if (family == KernelFamily::kAvx2) return Avx2Kernels::gemm_f32_serial(m, n, k, a, lda, b, out, ldo);
  for (std::size_t p = 0; p < panels(n); ++p) {
    f32_block(0, m, a, lda, nullptr, b + p * k * kPanel, k, std::min(kPanel, n - p * kPanel), out + p * kPanel, ldo);
  }
}

std::size_t packed_bf16_halves(std::size_t n, std::size_t k) { return panels(n) * (k + 1) / 2 * 2 * kPanel; }

namespace {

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

}  // namespace

void pack_bf16(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n,
               std::uint16_t* dst) {
  // Through one FP32 panel at a time: the gathering is pack_f32's, the rounding and
  // pairing run on whole panel rows.
  thread_local std::vector<float> panel;
  if (panel.size() < k * kPanel) panel.resize(k * kPanel);
  const std::size_t pairs = (k + 1) / 2;
  for (std::size_t p = 0; p < panels(n); ++p) {
    pack_f32(src + p * kPanel * stride_n, k, std::min(kPanel, n - p * kPanel), stride_k, stride_n, panel.data(),
             KernelFamily::kAvx512);
    std::uint16_t* d = dst + p * pairs * 2 * kPanel;
    for (std::size_t i = 0; i < pairs; ++i) {
      pair_rows_bf16(panel.data() + 2 * i * kPanel, 2 * i + 1 < k ? panel.data() + (2 * i + 1) * kPanel : nullptr,
                     d + i * 2 * kPanel);
    }
  }
}

void gemm_bf16_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                      const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles) {
  const std::size_t pairs = (k + 1) / 2, count = (m + kTile - 1) / kTile;
  if (tiles.size() < count * kTile * pairs) tiles.resize(count * kTile * pairs);
  pack_tiles_bf16(a, lda, m, k, 0, count, tiles.data());
  for (std::size_t p = 0; p < panels(n); ++p) {
    bf16_block(0, m, tiles.data(), b + p * pairs * 2 * kPanel, pairs, std::min(kPanel, n - p * kPanel),
               out + p * kPanel, ldo);
  }
}

void softmax_gemm_bf16_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds,
                              const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles) {
  const std::size_t pairs = (n + 1) / 2, count = (m + kTile - 1) / kTile;
  if (tiles.size() < count * kTile * pairs) tiles.resize(count * kTile * pairs);
  for (std::size_t t = 0; t < count; ++t) {
    softmax_tile_bf16(s + t * kTile * lds, lds, std::min(kTile, m - t * kTile), n, tiles.data() + t * kTile * pairs);
  }
  for (std::size_t p = 0; p < panels(d); ++p) {
    bf16_block(0, m, tiles.data(), b + p * pairs * 2 * kPanel, pairs, std::min(kPanel, d - p * kPanel),
               out + p * kPanel, ldo);
  }
}

void softmax_gemm_f32_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds, const float* b,
                             float* out, std::size_t ldo, std::vector<float>& tiles) {
  const std::size_t count = (m + kTile - 1) / kTile;
  if (tiles.size() < count * kTile * n) tiles.resize(count * kTile * n);
  for (std::size_t t = 0; t < count; ++t) {
    softmax_tile_f32(s + t * kTile * lds, lds, std::min(kTile, m - t * kTile), n, tiles.data() + t * kTile * n);
  }
  for (std::size_t p = 0; p < panels(d); ++p) {
    f32_block(0, m, nullptr, 0, tiles.data(), b + p * n * kPanel, n, std::min(kPanel, d - p * kPanel), out + p * kPanel,
              ldo);
  }
}

PackedWeights::PackedWeights(GemmKind kind, const float* w, std::size_t n, std::size_t k, float scale,
                             KernelFamily family)
    : kind_(kind), family_(family), n_(n), k_(k) {
  if (!packed_kernels_available(kind, family)) throw std::logic_error("packed kernels unavailable on this CPU");
  if (family == KernelFamily::kAvx2) {
    Avx2Kernels::pack(*this, w, scale);
    return;
  }
  const std::size_t np = panels(n);
  const auto at = [&](std::size_t row, std::size_t col) { return w[col * k + row] * scale; };  // (depth, column)
  switch (kind) {
    case GemmKind::kF32: {
      f32_.resize(packed_f32_floats(n, k, family));
      pack_f32(w, k, n, 1, k, f32_.data(), family);
      if (scale != 1.0f) {
        for (float& v : f32_) v *= scale;
      }
      break;
    }
    case GemmKind::kBf16: {
      const std::size_t pairs = (k + 1) / 2;
      bf16_.assign(np * pairs * 2 * kPanel, 0);
      for (std::size_t p = 0; p < np; ++p) {
        for (std::size_t i = 0; i < pairs; ++i) {
          for (std::size_t j = 0; j < kPanel && p * kPanel + j < n; ++j) {
            for (std::size_t e = 0; e < 2 && 2 * i + e < k; ++e) {
              bf16_[(p * pairs + i) * 2 * kPanel + j * 2 + e] = to_bf16(at(2 * i + e, p * kPanel + j));
            }
          }
        }
      }
      break;
    }
    case GemmKind::kInt8: {
      const std::size_t quads = (k + 3) / 4;
      i8_.assign(np * quads * 4 * kPanel, 0);
      col_scale_.assign(np * kPanel, 0.0f);
      col_sum_.assign(np * kPanel, 0);
      for (std::size_t j = 0; j < n; ++j) {
        float mx = 0;
        for (std::size_t i = 0; i < k; ++i) mx = std::max(mx, std::fabs(at(i, j)));
        const float s = mx > 0 ? mx / 127.0f : 1.0f;
        col_scale_[j] = s;
        const std::size_t p = j / kPanel, jj = j % kPanel;
        for (std::size_t i = 0; i < k; ++i) {
          const auto q = static_cast<std::int8_t>(std::clamp<long>(std::lrint(at(i, j) / s), -127, 127));
          i8_[(p * quads + i / 4) * 4 * kPanel + jj * 4 + i % 4] = q;
          col_sum_[j] += q;
        }
      }
      break;
    }
  }
}

std::size_t PackedWeights::bytes() const {
  return f32_.size() * 4 + bf16_.size() * 2 + i8_.size() + col_scale_.size() * 4 + col_sum_.size() * 4;
}

namespace {

// Row blocks of whole tiles, small enough that every thread gets several tasks; a task is
// one row block against one panel.
struct TaskPlan {
  std::size_t block, tasks;
};
TaskPlan plan_tasks(std::size_t m, std::size_t np) {
  const std::size_t blocks_wanted = std::max<std::size_t>(1, (4 * parallel_width() + np - 1) / np);
  const std::size_t block = std::clamp(round_up((m + blocks_wanted - 1) / blocks_wanted, kTile), kTile, 16 * kTile);
  return {block, (m + block - 1) / block * np};
}

// An FP32 or bf16 product's tasks on activations already in tiles. With `next`, each
// finished block (after its epilogue) also goes into `next` as tiles of depth n, the
// layout the following product reads, while it is still in cache. Without `out`, only
// `next` is wanted: each block is made in a small buffer of the thread's, whose rows, a
// panel wide, stay in L1 through the epilogue and the packing (rows of a wide matrix,
// kilobytes apart, share a few cache sets and go out to L2 between the passes).
void tile_tasks(const PackedWeights& w, std::size_t m, const void* tiles, float* out, std::size_t ldo, int epilogue,
                const float* bias, void* next, const BlockSink* sink) {
  const bool half = w.kind() == GemmKind::kBf16;
  const std::size_t n = w.n(), k = w.k(), np = panels(n), pairs = (k + 1) / 2;
  const TaskPlan plan = plan_tasks(m, np);
  parallel_for(plan.tasks, 1, [&](std::size_t t0, std::size_t t1) {
    thread_local std::vector<float> own;
    if (out == nullptr && own.size() < plan.block * kPanel) own.resize(plan.block * kPanel);
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t rb = t / np, p = t % np, r0 = rb * plan.block, r1 = std::min(m, r0 + plan.block);
      const std::size_t cols = std::min(kPanel, n - p * kPanel);
      float* c = out != nullptr ? out + r0 * ldo + p * kPanel : own.data();
      const std::size_t ldc = out != nullptr ? ldo : kPanel;
      if (half) {
        bf16_block(r0, r1, static_cast<const std::uint32_t*>(tiles), w.bf16_panels() + p * pairs * 2 * kPanel, pairs,
                   cols, c, ldc);
      } else {
        f32_block(r0, r1, nullptr, 0, static_cast<const float*>(tiles), w.f32_panels() + p * k * kPanel, k, cols, c,
                  ldc);
      }
      apply_epilogue(c, ldc, r1 - r0, p * kPanel, cols, epilogue, bias);
      if (sink != nullptr) (*sink)(r0, r1, p * kPanel, cols);
      if (next != nullptr) pack_tile_columns(w.kind(), c, ldc, r0, r1 - r0, p * kPanel, cols, n, next);
    }
  });
}

}  // namespace

bool tile_path_available(GemmKind kind, KernelFamily family) {
  return family == KernelFamily::kAvx512 && kind != GemmKind::kInt8 && packed_kernels_available(kind, family);
}

std::size_t tile_bytes(GemmKind kind, std::size_t m, std::size_t k) {
  return kind == GemmKind::kBf16 ? round_up(m, kTile) * ((k + 1) / 2) * 4 : round_up(m, kTile) * k * 4;
}

void pack_tiles(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t k,
                void* tiles) {
  pack_tile_columns(kind, a + r0 * lda, lda, r0, r1 - r0, 0, k, k, tiles);
}

void pack_tile_columns(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t rows,
                       std::size_t c0, std::size_t cols, std::size_t k, void* tiles) {
  for (std::size_t r = 0; r < rows; r += kTile) {
    if (kind == GemmKind::kBf16) {
      pack_tile_block_bf16(a + r * lda, lda, std::min(kTile, rows - r), cols, c0 / 2,
                           static_cast<std::uint32_t*>(tiles) + (r0 + r) * ((k + 1) / 2));
    } else {
      pack_tile_block_f32(a + r * lda, lda, std::min(kTile, rows - r), cols, c0,
                          static_cast<float*>(tiles) + (r0 + r) * k);
    }
  }
}

void packed_linear_tiles(const PackedWeights& w, std::size_t m, const void* tiles, float* out, std::size_t ldo,
                         int epilogue, const float* bias, void* next_tiles, const BlockSink* sink) {
  if (!tile_path_available(w.kind(), w.family())) throw std::logic_error("no tile path for these weights");
  if (out == nullptr && (next_tiles == nullptr || sink != nullptr)) throw std::logic_error("a product with no output");
  tile_tasks(w, m, tiles, out, ldo, epilogue, bias, next_tiles, sink);
}

void pack_keys_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                    std::size_t depth, void* dst) {
  if (kind == GemmKind::kBf16) {
    return pack_keys_rows_avx512(a, lda, r0, r1, d0, depth, static_cast<std::uint16_t*>(dst));
  }
  for (std::size_t r = r0; r < r1; ++r) {
    float* column = static_cast<float*>(dst) + r / kPanel * depth * kPanel + r % kPanel;
    for (std::size_t i = 0; i < kPanel; ++i) column[(d0 + i) * kPanel] = a[(r - r0) * lda + i];
  }
}

void pack_values_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                      std::size_t keys, void* dst) {
  if (kind == GemmKind::kBf16) {
    const std::size_t pairs = (keys + 1) / 2;
    std::uint16_t* panel = static_cast<std::uint16_t*>(dst) + d0 / kPanel * pairs * 2 * kPanel;
    for (std::size_t r = r0; r < r1; r += 2) {
      pair_rows_bf16(a + (r - r0) * lda, r + 1 < r1 ? a + (r + 1 - r0) * lda : nullptr, panel + r / 2 * 2 * kPanel);
    }
    return;
  }
  float* panel = static_cast<float*>(dst) + d0 / kPanel * keys * kPanel;
  for (std::size_t r = r0; r < r1; ++r) std::memcpy(panel + r * kPanel, a + (r - r0) * lda, kPanel * sizeof(float));
}

void packed_linear(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out,
                   std::size_t ldo, int epilogue, const float* bias, std::vector<std::byte>& scratch) {
  if (w.family_ == KernelFamily::kAvx2) return Avx2Kernels::linear(w, m, a, lda, out, ldo, epilogue, bias, scratch);
  const std::size_t n = w.n_, k = w.k_, np = panels(n);
  const TaskPlan plan = plan_tasks(m, np);
  const std::size_t block = plan.block, tasks = plan.tasks;

  switch (w.kind_) {
    case GemmKind::kF32: {
      const std::size_t tiles = (m + kTile - 1) / kTile;
      scratch.resize(std::max(scratch.size(), tiles * kTile * k * sizeof(float) + 64));
      auto* packed_a = reinterpret_cast<float*>(scratch.data());
      parallel_for(tiles, 1, [&](std::size_t t0, std::size_t t1) { pack_tiles_f32(a, lda, m, k, t0, t1, packed_a); });
      tile_tasks(w, m, packed_a, out, ldo, epilogue, bias, nullptr, nullptr);
      break;
    }
    case GemmKind::kBf16: {
      const std::size_t pairs = (k + 1) / 2, tiles = (m + kTile - 1) / kTile;
      scratch.resize(std::max(scratch.size(), tiles * kTile * pairs * 4 + 64));
      auto* packed_a = reinterpret_cast<std::uint32_t*>(scratch.data());
      parallel_for(tiles, 1, [&](std::size_t t0, std::size_t t1) { pack_tiles_bf16(a, lda, m, k, t0, t1, packed_a); });
      tile_tasks(w, m, packed_a, out, ldo, epilogue, bias, nullptr, nullptr);
      break;
    }
    case GemmKind::kInt8: {
      const std::size_t kpad = round_up(k, 4), quads = kpad / 4;
      const std::size_t act_bytes = round_up(m * kpad, 64);
      scratch.resize(std::max(scratch.size(), act_bytes + m * 8 + 64));
      auto* act = reinterpret_cast<std::uint8_t*>(scratch.data());
      auto* a_scale = reinterpret_cast<float*>(scratch.data() + act_bytes);
      auto* a_zero = reinterpret_cast<std::int32_t*>(scratch.data() + act_bytes + m * 4);
      parallel_for(m, 8, [&](std::size_t r0, std::size_t r1) {
        to_u8_rows(a + r0 * lda, lda, r1 - r0, k, kpad, act + r0 * kpad, a_scale + r0, a_zero + r0);
      });
      parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t t = t0; t < t1; ++t) {
          const std::size_t rb = t / np, p = t % np, r0 = rb * block, r1 = std::min(m, r0 + block);
          const std::size_t cols = std::min(kPanel, n - p * kPanel);
          __mmask16 m0, m1;
          masks(cols, m0, m1);
          const std::int8_t* panel = w.i8_.data() + p * quads * 4 * kPanel;
          for (std::size_t r = r0; r < r1; r += kTile) {
            with_rows(std::min(kTile, r1 - r), [&]<int R>() {
              tile_int8<R>(act + r * kpad, kpad, panel, quads, a_scale + r, a_zero + r,
                           w.col_scale_.data() + p * kPanel, w.col_sum_.data() + p * kPanel,
                           out + r * ldo + p * kPanel, ldo, m0, m1);
            });
          }
          apply_epilogue(out + r0 * ldo + p * kPanel, ldo, r1 - r0, p * kPanel, cols, epilogue, bias);
        }
      });
      break;
    }
  }
}

}  // namespace orv::ner
