// The encoder's element-wise kernels against double-precision references, and the
// work pool's loop splitting.
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace orv::ner {
namespace {

// Gives n evenly spaced values with both ends included, so n must be at least 2: with n = 1 the
// division is 0/0 and the value becomes NaN.
std::vector<float> grid(float lo, float hi, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n - 1);
  return v;
}

TEST(NerVectorMath, ExpWithinTwoTenMillionthsRelative) {
  // Within these limits the results are normal floats, from about 1.6e-38 to 1.7e38. The odd count
  // leaves a remainder after any even lane width, so the tail of the loop is tested too.
  const std::vector<float> x = grid(-87.0f, 88.0f, 1'000'003);
  std::vector<float> y = x;
  exp_in_place(y.data(), y.size());
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(static_cast<double>(x[i]));
    worst = std::max(worst, std::fabs(y[i] - want) / want);
  }
  EXPECT_LT(worst, 2e-7);
  std::vector<float> tails{-1000.0f, -88.0f, 0.0f};
  exp_in_place(tails.data(), tails.size());
  // The bound accepts zero as well as a clamp near e^-87; what it rules out is a large or negative
  // result far below the range.
  EXPECT_LT(tails[0], 1e-37f);
  EXPECT_GE(tails[0], 0.0f);
  EXPECT_EQ(tails[2], 1.0f);
}

TEST(NerVectorMath, ErfWithinHalfAMillionthAbsolute) {
  const std::vector<float> x = grid(-10.0f, 10.0f, 1'000'001);
  std::vector<float> y = x;
  erf_in_place(y.data(), y.size());
  double worst = 0;
  // The error is absolute because erf passes through zero, where a relative error would lose its
  // meaning.
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(y[i] - std::erf(static_cast<double>(x[i]))));
  EXPECT_LT(worst, 5e-7);
}

TEST(NerVectorMath, RowPhasesMatchDoublePrecision) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  const std::size_t rows = 5, n = 37;  // not a multiple of the lane count
  std::vector<float> data(rows * n), bias(n), residual(rows * n), g(n), b(n);
  for (auto* v : {&data, &bias, &residual, &g, &b}) {
    for (float& f : *v) f = dist(rng);
  }

  std::vector<float> sm = data;
  softmax_rows(sm.data(), rows, n);
  std::vector<float> gl = data;
  bias_gelu_rows(gl.data(), rows, n, bias.data());
  std::vector<float> ln = data;
  layer_norm_rows(ln.data(), rows, n, bias.data(), residual.data(), g.data(), b.data(), 1e-5f);

  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = data.data() + r * n;
    // The largest value is subtracted before exponentiation, so each term is at most 1 and the sum
    // cannot overflow.
    double mx = -1e300, sum = 0;
    for (std::size_t j = 0; j < n; ++j) mx = std::max(mx, static_cast<double>(x[j]));
    for (std::size_t j = 0; j < n; ++j) sum += std::exp(x[j] - mx);
    std::vector<double> v(n);
    double mean = 0;
    // The assignment runs first and its value is then added to mean, so one pass fills v with
    // input plus bias plus residual and sums it.
    for (std::size_t j = 0; j < n; ++j) mean += v[j] = static_cast<double>(x[j]) + bias[j] + residual[r * n + j];
    mean /= static_cast<double>(n);
    double var = 0;
    for (double d : v) var += (d - mean) * (d - mean);
    var /= static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_NEAR(sm[r * n + j], std::exp(x[j] - mx) / sum, 1e-6);
      const double u = static_cast<double>(x[j]) + bias[j];
      // The tolerance grows with the input, as float rounding does: 2e-6 up to |u| = 1, and 2e-5
      // at |u| = 10.
      EXPECT_NEAR(gl[r * n + j], 0.5 * u * (1.0 + std::erf(u / std::sqrt(2.0))), 2e-6 * std::max(1.0, std::fabs(u)));
      // The variance is divided by n, not n - 1, and 1e-5 is added under the root, matching the
      // epsilon passed to the kernel.
      EXPECT_NEAR(ln[r * n + j], (v[j] - mean) / std::sqrt(var + 1e-5) * g[j] + b[j], 1e-4);
    }
  }
}

TEST(NerWorkPool, EveryIndexOnceEvenFromSeveralCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&failures, t] {
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{100003}}) {
        std::vector<std::atomic<int>> hits(n);
        // Chunks are half-open ranges [b, e). The lambda writes to a local vector that is read
        // right afterwards, so parallel_for must not return before its last chunk is done.
        parallel_for(n, 3 + static_cast<std::size_t>(t), [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        });
        for (auto& h : hits) {
          if (h.load() != 1) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

// Inside a SerialLoops a loop is one chunk on the caller's thread; when the last one ends,
// the thread's loops use the pool again.
TEST(NerWorkPool, SerialLoopsRunOnTheCallerAndEndWithTheirScope) {
  const auto chunks_and_threads = [] {
    std::mutex mu;
    std::set<std::thread::id> threads;
    int chunks = 0;
    parallel_for(100000, 1, [&](std::size_t, std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Chunks may run on several threads at once, and neither the set nor the counter is atomic.
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      ++chunks;
    });
    return std::make_pair(chunks, threads);
  };
  {
    const SerialLoops outer;
    {
      // When this inner scope ends, the outer one must still keep loops serial, so leaving a scope
      // may not simply switch the pool back on.
      const SerialLoops inner;
      const auto [chunks, threads] = chunks_and_threads();
      EXPECT_EQ(chunks, 1);
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_EQ(chunks_and_threads().first, 1);  // still inside the outer one
  }
  // With a width of 1 there is no second thread to share the loop with, so a split is demanded
  // only above that.
  if (parallel_width() > 1) EXPECT_GT(chunks_and_threads().first, 1);
}

}  // namespace
}  // namespace orv::ner
