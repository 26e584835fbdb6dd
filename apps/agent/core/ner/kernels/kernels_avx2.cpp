// The AVX2 family of packed kernels (kernel_table.h), for CPUs without AVX-512: FP32 with
// AVX2+FMA, int8 with the VEX-encoded AVX-VNNI dot products. Panels are 16 columns wide
// (two 8-lane registers) and tiles 6 rows high: 12 accumulators, two panel registers and
// one broadcast fill the 16 registers. Every output element sums its products in the same
// order as the AVX-512 kernels and the int8 quantization is the same, so both families
// give the same bits.
#include "ner/kernels/kernel_table.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#define ORV_AVX2 __attribute__((target("avx2,fma")))
#define ORV_AVX2_VNNI __attribute__((target("avx2,fma,avxvnni")))

namespace orv::ner {
namespace {

constexpr std::size_t kPanel = 16;   // output columns per panel: two 8-lane registers
constexpr std::size_t kTile = 6;     // rows per kernel call: 12 accumulators
constexpr std::size_t kDepth = 256;  // FP32 depth block: the panel's block (16 KiB) stays in L1

// Which of a panel's 16 columns exist; the last panel of a matrix may be partial.
struct Columns {
  bool full;
  __m256i m0, m1;
};

ORV_AVX2 Columns columns(std::size_t cols) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto n = static_cast<int>(cols);
  return {cols >= kPanel, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane),
          _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8), lane)};
}

ORV_AVX2 inline __m256 load_cols(const float* p, const Columns& c, bool high) {
  if (c.full) return _mm256_loadu_ps(p);
  return _mm256_maskload_ps(p, high ? c.m1 : c.m0);
}

ORV_AVX2 inline void store_cols(float* p, __m256 v, const Columns& c, bool high) {
  if (c.full) {
    _mm256_storeu_ps(p, v);
  } else {
    _mm256_maskstore_ps(p, high ? c.m1 : c.m0, v);
  }
}

// c[R, cols] (+)= a[R, kc] · panel block b[kc, 16]. With kInterleaved, a holds the
// tile's rows interleaved (element (r, i) at i * kTile + r).
template <int R, bool kInterleaved>
ORV_AVX2 void tile_f32(const float* a, std::size_t lda, const float* b, std::size_t kc, float* c, std::size_t ldc,
                       bool accumulate, const Columns& cm) {
  __m256 c0[R], c1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    if (accumulate) {
      c0[r] = load_cols(c + r * ldc, cm, false);
      c1[r] = load_cols(c + r * ldc + 8, cm, true);
    } else {
      c0[r] = _mm256_setzero_ps();
      c1[r] = _mm256_setzero_ps();
    }
  }
  for (std::size_t i = 0; i < kc; ++i) {
    const __m256 b0 = _mm256_loadu_ps(b + i * kPanel);
    const __m256 b1 = _mm256_loadu_ps(b + i * kPanel + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(kInterleaved ? a + i * kTile + r : a + r * lda + i);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    store_cols(c + r * ldc, c0[r], cm, false);
    store_cols(c + r * ldc + 8, c1[r], cm, true);
  }
}

// acc += per 32-bit lane, the sum of the four products a_u8 · b_s8. GCC 12 copies and
// spills every accumulator around the intrinsic in the 6-row kernel; the instruction
// itself keeps them in registers.
ORV_AVX2_VNNI inline void dot_u8s8(__m256i& acc, __m256i a, __m256i b) {
#if defined(__GNUC__) && !defined(__clang__)
  asm("%{vex%} vpdpbusd %[b], %[a], %[acc]" : [acc] "+x"(acc) : [a] "x"(a), [b] "x"(b));
#else
  acc = _mm256_dpbusd_avx_epi32(acc, a, b);
#endif
}

