/*
 * Multiplies activation matrices by packed weights in panels of 16 output columns and tiles of up
 * to 6 rows, in FP32 with AVX2 and FMA or in uint8 by int8 with AVX-VNNI. pack() lays the weights
 * out once, and linear() must then be given weights packed by this family. linear() first converts
 * the activations into the scratch buffer, as interleaved tiles or quantized rows. It then splits
 * the output into rectangles of one row block by one panel, runs the block functions on them in
 * parallel and applies the epilogue to each. gemm_f32_serial() takes the same FP32 path on the
 * calling thread, reading the activations unconverted.
 */
#include "ner/kernels/packed_gemm_avx2.h"

#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"

#include <immintrin.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// The target attribute lets these functions use the instructions even if the rest of the file is
// built for a baseline CPU. Nothing marked with it may run before available() has confirmed the
// units.
#define ORV_AVX2 __attribute__((target("avx2,fma")))
#define ORV_AVX2_VNNI __attribute__((target("avx2,fma,avxvnni")))

namespace orv::ner {
namespace {

constexpr std::size_t kPanel = 16;   // output columns per panel: two 8-lane registers
// Twelve accumulators, two registers of panel data and one broadcast activation take 15 of the 16
// YMM registers, so a seventh row would force spills.
constexpr std::size_t kTile = 6;     // rows per kernel call: 12 accumulators
constexpr std::size_t kDepth = 256;  // FP32 depth block: the panel's block (16 KiB) stays in L1

std::size_t panels(std::size_t n) { return (n + kPanel - 1) / kPanel; }
std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

// Which of a panel's 16 columns exist; the last panel of a matrix may be partial.
struct Columns {
  // When full is set the masks are ignored and plain loads and stores are used.
  bool full;
  __m256i m0, m1;
};

ORV_AVX2 Columns columns(std::size_t cols) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const auto n = static_cast<int>(cols);
  // Lane i is on where the column count exceeds i, or i + 8 for the high half. With 11 columns m0
  // has all 8 lanes and m1 has lanes 0 to 2; with 5 columns m1 is empty, since -3 exceeds no lane.
  return {cols >= kPanel, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane),
          _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8), lane)};
}

ORV_AVX2 inline __m256 load_cols(const float* p, const Columns& c, bool high) {
  if (c.full) return _mm256_loadu_ps(p);
  return _mm256_maskload_ps(p, high ? c.m1 : c.m0);
}

// The mask keeps a partial panel from writing past column n, where the stride may leave the next
// row's data or the end of the buffer.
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
    // Later depth blocks resume from the partial sums the previous block left in c; the first
    // block starts at zero, so whatever c held before is overwritten.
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
      // The interleaved step is kTile and not R, because a short last tile is still stored with
      // six slots per depth.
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
  // The {vex} prefix asks for the AVX-VNNI encoding rather than the EVEX one of AVX-512, and the x
  // constraint keeps operands in the 16 registers VEX can name. The operand order matters: a is
  // read as unsigned bytes and b as signed.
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
      // Four consecutive activation bytes are broadcast to every lane, and each lane of the panel
      // holds four consecutive depths of one column. memcpy avoids an unaligned or aliasing read
      // through an int pointer.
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
    // Since a = s * (q - z), the sum of q * w exceeds the wanted sum by z * sum(w). It is removed
    // in int32, while still exact, before the conversion to float.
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
  // R has to be a compile-time constant to size the accumulator arrays and unroll the row loops.
  // Callers pass min(kTile, remaining rows), so the default case is exactly 6.
  switch (rows) {
    case 1: f.template operator()<1>(); break;
    case 2: f.template operator()<2>(); break;
    case 3: f.template operator()<3>(); break;
    case 4: f.template operator()<4>(); break;
    case 5: f.template operator()<5>(); break;
    default: f.template operator()<6>(); break;
  }
}

