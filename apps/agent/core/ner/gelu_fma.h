// GELU with its exact erf for the packed kernels' epilogue: vector_math's formulas, each
// multiply-add fused. Written once as plain loops and compiled into each kernel family
// under its own target attribute: fused steps halve the polynomials' dependency chains,
// and the same operations in the same order give every family the same bits.
// Only for code that runs on CPUs with FMA (the packed kernels check before they run).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orv::ner::gelu_fma {

[[gnu::always_inline]] inline float exp_one(float x) {
  constexpr float kRoundMagic = 12582912.0f;  // 2^23 + 2^22
  x = std::min(std::max(x, -87.3f), 88.7f);
  const float shifted = __builtin_fmaf(x, 1.44269504088896341f, kRoundMagic);
  const float n = shifted - kRoundMagic;
  const std::uint32_t k = __builtin_bit_cast(std::uint32_t, shifted) - __builtin_bit_cast(std::uint32_t, kRoundMagic);
  float r = __builtin_fmaf(n, -0.693359375f, x);
  r = __builtin_fmaf(n, 2.12194440e-4f, r);
  float p = 1.9875691500e-4f;
  p = __builtin_fmaf(p, r, 1.3981999507e-3f);
  p = __builtin_fmaf(p, r, 8.3334519073e-3f);
  p = __builtin_fmaf(p, r, 4.1665795894e-2f);
  p = __builtin_fmaf(p, r, 1.6666665459e-1f);
  p = __builtin_fmaf(p, r, 5.0000001201e-1f);
  const float y = __builtin_fmaf(p, r * r, r) + 1.0f;
  return y * __builtin_bit_cast(float, (k + 127u) << 23);
}

[[gnu::always_inline]] inline float erf_one(float x) {
  const float z = std::fabs(x);
  const float t = 1.0f / __builtin_fmaf(0.5f, z, 1.0f);
  float p = 0.17087277f;
  p = __builtin_fmaf(p, t, -0.82215223f);
  p = __builtin_fmaf(p, t, 1.48851587f);
  p = __builtin_fmaf(p, t, -1.13520398f);
  p = __builtin_fmaf(p, t, 0.27886807f);
  p = __builtin_fmaf(p, t, -0.18628806f);
  p = __builtin_fmaf(p, t, 0.09678418f);
  p = __builtin_fmaf(p, t, 0.37409196f);
  p = __builtin_fmaf(p, t, 1.00002368f);
  p = __builtin_fmaf(p, t, -1.26551223f);
  const float e = 1.0f - t * exp_one(__builtin_fmaf(-z, z, p));
  return x < 0.0f ? -e : e;
}

// x[j] = GELU(x[j] + bias[j]) for j < n.
[[gnu::always_inline]] inline void bias_gelu(float* x, const float* bias, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const float v = x[j] + bias[j];
    const float h = 0.5f * v;
    x[j] = __builtin_fmaf(h, erf_one(v * 0.70710678118654752440f), h);
  }
}

}  // namespace orv::ner::gelu_fma