// c[R, cols] = scale_a[r] * scale_w[j] * (a_u8 · b_s8 - zero_a[r] * sum_w[j]), the
// same arithmetic as the AVX-512 kernel.
template <int R>
ORV_AVX2_VNNI void tile_int8(const std::uint8_t* a, std::size_t lda, const std::int8_t* b, std::size_t quads,
                             const float* a_scale, const std::int32_t* a_zero, const float* w_scale,
                             const std::int32_t* w_sum, float* c, std::size_t ldc, const Columns& cm) {
  __m256i c0[R], c1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    c0[r] = _mm256_setzero_si256();
    c1[r] = _mm256_setzero_si256();
  }
  for (std::size_t i = 0; i < quads; ++i) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4 * kPanel));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i * 4 * kPanel + 32));
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      std::int32_t quad;
      std::memcpy(&quad, a + r * lda + 4 * i, 4);
      const __m256i av = _mm256_set1_epi32(quad);
      dot_u8s8(c0[r], av, b0);
      dot_u8s8(c1[r], av, b1);
    }
  }
  // The weights' scales and sums are padded to whole panels: full loads are in bounds.
  const __m256 ws0 = _mm256_loadu_ps(w_scale), ws1 = _mm256_loadu_ps(w_scale + 8);
  const __m256i sum0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w_sum));
  const __m256i sum1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w_sum + 8));
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    const __m256i z = _mm256_set1_epi32(a_zero[r]);
    const __m256 s = _mm256_set1_ps(a_scale[r]);
    const __m256 v0 = _mm256_cvtepi32_ps(_mm256_sub_epi32(c0[r], _mm256_mullo_epi32(z, sum0)));
    const __m256 v1 = _mm256_cvtepi32_ps(_mm256_sub_epi32(c1[r], _mm256_mullo_epi32(z, sum1)));
    store_cols(c + r * ldc, _mm256_mul_ps(v0, _mm256_mul_ps(s, ws0)), cm, false);
    store_cols(c + r * ldc + 8, _mm256_mul_ps(v1, _mm256_mul_ps(s, ws1)), cm, true);
  }
}

// Calls f.template operator()<R>() with R = rows (1..kTile).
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
ORV_AVX2 void f32_block(std::size_t r0, std::size_t r1, const float* a, std::size_t lda, const float* tiles,
                        const float* panel, std::size_t k, std::size_t cols, float* out, std::size_t ldo) {
  const Columns cm = columns(cols);
  for (std::size_t k0 = 0; k0 < k; k0 += kDepth) {
    const std::size_t kc = std::min(kDepth, k - k0);
    for (std::size_t r = r0; r < r1; r += kTile) {
      with_rows(std::min(kTile, r1 - r), [&]<int R>() {
        if (tiles != nullptr) {
          tile_f32<R, true>(tiles + r * k + k0 * kTile, 0, panel + k0 * kPanel, kc, out + (r - r0) * ldo, ldo, k0 > 0,
                            cm);
        } else {
          tile_f32<R, false>(a + r * lda + k0, lda, panel + k0 * kPanel, kc, out + (r - r0) * ldo, ldo, k0 > 0,
                             cm);
        }
      });
    }
  }
}