// FP32 product of rows [r0, r1) of a against one panel (depth k), into out. `tiles`,
// when given, holds a's rows interleaved by tile (pack_tiles); r0 is then a tile start.
ORV_AVX2 void f32_block(std::size_t r0, std::size_t r1, const float* a, std::size_t lda, const float* tiles,
                        const float* panel, std::size_t k, std::size_t cols, float* out, std::size_t ldo) {
  const Columns cm = columns(cols);
  // With k = 600 the blocks are 256, 256 and 88 deep: the first overwrites out and the other two
  // add to it. Until the last one is done out holds partial sums, so no epilogue may run earlier.
  for (std::size_t k0 = 0; k0 < k; k0 += kDepth) {
    const std::size_t kc = std::min(kDepth, k - k0);
    for (std::size_t r = r0; r < r1; r += kTile) {
      with_rows(std::min(kTile, r1 - r), [&]<int R>() {
        if (tiles != nullptr) {
          // A tile takes kTile * k floats, so the tile that starts at row r begins at r * k; this
          // holds only if r is a multiple of kTile. The stride is 0 because interleaved reads
          // don't use it.
          tile_f32<R, true>(tiles + r * k + k0 * kTile, 0, panel + k0 * kPanel, kc, out + r * ldo, ldo, k0 > 0, cm);
        } else {
          tile_f32<R, false>(a + r * lda + k0, lda, panel + k0 * kPanel, kc, out + r * ldo, ldo, k0 > 0, cm);
        }
      });
    }
  }
}

// int8 product of rows [r0, r1) of the quantized activations against one panel.
ORV_AVX2_VNNI void int8_block(std::size_t r0, std::size_t r1, const std::uint8_t* act, std::size_t kpad,
                              const float* a_scale, const std::int32_t* a_zero, const std::int8_t* panel,
                              const float* w_scale, const std::int32_t* w_sum, std::size_t cols, float* out,
                              std::size_t ldo) {
  const Columns cm = columns(cols);
  // Unlike FP32 there is no depth blocking: the kernel scales its integer sums to float and
  // overwrites out, so the whole depth has to go through a single call.
  for (std::size_t r = r0; r < r1; r += kTile) {
    with_rows(std::min(kTile, r1 - r), [&]<int R>() {
      tile_int8<R>(act + r * kpad, kpad, panel, kpad / 4, a_scale + r, a_zero + r, w_scale, w_sum, out + r * ldo, ldo,
                   cm);
    });
  }
}

// Tiles [t0, t1) of a[m, k], each of kTile rows interleaved, zero past row m.
void pack_tiles(const float* a, std::size_t lda, std::size_t m, std::size_t k, std::size_t t0, std::size_t t1,
                float* dst) {
  for (std::size_t t = t0; t < t1; ++t) {
    // Each tile has its own fixed range of dst, so disjoint ranges of t can be packed by different
    // threads.
    float* d = dst + t * kTile * k;
    for (std::size_t r = 0; r < kTile; ++r) {
      const std::size_t row = t * kTile + r;
      const float* src = row < m ? a + row * lda : nullptr;
      for (std::size_t i = 0; i < k; ++i) d[i * kTile + r] = src ? src[i] : 0.0f;
    }
  }
}

// Asymmetric per-row uint8 as the AVX-512 path makes it: v = scale * (q - zero), with the
// row's minimum, maximum and 0 inside the range, rounded to nearest even.
ORV_AVX2 void to_u8_rows(const float* a, std::size_t lda, std::size_t rows, std::size_t k, std::size_t kpad,
                         std::uint8_t* dst, float* scale, std::int32_t* zero) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = a + r * lda;
    // Starting both bounds at 0 keeps 0 inside the range, so the zero point lands in 0..255 and
    // 0.0f is represented exactly.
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
    // A row of only zeros has no range; scale 1 avoids dividing by zero and gives zero point 0.
    const float s = hi > lo ? (hi - lo) / 255.0f : 1.0f;
    const float inv = 1.0f / s;
    // For a row spanning -1.0 to 4.1, the scale is 5.1 / 255 = 0.02 and the zero point 50, so -1.0
    // becomes 0, 0 becomes 50 and 4.1 becomes 255.
    const auto z = static_cast<std::int32_t>(std::lrint(-lo * inv));
    std::uint8_t* d = dst + r * kpad;
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256i vz = _mm256_set1_epi32(z), v0 = _mm256_setzero_si256(), v255 = _mm256_set1_epi32(255);
    for (i = 0; i + 8 <= k; i += 8) {
      __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + i), vinv)), vz);
      // Value and zero point are rounded separately, so their sum can leave the range: for a row
      // from -127.5 to 127.5 the scale is 1, both round to 128, and 256 is clamped to 255.
      q = _mm256_min_epi32(_mm256_max_epi32(q, v0), v255);
      // 8 lanes in 0..255 to 8 bytes: to 16 bits (both halves' low quarters together),
      // then to 8 bits.
      const __m256i w16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(q, q), 0x08);
      const __m128i b8 = _mm_packus_epi16(_mm256_castsi256_si128(w16), _mm256_castsi256_si128(w16));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), b8);
    }
    // The tail uses the same multiply, rounding and clamp as the vector loop, so a value's code
    // doesn't depend on its position in the row.
    for (; i < k; ++i) {
      const long q = std::lrint(src[i] * inv) + z;
      d[i] = static_cast<std::uint8_t>(std::clamp<long>(q, 0, 255));
    }
    // The padding encodes 0.0f, and it meets zero weights in the panel, so it adds nothing to the
    // products.
    for (i = k; i < kpad; ++i) d[i] = static_cast<std::uint8_t>(z);
    scale[r] = s;
    zero[r] = z;
  }
}

