// The element-wise parts of the encoder, written as plain loops that the compiler
// turns into SIMD code (x86-64 builds also carry an AVX2/FMA variant chosen at run
// time), so that they stay small beside the matrix products.
//   exp   Cody-Waite range reduction and a degree-5 polynomial: relative error < 2e-7
//         for x in [-87, 88]; below that the result is ~1e-38 instead of 0.
//   erf   a rational fit on [-4, 4] (1 beyond): absolute error < 5e-7 in float, i.e.
//         GELU in its exact erf form, not the tanh one.
// Pure functions on caller buffers; thread-safe.
#pragma once

#include <cstddef>

namespace orv::ner {

void exp_in_place(float* data, std::size_t n);
void erf_in_place(float* data, std::size_t n);

// Row-wise phases of the encoder on a `rows` x `n` row-major block.

// Each row becomes its softmax.
void softmax_rows(float* data, std::size_t rows, std::size_t n);

// x = GELU(x + bias), with GELU(v) = v * Phi(v) = 0.5 v (1 + erf(v / sqrt 2)); rows
// `stride` floats apart, so that a product's block of columns goes in one call.
void bias_gelu_rows(float* data, std::size_t rows, std::size_t n, std::size_t stride, const float* bias);
inline void bias_gelu_rows(float* data, std::size_t rows, std::size_t n, const float* bias) {
  bias_gelu_rows(data, rows, n, n, bias);
}

// x = LayerNorm(x + bias + residual): (v - mean) / sqrt(var + eps) * g + b, with the
// biased variance. `bias` and `residual` may be null.
void layer_norm_rows(float* data, std::size_t rows, std::size_t n, const float* bias, const float* residual,
                     const float* g, const float* b, float eps);

}  // namespace orv::ner
