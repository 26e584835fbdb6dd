// The AVX2 family of packed kernels (packed_gemm.h's KernelFamily::kAvx2), for CPUs
// without AVX-512: FP32 with AVX2+FMA, int8 with the VEX-encoded AVX-VNNI dot products.
// Panels are 16 columns wide (two 8-lane registers) and tiles 6 rows high: 12
// accumulators, two panel registers and one broadcast fill the 16 registers.
// Every output element sums its products in the same order as the AVX-512 kernels and
// the int8 quantization is the same, so both families give the same bits.
// Internal to packed_gemm.cpp, which dispatches here by the weights' family.
#pragma once

#include "ner/kernels/packed_gemm.h"

#include <cstddef>
#include <vector>

namespace orv::ner {

struct Avx2Kernels {
  static bool available(GemmKind kind);
  // Fills w's panels for w.kind(); w's kind, family and shape are already set.
  static void pack(PackedWeights& w, const float* src, float scale);
  static void linear(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out,
                     std::size_t ldo, int epilogue, const float* bias, std::vector<std::byte>& scratch);
  static std::size_t f32_floats(std::size_t n, std::size_t k);
  static void pack_f32(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n,
                       float* dst);
  static void gemm_f32_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                              const float* b, float* out, std::size_t ldo);
};

// A product's epilogue (packed_gemm.h's Epilogue) on the block c[rows, cols] (row stride
// ldc) of output columns [c0, c0 + cols); both families.
void apply_epilogue(float* c, std::size_t ldc, std::size_t rows, std::size_t c0, std::size_t cols, int epilogue,
                    const float* bias);

}  // namespace orv::ner