bool cpu_has_f32() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool cpu_has_avx_vnni() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  // CPUID leaf 7 sub-leaf 1, EAX bit 4; the OS saves the YMM state if AVX2 runs.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 1, eax, ebx, ecx, edx);
  // AVX-VNNI has its own CPUID bit, separate from AVX512_VNNI. The int8 code also uses AVX2 and
  // FMA, hence the extra check.
  return cpu_has_f32() && (eax & (1u << 4)) != 0;
#else
  return false;
#endif
}

}  // namespace

bool Avx2Kernels::available(GemmKind kind) {
  // The CPU is probed once, at the first call; function-local statics are initialized safely even
  // when several threads arrive together.
  static const bool f32 = cpu_has_f32(), int8 = cpu_has_avx_vnni();
  switch (kind) {
    case GemmKind::kF32: return f32;
    case GemmKind::kInt8: return int8;
    case GemmKind::kBf16: return false;
  }
  return false;
}

// The size counts whole panels: n = 20 and k = 100 need 2 * 16 * 100 = 3200 floats.
std::size_t Avx2Kernels::f32_floats(std::size_t n, std::size_t k) { return panels(n) * kPanel * k; }

void Avx2Kernels::pack_f32(const float* src, std::size_t k, std::size_t n, std::size_t stride_k,
                           std::size_t stride_n, float* dst) {
  for (std::size_t p = 0; p < panels(n); ++p) {
    float* d = dst + p * k * kPanel;
    const std::size_t cols = std::min(kPanel, n - p * kPanel);
    for (std::size_t i = 0; i < k; ++i) {
      // Element (i, j) of the source ends up at p * k * 16 + i * 16 + j % 16 with p = j / 16, so
      // one depth step of a panel is one contiguous run of 16 floats.
      const float* s = src + i * stride_k + p * kPanel * stride_n;
      float* row = d + i * kPanel;
      for (std::size_t j = 0; j < cols; ++j) row[j] = s[j * stride_n];
      // The kernel loads all 16 columns at every depth, so the missing ones must hold defined
      // values; their results are masked off at the store.
      for (std::size_t j = cols; j < kPanel; ++j) row[j] = 0.0f;
    }
  }
}

void Avx2Kernels::gemm_f32_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                                  const float* b, float* out, std::size_t ldo) {
  for (std::size_t p = 0; p < panels(n); ++p) {
    // The panel offset depends on k, so k must be the depth that b was packed with.
    f32_block(0, m, a, lda, nullptr, b + p * k * kPanel, k, std::min(kPanel, n - p * kPanel), out + p * kPanel, ldo);
  }
}

