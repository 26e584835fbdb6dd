#include "ner/kernels/vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// AVX-512 and AVX2/FMA clones beside the baseline one, picked by the loader on x86-64
// ELF systems.
// Not under ThreadSanitizer: the loader runs the instrumented resolver before the
// sanitizer's runtime is up, and the program crashes before main.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define ORV_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define ORV_SIMD_CLONES
#endif

namespace orv::ner {
namespace {

constexpr std::size_t kLanes = 16;  // independent accumulators, so sums vectorize

// 2^23 + 2^22: adding it rounds a float to an integer held in the low mantissa bits.
constexpr float kRoundMagic = 12582912.0f;

// e^x = 2^n e^r, |r| <= ln2 / 2, e^r = 1 + r q(r) with q a degree-4 fit for relative
// error: float's accuracy in five multiply-adds.
inline float exp_one(float x) {
  x = std::min(std::max(x, -87.3f), 88.7f);
  const float shifted = x * 1.44269504088896341f + kRoundMagic;
  const float n = shifted - kRoundMagic;
  // Exponent bits straight from the rounded value: no float-to-int conversion.
  const std::uint32_t k = __builtin_bit_cast(std::uint32_t, shifted) - __builtin_bit_cast(std::uint32_t, kRoundMagic);
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float q = 8.2906521856784821e-3f;
  q = q * r + 4.1897997260093689e-2f;
  q = q * r + 1.6667631268501282e-1f;
  q = q * r + 4.9999147653579712e-1f;
  q = q * r + 9.9999970197677612e-1f;
  const float y = q * r + 1.0f;
  return y * __builtin_bit_cast(float, (k + 127u) << 23);
}

// A rational fit x P(x^2) / Q(x^2) on [-4, 4], where erf is 1 in float beyond: no
// exponential and one division, so GELU stays small beside the product it follows.
inline float erf_one(float x) {
  x = std::min(std::max(x, -4.0f), 4.0f);
  const float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 - 2.10102402082508e-06f;
  p = p * x2 - 5.69250639462346e-05f;
  p = p * x2 - 7.34990630326855e-04f;
  p = p * x2 - 2.95459980854025e-03f;
  p = p * x2 - 1.60960333262415e-02f;
  float q = -1.45660718464996e-05f;
  q = q * x2 - 2.13374055278905e-04f;
  q = q * x2 - 1.68282697438203e-03f;
  q = q * x2 - 7.37332916720468e-03f;
  q = q * x2 - 1.42647390514189e-02f;
  return x * p / q;
}

}  // namespace

ORV_SIMD_CLONES void exp_in_place(float* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) data[i] = exp_one(data[i]);
}

ORV_SIMD_CLONES void erf_in_place(float* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) data[i] = erf_one(data[i]);
}

ORV_SIMD_CLONES void bias_gelu_rows(float* data, std::size_t rows, std::size_t n, std::size_t stride,
                                    const float* bias) {
  constexpr float kInvSqrt2 = 0.70710678118654752440f;
  for (std::size_t r = 0; r < rows; ++r) {
    float* x = data + r * stride;
    for (std::size_t j = 0; j < n; ++j) {
      const float v = x[j] + bias[j];
      x[j] = 0.5f * v * (1.0f + erf_one(v * kInvSqrt2));
    }
  }
}

ORV_SIMD_CLONES void softmax_rows(float* data, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* s = data + r * n;
    float lane_max[kLanes];
    std::fill(lane_max, lane_max + kLanes, -INFINITY);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) lane_max[l] = std::max(lane_max[l], s[j + l]);
    }
    float mx = *std::max_element(lane_max, lane_max + kLanes);
    for (; j < n; ++j) mx = std::max(mx, s[j]);

    float lane_sum[kLanes] = {};
    j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float e = exp_one(s[j + l] - mx);
        s[j + l] = e;
        lane_sum[l] += e;
      }
    }
    float sum = 0;
    for (std::size_t l = 0; l < kLanes; ++l) sum += lane_sum[l];
    for (; j < n; ++j) {
      s[j] = exp_one(s[j] - mx);
      sum += s[j];
    }
    const float inv = 1.0f / sum;
    for (j = 0; j < n; ++j) s[j] *= inv;
  }
}

namespace {

// x += bias + residual (either may be absent) and the lanes' sums of the result over the
// whole lanes' part of the row, in one pass.
template <bool kBias, bool kResidual>
inline void add_and_sum(float* x, std::size_t n, const float* bias, const float* res, float (&lane)[kLanes]) {
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      float v = x[j + l];
      if constexpr (kBias) v += bias[j + l];
      if constexpr (kResidual) v += res[j + l];
      x[j + l] = v;
      lane[l] += v;
    }
  }
  for (; j < n; ++j) {
    if constexpr (kBias) x[j] += bias[j];
    if constexpr (kResidual) x[j] += res[j];
  }
}

}  // namespace

ORV_SIMD_CLONES void layer_norm_rows(float* data, std::size_t rows, std::size_t n, const float* bias,
                                     const float* residual, const float* g, const float* b, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* x = data + r * n;
    const float* res = residual != nullptr ? residual + r * n : nullptr;
    float lane[kLanes] = {};
    if (bias != nullptr && res != nullptr) {
      add_and_sum<true, true>(x, n, bias, res, lane);
    } else if (bias != nullptr) {
      add_and_sum<true, false>(x, n, bias, res, lane);
    } else if (res != nullptr) {
      add_and_sum<false, true>(x, n, bias, res, lane);
    } else {
      add_and_sum<false, false>(x, n, bias, res, lane);
    }
    float sum = 0;
    for (std::size_t l = 0; l < kLanes; ++l) sum += lane[l];
    for (std::size_t j = n / kLanes * kLanes; j < n; ++j) sum += x[j];
    const float mean = sum / static_cast<float>(n);

    std::fill(lane, lane + kLanes, 0.0f);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const float d = x[j + l] - mean;
        lane[l] += d * d;
      }
    }
    float sq = 0;
    for (std::size_t l = 0; l < kLanes; ++l) sq += lane[l];
    for (; j < n; ++j) sq += (x[j] - mean) * (x[j] - mean);
    const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
    for (j = 0; j < n; ++j) x[j] = (x[j] - mean) * inv * g[j] + b[j];
  }
}

}  // namespace orv::ner