// int8 product of rows [r0, r1) of the quantized activations against one panel, into out
// (at row r0).
ORV_AVX2_VNNI void int8_block(std::size_t r0, std::size_t r1, const std::uint8_t* act, std::size_t kpad,
                              const float* a_scale, const std::int32_t* a_zero, const std::int8_t* panel,
                              const float* w_scale, const std::int32_t* w_sum, std::size_t cols, float* out,
                              std::size_t ldo) {
  const Columns cm = columns(cols);
  for (std::size_t r = r0; r < r1; r += kTile) {
    with_rows(std::min(kTile, r1 - r), [&]<int R>() {
      tile_int8<R>(act + r * kpad, kpad, panel, kpad / 4, a_scale + r, a_zero + r, w_scale, w_sum,
                   out + (r - r0) * ldo, ldo, cm);
    });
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

// Asymmetric per-row uint8 as the AVX-512 path makes it: v = scale * (q - zero), with the
// row's minimum, maximum and 0 inside the range, rounded to nearest even.
ORV_AVX2 void to_u8_rows(const float* a, std::size_t lda, std::size_t rows, std::size_t k, std::size_t kpad,
                         std::uint8_t* dst, float* scale, std::int32_t* zero) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = a + r * lda;
    __m256 lo8 = _mm256_setzero_ps(), hi8 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) {
      const __m256 v = _mm256_loadu_ps(src + i);
      lo8 = _mm256_min_ps(lo8, v);
      hi8 = _mm256_max_ps(hi8, v);
    }
    float lo_lanes[8], hi_lanes[8];
    _mm256_storeu_ps(lo_lanes, lo8);
    _mm256_storeu_ps(hi_lanes, hi8);
    float lo = lo_lanes[0], hi = hi_lanes[0];
    for (int j = 1; j < 8; ++j) {
      lo = std::min(lo, lo_lanes[j]);
      hi = std::max(hi, hi_lanes[j]);
    }
    for (std::size_t j = i; j < k; ++j) {
      lo = std::min(lo, src[j]);
      hi = std::max(hi, src[j]);
    }
    const float s = hi > lo ? (hi - lo) / 255.0f : 1.0f;
    const float inv = 1.0f / s;
    const auto z = static_cast<std::int32_t>(std::lrint(-lo * inv));
    std::uint8_t* d = dst + r * kpad;
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256i vz = _mm256_set1_epi32(z), v0 = _mm256_setzero_si256(), v255 = _mm256_set1_epi32(255);
    for (i = 0; i + 8 <= k; i += 8) {
      __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + i), vinv)), vz);
      q = _mm256_min_epi32(_mm256_max_epi32(q, v0), v255);
      // 8 lanes in 0..255 to 8 bytes: to 16 bits (both halves' low quarters together),
      // then to 8 bits.
      const __m256i w16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q, q), 0x08);
      const __m128i b8 = _mm_packus_epi16(_mm256_castsi256_si128(w16), _mm256_castsi256_si128(w16));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), b8);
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

// 8 columns of depth row i of an exact int8 panel (see join_int8 in kernel_table.h).
ORV_AVX2 inline __m256i joined_int8_lanes(__m256i quad, __m128i shift, __m256 scale, const std::uint16_t* low,
                                           const std::uint8_t* high) {
  const __m256i q = _mm256_srai_epi32(_mm256_sll_epi32(quad, shift), 24);
  const __m256i predicted = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(q), scale));
  const __m256i code = _mm256_or_si256(
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(high))), 16));
  return _mm256_add_epi32(predicted, _mm256_srai_epi32(_mm256_slli_epi32(code, 8), 8));
}

ORV_AVX2 void join_int8(const std::int8_t* quads, const float* scales, const std::uint16_t* low,
                        const std::uint8_t* high, std::size_t k, float* panel) {
  const __m256 s0 = _mm256_loadu_ps(scales), s1 = _mm256_loadu_ps(scales + 8);
  for (std::size_t i = 0; i < k; ++i) {
    const std::int8_t* row = quads + i / 4 * 4 * kPanel;
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(24 - 8 * (i % 4)));
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + i * kPanel),
                        joined_int8_lanes(v0, shift, s0, low + i * kPanel, high + i * kPanel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + i * kPanel + 8),
                        joined_int8_lanes(v1, shift, s1, low + i * kPanel + 8, high + i * kPanel + 8));
  }
}

}  // namespace

const FamilyKernels kAvx2Kernels{
    .panel = kPanel,
    .tile = kTile,
    .f32_block = f32_block,
    .int8_block = int8_block,
    .pack_tile_block_f32 = pack_tile_block_f32,
    .to_u8_rows = to_u8_rows,
    .join_int8 = join_int8,
};

}  // namespace orv::ner