void Avx2Kernels::pack(PackedWeights& w, const float* src, float scale) {
  const std::size_t n = w.n_, k = w.k_, np = panels(n);
  switch (w.kind_) {
    case GemmKind::kF32: {
      w.f32_.resize(f32_floats(n, k));
      // The weight is stored as [n, k] and the product needs its transpose, so depth advances by 1
      // and output columns by k.
      pack_f32(src, k, n, 1, k, w.f32_.data());
      if (scale != 1.0f) {
        for (float& v : w.f32_) v *= scale;
      }
      break;
    }
    case GemmKind::kInt8: {
      // Per output column: symmetric int8 with the column's largest magnitude at 127.
      const auto at = [&](std::size_t row, std::size_t col) { return src[col * k + row] * scale; };
      const std::size_t quads = (k + 3) / 4;
      // The buffers are zeroed first because the loops below fill only real columns and depths.
      // Zero weights in the padding leave both the products and the column sums unaffected.
      w.i8_.assign(np * quads * 4 * kPanel, 0);
      w.col_scale_.assign(np * kPanel, 0.0f);
      w.col_sum_.assign(np * kPanel, 0);
      for (std::size_t j = 0; j < n; ++j) {
        float mx = 0;
        for (std::size_t i = 0; i < k; ++i) mx = std::max(mx, std::fabs(at(i, j)));
        // With a largest magnitude of 2.54 the scale is 0.02 and a weight of -1.0 becomes -50. A
        // column of zeros gets scale 1, which avoids a division by zero.
        const float s = mx > 0 ? mx / 127.0f : 1.0f;
        w.col_scale_[j] = s;
        const std::size_t p = j / kPanel, jj = j % kPanel;
        for (std::size_t i = 0; i < k; ++i) {
          const auto q = static_cast<std::int8_t>(std::clamp<long>(std::lrint(at(i, j) / s), -127, 127));
          // Each group of four depths takes 64 bytes, four per column. With k = 10 there are 3
          // groups per panel, so column 18 at depth 5 goes to (1 * 3 + 1) * 64 + 2 * 4 + 1 = 265.
          w.i8_[(p * quads + i / 4) * 4 * kPanel + jj * 4 + i % 4] = q;
          w.col_sum_[j] += q;
        }
      }
      break;
    }
    case GemmKind::kBf16: break;  // not offered by this family (available() is false)
  }
}

void Avx2Kernels::linear(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out,
                         std::size_t ldo, int epilogue, const float* bias, std::vector<std::byte>& scratch) {
  const std::size_t n = w.n_, k = w.k_, np = panels(n);
  // Row blocks of whole tiles, small enough that every thread gets several tasks.
  const std::size_t blocks_wanted = std::max<std::size_t>(1, (4 * parallel_width() + np - 1) / np);
  // With a parallel width of 8, 4 panels and m = 100, 8 row blocks are wanted: 13 rows each,
  // rounded up to 18, which makes 6 blocks and 24 tasks. Rounding to whole tiles is required,
  // since f32_block finds packed rows only from a tile start.
  const std::size_t block = std::clamp(round_up((m + blocks_wanted - 1) / blocks_wanted, kTile), kTile, 16 * kTile);
  const std::size_t row_blocks = (m + block - 1) / block;
  const std::size_t tasks = row_blocks * np;

  if (w.kind_ == GemmKind::kF32) {
    const std::size_t tiles = (m + kTile - 1) / kTile;
    // The buffer only grows, so a scratch reused between calls isn't resized back and forth. The
    // last tile is counted whole, because pack_tiles writes its zero rows too.
    scratch.resize(std::max(scratch.size(), tiles * kTile * k * sizeof(float) + 64));
    auto* packed_a = reinterpret_cast<float*>(scratch.data());
    parallel_for(tiles, 1, [&](std::size_t t0, std::size_t t1) { pack_tiles(a, lda, m, k, t0, t1, packed_a); });
    // Every panel reads the tiles of its row block, so packing has to be complete before this
    // pass. Tasks write disjoint rectangles of out and need no locking.
    parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t rb = t / np, p = t % np, r0 = rb * block, r1 = std::min(m, r0 + block);
        const std::size_t cols = std::min(kPanel, n - p * kPanel);
        f32_block(r0, r1, a, lda, packed_a, w.f32_.data() + p * k * kPanel, k, cols, out + p * kPanel, ldo);
        // It runs here because this task has now summed the full depth of its rectangle; p *
        // kPanel tells it which output column the rectangle starts at.
        apply_epilogue(out + r0 * ldo + p * kPanel, ldo, r1 - r0, p * kPanel, cols, epilogue, bias);
      }
    });
    return;
  }

  // This must give the same number of groups as pack() used, or the panel offsets below would be
  // wrong.
  const std::size_t kpad = round_up(k, 4), quads = kpad / 4;
  // Scratch holds the quantized rows, then m scales, then m zero points. With m = 10 and kpad =
  // 100, the 1000 bytes round up to 1024, the scales start there and the zero points at 1064.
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
      // The activations and their scales are passed from row 0, as int8_block offsets them by r
      // itself; the weight arrays are already moved to this panel.
      int8_block(r0, r1, act, kpad, a_scale, a_zero, w.i8_.data() + p * quads * 4 * kPanel,
                 w.col_scale_.data() + p * kPanel, w.col_sum_.data() + p * kPanel, cols, out + p * kPanel, ldo);
      apply_epilogue(out + r0 * ldo + p * kPanel, ldo, r1 - r0, p * kPanel, cols, epilogue, bias);
    }
  });
}

}  // namespace orv::ner
