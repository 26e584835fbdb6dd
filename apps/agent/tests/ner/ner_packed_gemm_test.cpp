// The packed matrix kernels of every family this CPU runs against double-precision
// products, on shapes that leave partial tiles and panels, with every epilogue; the
// reduced kinds within the error their rounding allows; every fused family bit for bit
// equal to the widest. Skipped on CPUs without the units.
#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/kernel_table.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"
#include "support/compute_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace orv::ner {
namespace {

struct Shape {
  std::size_t m, n, k;
};

std::vector<float> random_values(std::size_t n, std::mt19937& rng, float spread) {
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }


// Largest |got - want| relative to the largest |want| of the product.
void check_linear(GemmKind kind, KernelFamily family, double tolerance) {
  std::mt19937 rng(5);
  std::vector<std::byte> scratch;
  // The last shape packs to more than 2 MiB in FP32: weights in a mapping of their own.
  for (const Shape s :
       {Shape{1, 7, 5}, Shape{13, 32, 16}, Shape{37, 45, 300}, Shape{100, 96, 771}, Shape{3, 770, 769}}) {
    for (const int epilogue : {kPlain, kAddBias, kAddBiasGelu}) {
      SCOPED_TRACE(::testing::Message() << kernel_family_name(family) << " " << s.m << "x" << s.n << "x" << s.k
                                      << " epilogue " << epilogue);
      const std::size_t lda = s.k + 3, ldo = s.n + 5;  // strided rows on both sides
      const auto a = random_values(s.m * lda, rng, 1.0f);
      const auto w = random_values(s.n * s.k, rng, 0.1f);
      const auto bias = random_values(s.n, rng, 0.5f);
      const PackedWeights packed(kind, w.data(), s.n, s.k, 0.5f, family);
      std::vector<float> out(s.m * ldo, 12345.0f);
      packed_linear(packed, s.m, a.data(), lda, out.data(), ldo, epilogue, bias.data(), scratch);
      double worst = 0, scale = 1e-3;
      for (std::size_t r = 0; r < s.m; ++r) {
        for (std::size_t j = 0; j < s.n; ++j) {
          double v = 0;
          for (std::size_t i = 0; i < s.k; ++i) v += double(a[r * lda + i]) * double(w[j * s.k + i]) * 0.5;
          if (epilogue != kPlain) v += bias[j];
          if (epilogue == kAddBiasGelu) v = gelu(v);
          worst = std::max(worst, std::fabs(out[r * ldo + j] - v));
          scale = std::max(scale, std::fabs(v));
        }
        for (std::size_t j = s.n; j < ldo; ++j) ASSERT_EQ(out[r * ldo + j], 12345.0f) << "wrote past the row";
      }
      EXPECT_LE(worst / scale, tolerance);
    }
  }
}

void check_linear(GemmKind kind, double tolerance) {
  bool ran = false;
  for (const KernelFamily family : kernel_families()) {
    if (!packed_kernels_available(kind, family)) continue;
    ran = true;
    check_linear(kind, family, tolerance);
  }
  if (!ran) GTEST_SKIP() << "this CPU lacks the units";
}

TEST(NerPackedGemm, Fp32MatchesDoublePrecision) { check_linear(GemmKind::kF32, 2e-6); }
TEST(NerPackedGemm, Bf16WithinItsRounding) { check_linear(GemmKind::kBf16, 2e-2); }
TEST(NerPackedGemm, Int8WithinItsRounding) { check_linear(GemmKind::kInt8, 3e-2); }

// Same sums in the same order and the same quantization: the fused families' outputs
// are equal, so what was measured of one family's labels holds for the others'. (The
// portable family multiplies and then adds: Fp32MatchesDoublePrecision holds it.)
TEST(NerPackedGemm, EveryFamilyGivesTheWidestBits) {
  for (const GemmKind kind : {GemmKind::kF32, GemmKind::kBf16, GemmKind::kInt8}) {
    std::vector<KernelFamily> running;
    for (const KernelFamily f : kernel_families()) {
      if (packed_kernels_available(kind, f) && kernel_table(f).kernels->fused) running.push_back(f);
    }
    for (std::size_t other = 1; other < running.size(); ++other) {
    const KernelFamily widest = running[0], family = running[other];
    std::mt19937 rng(11);
    std::vector<std::byte> scratch;
    for (const Shape s : {Shape{5, 9, 7}, Shape{61, 80, 768}, Shape{128, 768, 3072}}) {
      for (const int epilogue : {kPlain, kAddBiasGelu}) {
        SCOPED_TRACE(::testing::Message() << kernel_family_name(family) << " kind " << static_cast<int>(kind) << " "
                                        << s.m << "x" << s.n << "x" << s.k << " epilogue " << epilogue);
        const auto a = random_values(s.m * s.k, rng, 1.0f);
        const auto w = random_values(s.n * s.k, rng, 0.05f);
        const auto bias = random_values(s.n, rng, 0.5f);
        std::vector<float> wide(s.m * s.n), narrow(s.m * s.n);
        packed_linear(PackedWeights(kind, w.data(), s.n, s.k, 0.25f, widest), s.m, a.data(), s.k, wide.data(), s.n,
                      epilogue, bias.data(), scratch);
        packed_linear(PackedWeights(kind, w.data(), s.n, s.k, 0.25f, family), s.m, a.data(), s.k, narrow.data(),
                      s.n, epilogue, bias.data(), scratch);
        ASSERT_EQ(std::memcmp(wide.data(), narrow.data(), wide.size() * sizeof(float)), 0);
      }
    }
    }
  }
}

// A reduced kind packed with `exact` keeps FP32 beside its own form: every panel rebuilt
// holds the kF32 panel's bits, and FP32 products on it give the kF32 products' bits. The
// weights include what the encodings find hard: zeros of both signs, subnormals, low
// halves at and around a tie (bf16's carry), powers of two, and a column whose one large
// weight puts nearly all the others at int8 0 (kept whole). Packed in three pieces, as a
// load packs Q, K and V, the result is the same as in one.
TEST(NerPackedGemm, ExactReducedWeightsGiveFp32Bits) {
  bool ran = false;
  for (const GemmKind kind : {GemmKind::kBf16, GemmKind::kInt8}) {
    for (const KernelFamily family : kernel_families()) {
      if (!packed_kernels_available(kind, family)) continue;
      ran = true;
      std::mt19937 rng(17);
      std::vector<std::byte> scratch;
      for (const Shape s : {Shape{5, 7, 9}, Shape{29, 70, 771}, Shape{13, 96, 3072}}) {
        SCOPED_TRACE(::testing::Message() << kernel_family_name(family) << " kind " << static_cast<int>(kind) << " "
                                        << s.m << "x" << s.n << "x" << s.k);
        auto w = random_values(s.n * s.k, rng, 0.05f);
        const std::uint32_t hard[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x3F808000u,
                                      0x3F818000u, 0xBF807FFFu, 0x3F80FFFFu, 0x7F7F0000u, 0x40000000u,
                                      0xC0008000u, 0x3C23D70Au};
        for (std::size_t i = 0; i < w.size(); i += 5) w[i] = std::bit_cast<float>(hard[(i / 5) % std::size(hard)]);
        for (std::size_t i = 0; i < s.k; ++i) w[(s.n - 1) * s.k + i] = i == 0 ? 1000.0f : w[i] * 1e-3f;
        for (float& v : w) {
          if (std::fabs(v) > 1e30f) v = 0.5f;  // finite products
        }
        const auto a = random_values(s.m * s.k, rng, 1.0f);
        const auto bias = random_values(s.n, rng, 0.5f);
        const float scale = 0.125f;
        const PackedWeights plain(GemmKind::kF32, w.data(), s.n, s.k, scale, family);
        const PackedWeights whole(kind, w.data(), s.n, s.k, scale, family, true);
        PackedWeights pieces(kind, s.n, s.k, true, family);
        const std::size_t cut1 = s.n / 3, cut2 = 2 * s.n / 3;
        pieces.pack_rows(w.data(), 0, cut1, scale);
        pieces.pack_rows(w.data() + cut1 * s.k, cut1, cut2 - cut1, scale);
        pieces.pack_rows(w.data() + cut2 * s.k, cut2, s.n - cut2, scale);
        ASSERT_TRUE(whole.holds_fp32());
        const std::size_t panel = kernel_table(family).kernels->panel;
        std::vector<float> rebuilt;
        for (std::size_t p = 0; p * panel < s.n; ++p) {
          whole.rebuild_fp32_panel(p, rebuilt);
          ASSERT_EQ(std::memcmp(rebuilt.data(), plain.f32_panels() + p * s.k * panel, s.k * panel * sizeof(float)),
                    0)
              << "panel " << p;
        }
        std::vector<float> want(s.m * s.n), got(s.m * s.n), reduced(s.m * s.n), reduced_pieces(s.m * s.n);
        packed_linear(plain, s.m, a.data(), s.k, want.data(), s.n, kAddBiasGelu, bias.data(), scratch);
        for (const PackedWeights* packed : {&whole, static_cast<const PackedWeights*>(&pieces)}) {
          std::fill(got.begin(), got.end(), 0.0f);
          packed_linear(*packed, s.m, a.data(), s.k, got.data(), s.n, kAddBiasGelu, bias.data(), scratch, true);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
        if (tile_path_available(GemmKind::kF32, family)) {
          std::vector<std::byte> tiles(tile_bytes(GemmKind::kF32, s.m, s.k, family));
          pack_tiles(GemmKind::kF32, a.data(), s.k, 0, s.m, s.k, tiles.data(), family);
          packed_linear_tiles(whole, s.m, tiles.data(), got.data(), s.n, kAddBiasGelu, bias.data(), nullptr,
                              nullptr, true);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        }
        packed_linear(whole, s.m, a.data(), s.k, reduced.data(), s.n, kPlain, nullptr, scratch);
        packed_linear(pieces, s.m, a.data(), s.k, reduced_pieces.data(), s.n, kPlain, nullptr, scratch);
        ASSERT_EQ(std::memcmp(reduced.data(), reduced_pieces.data(), reduced.size() * sizeof(float)), 0);
        EXPECT_FALSE(PackedWeights(kind, w.data(), s.n, s.k, scale, family).holds_fp32());
      }
    }
  }
  if (!ran) GTEST_SKIP() << "this CPU lacks the units";
}

TEST(NerPackedGemm, SerialProductOnStridedPanels) {
  // out = a · src^T where src rows are strided inside a wider matrix, the way attention
  // packs one head's keys; a's rows strided too. bf16 rounds both sides (relative error
  // about 2^-8 per element, summed over k) and exists in the AVX-512 family only.
  struct Case {
    GemmKind kind;
    std::size_t m, n, k;
    double tolerance;
  };
  for (const KernelFamily family : kernel_families()) {
    for (const Case c : {Case{GemmKind::kF32, 25, 70, 64, 1e-4}, Case{GemmKind::kBf16, 25, 70, 64, 0.15},
                         Case{GemmKind::kBf16, 13, 33, 77, 0.15}}) {
      if (!packed_kernels_available(c.kind, family)) continue;
      SCOPED_TRACE(::testing::Message() << kernel_family_name(family) << (c.kind == GemmKind::kF32 ? " f32 " : " bf16 ")
                                      << c.m << "x" << c.n << "x" << c.k);
      std::mt19937 rng(9);
      const std::size_t stride = 3 * c.k, lda = c.k + 5;
      const auto a = random_values(c.m * lda, rng, 1.0f);
      const auto src = random_values(c.n * stride, rng, 1.0f);
      std::vector<float> out(c.m * c.n);
      if (c.kind == GemmKind::kF32) {
        std::vector<float> packed(packed_f32_floats(c.n, c.k, family));
        pack_f32(src.data() + c.k, c.k, c.n, 1, stride, packed.data(), family);
        gemm_f32_serial(c.m, c.n, c.k, a.data(), lda, packed.data(), out.data(), c.n, family);
      } else {
        std::vector<std::uint16_t> packed(packed_bf16_halves(c.n, c.k, family));
        std::vector<std::uint32_t> tiles;
        pack_bf16(src.data() + c.k, c.k, c.n, 1, stride, packed.data(), family);
        gemm_bf16_serial(c.m, c.n, c.k, a.data(), lda, packed.data(), out.data(), c.n, tiles, family);
      }
      for (std::size_t r = 0; r < c.m; ++r) {
        for (std::size_t j = 0; j < c.n; ++j) {
          double v = 0;
          for (std::size_t i = 0; i < c.k; ++i) v += double(a[r * lda + i]) * src[j * stride + c.k + i];
          ASSERT_NEAR(out[r * c.n + j], v, c.tolerance) << r << "," << j;
        }
      }
    }
  }
}

// The fused steps of the FP32 and bf16 paths give the results of the plain ones:
// attention's softmax written straight into the kernel's tiles, a product from tiles that
// an earlier phase stored, the tiles a product stores for the next one, and keys and
// values stored by row blocks as the product makes them (these last three bit for bit).
// Odd and partial shapes included.
TEST(NerPackedGemm, FusedStepsGiveThePlainBits) {
  bool ran = false;
  for (const KernelFamily family : kernel_families()) {
  for (const GemmKind kind : {GemmKind::kF32, GemmKind::kBf16}) {
    if (!tile_path_available(kind, family)) continue;
    ran = true;
    const bool half = kind == GemmKind::kBf16;
    SCOPED_TRACE(::testing::Message() << kernel_family_name(family) << (half ? " bf16" : " f32"));
    std::mt19937 rng(13);
    for (const Shape s : {Shape{25, 64, 77}, Shape{24, 64, 512}, Shape{7, 40, 33}}) {
      SCOPED_TRACE(::testing::Message() << "softmax " << s.m << "x" << s.n << "x" << s.k);
      const std::size_t lds = s.k + 16;
      const auto scores = random_values(s.m * lds, rng, 3.0f);
      const auto v = random_values(s.k * s.n, rng, 1.0f);
      auto plain_scores = scores, fused_scores = scores;
      for (std::size_t r = 0; r < s.m; ++r) softmax_rows(plain_scores.data() + r * lds, 1, s.k);
      std::vector<float> plain(s.m * s.n), fused(s.m * s.n);
      if (half) {
        std::vector<std::uint16_t> packed(packed_bf16_halves(s.n, s.k, family));
        pack_bf16(v.data(), s.k, s.n, s.n, 1, packed.data(), family);
        std::vector<std::uint32_t> tiles;
        gemm_bf16_serial(s.m, s.n, s.k, plain_scores.data(), lds, packed.data(), plain.data(), s.n, tiles, family);
        softmax_gemm_bf16_serial(s.m, s.n, s.k, fused_scores.data(), lds, packed.data(), fused.data(), s.n, tiles,
                                 family);
      } else {
        std::vector<float> packed(packed_f32_floats(s.n, s.k, family)), tiles;
        pack_f32(v.data(), s.k, s.n, s.n, 1, packed.data(), family);
        gemm_f32_serial(s.m, s.n, s.k, plain_scores.data(), lds, packed.data(), plain.data(), s.n, family);
        softmax_gemm_f32_serial(s.m, s.n, s.k, fused_scores.data(), lds, packed.data(), fused.data(), s.n, tiles,
                                family);
      }
      // The same operations as softmax_rows; where the compiler fuses that loop's
      // multiplies and adds as it fuses these (GCC on ELF, where it runs as its AVX-512
      // clone) the bits are the same, elsewhere the last one may differ (and, in bf16,
      // round a probability the other way).
      for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(fused[i], plain[i], half ? 2e-2f : 1e-6f) << i;
    }
    std::vector<std::byte> scratch;
    for (const Shape s : {Shape{61, 80, 768}, Shape{5, 9, 7}, Shape{128, 768, 3072}}) {
      SCOPED_TRACE(::testing::Message() << "linear " << s.m << "x" << s.n << "x" << s.k);
      const auto a = random_values(s.m * s.k, rng, 1.0f);
      const auto w = random_values(s.n * s.k, rng, 0.05f);
      const auto bias = random_values(s.n, rng, 0.5f);
      const PackedWeights packed(kind, w.data(), s.n, s.k, 1.0f, family);
      std::vector<float> plain(s.m * s.n), fused(s.m * s.n);
      packed_linear(packed, s.m, a.data(), s.k, plain.data(), s.n, kAddBiasGelu, bias.data(), scratch);
      std::vector<std::byte> in(tile_bytes(kind, s.m, s.k, family)), out(tile_bytes(kind, s.m, s.n, family), std::byte{7}),
          want(tile_bytes(kind, s.m, s.n, family));
      pack_tiles(kind, a.data(), s.k, 0, s.m, s.k, in.data(), family);
      packed_linear_tiles(packed, s.m, in.data(), fused.data(), s.n, kAddBiasGelu, bias.data(), out.data());
      ASSERT_EQ(std::memcmp(plain.data(), fused.data(), plain.size() * sizeof(float)), 0);
      // Column blocks as attention stores its heads: the same tiles as whole rows.
      for (std::size_t c0 = 0; c0 < s.n; c0 += 16) {
        pack_tile_columns(kind, plain.data() + c0, s.n, 0, s.m, c0, std::min<std::size_t>(16, s.n - c0), s.n,
                          want.data(), family);
      }
      ASSERT_EQ(out, want);
      // Only the tiles wanted: the same tiles, made without the FP32 output.
      std::vector<std::byte> only(tile_bytes(kind, s.m, s.n, family), std::byte{7});
      packed_linear_tiles(packed, s.m, in.data(), nullptr, 0, kAddBiasGelu, bias.data(), only.data());
      ASSERT_EQ(only, want);
    }
    for (const std::size_t keys : {std::size_t{77}, std::size_t{128}}) {
      SCOPED_TRACE(::testing::Message() << keys << " keys");
      const std::size_t depth = 64, lda = 3 * depth, unit = half ? 2 : 4;
      const auto head = random_values(keys * lda, rng, 1.0f);
      const std::size_t k_size =
          (half ? packed_bf16_halves(keys, depth, family) : packed_f32_floats(keys, depth, family)) * unit;
      const std::size_t v_size =
          (half ? packed_bf16_halves(depth, keys, family) : packed_f32_floats(depth, keys, family)) * unit;
      std::vector<std::byte> k_want(k_size), v_want(v_size), k_got(k_size), v_got(v_size);
      if (half) {
        pack_bf16(head.data(), depth, keys, 1, lda, reinterpret_cast<std::uint16_t*>(k_want.data()), family);
        pack_bf16(head.data(), keys, depth, lda, 1, reinterpret_cast<std::uint16_t*>(v_want.data()), family);
      } else {
        pack_f32(head.data(), depth, keys, 1, lda, reinterpret_cast<float*>(k_want.data()), family);
        pack_f32(head.data(), keys, depth, lda, 1, reinterpret_cast<float*>(v_want.data()), family);
      }
      for (std::size_t r0 = 0; r0 < keys; r0 += 24) {
        const std::size_t r1 = std::min(keys, r0 + 24);
        for (std::size_t d0 = 0; d0 < depth; d0 += 32) {
          pack_keys_rows(kind, head.data() + r0 * lda + d0, lda, r0, r1, d0, depth, k_got.data(), family);
          pack_values_rows(kind, head.data() + r0 * lda + d0, lda, r0, r1, d0, keys, v_got.data(), family);
        }
      }
      // K^T's panel columns past the last key are never stored (the kernel's store masks
      // drop them); compare the keys that exist.
      const std::size_t per_depth_row = half ? 64 : 32, per_key = half ? 2 : 1, rows = half ? depth / 2 : depth;
      for (std::size_t p = 0; p * 32 < keys; ++p) {
        for (std::size_t i = 0; i < rows; ++i) {
          const std::size_t at = (p * rows + i) * per_depth_row * unit;
          const std::size_t bytes = std::min<std::size_t>(32, keys - p * 32) * per_key * unit;
          ASSERT_EQ(std::memcmp(k_got.data() + at, k_want.data() + at, bytes), 0) << p << " " << i;
        }
      }
      ASSERT_EQ(v_got, v_want);
    }
  }
  }
  if (!ran) GTEST_SKIP() << "this CPU lacks the units";
}

// ORV_NER_KERNELS narrows the family for the test runs that force it, and nothing else.
TEST(NerKernelFamily, DeveloperSwitchOnlyNarrows) {
  KernelFamily widest = KernelFamily::kNone;
  const char* wanted = std::getenv("ORV_NER_KERNELS");
  KernelFamily expected = KernelFamily::kNone;
  bool named = false;
  for (const KernelFamily f : kernel_families()) {
    if (!packed_kernels_available(GemmKind::kF32, f)) continue;
    if (widest == KernelFamily::kNone) widest = f;
    if (wanted != nullptr && std::strcmp(wanted, kernel_family_name(f)) == 0) {
      expected = f;
      named = true;
    }
  }
  if (!named) expected = widest;
  EXPECT_EQ(kernel_family(), expected) << (wanted ? wanted : "(unset)");
  EXPECT_NE(expected, KernelFamily::kNone);  // some family runs on every CPU
  EXPECT_TRUE(packed_kernels_available(GemmKind::kF32));
  for (const GemmKind kind : {GemmKind::kBf16, GemmKind::kInt8}) {
    EXPECT_EQ(packed_kernels_available(kind), packed_kernels_available(kind, expected));
  }
}

// The pool takes the thread count users set for the math libraries the recognizer once
// used: the first positive of OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS and OMP_NUM_THREADS
// (CTest runs this again with them set), at most the cores; every core when none is.
TEST(NerWorkPool, SizedByTheThreadSettings) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::size_t expected = cores;
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && std::atoi(v) > 0) {
      expected = std::min<std::size_t>(static_cast<std::size_t>(std::atoi(v)), cores);
      break;
    }
  }
  EXPECT_EQ(parallel_width(), expected);
}

TEST(NerComputeTurn, OneHolderAtATimeAcrossThreads) {
  std::atomic<int> holders{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ComputeTurn turn;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace orv::ner
