// What the files of the encoder share: the packed weights, the plan a pass runs, the
// scratch of a pass, the reduced plans' guard and `auto`'s choice between two guarded
// paths, with the helpers of the guard that construction and forward() call too. Private
// to bert_encoder*.cpp: construction and forward() (bert_encoder.cpp), the forward pass's
// phases (bert_encoder_pass.cpp), and the guard with `auto`'s choice
// (bert_encoder_guard.cpp).
#pragma once

#include "ner/model/bert_encoder.h"

#include "ner/kernels/packed_gemm.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace orv::ner {

namespace encoder_internal {

// What `auto` weighs its two guarded paths by, measured at load on one encoder layer's
// products (Q/K/V, attention output, intermediate, output) of this model's shapes on a
// window of rows: the seconds of bf16's and int8's products (the best of three, each kind
// in turn, inside a compute turn so that no window of another text runs beside them) and
// of FP32's (what a window run again costs), and the largest difference of each reduced
// kind's products from FP32's. The weights and inputs are made up (the products' speed
// does not hang on the values) and freed before the model's own are packed. About
// 60-100 ms for bert-base.
struct PathMeasure {
  double seconds[2] = {};  // bf16, int8
  double fp32_seconds = 0;
  double error[2] = {};
};

PathMeasure measure_paths(const EncoderDims& d);

GemmKind kind_of(Precision p);

// Largest minus second largest of each row of logits[rows, C]; the smallest of them.
float smallest_margin(const float* logits, std::size_t rows, std::size_t C);

bool all_finite(const float* v, std::size_t n);

// The largest difference of two sets of n logits; infinite where either holds a NaN.
float largest_difference(const float* a, const float* b, std::size_t n);

}  // namespace encoder_internal

// The linear layers packed once for the encoder's precision; where a guarded reduced plan
// runs, they hold FP32 exactly too, and its FP32 twin reads them as FP32.
struct BertEncoder::Packed {
  struct Layer {
    PackedWeights qkv;  // [3H, H]: Q (pre-scaled by 1/sqrt(d)), K, V
    std::vector<float> qkv_bias;
    PackedWeights attn_out, inter, out;
  };
  std::vector<Layer> layers;
  PackedWeights classifier;

  std::size_t bytes() const {
    std::size_t b = classifier.bytes();
    for (const auto& l : layers) b += l.qkv.bytes() + l.attn_out.bytes() + l.inter.bytes() + l.out.bytes();
    return b;
  }
};

// What the packed path runs, resolved once at load: the precision's kind of product
// (kF32 runs FP32 products whatever kind the weights are packed in), the kernel family,
// whether attention runs in bf16, and whether each phase stores its output as the next
// product's tiles (and keys and values straight into their panels).
struct BertEncoder::Plan {
  Precision precision = Precision::kFp32;
  GemmKind kind = GemmKind::kF32;
  KernelFamily family = KernelFamily::kNone;
  bool half = false;         // attention's products in bf16 too (softmax stays FP32)
  bool tiled = false;        // phases store the next product's tiles
  bool direct_keys = false;  // the Q/K/V product stores keys and values in their panels
};

// One sequence of a pass: its rows [start, start + len), positions from 0, attending to
// its own rows only.
struct BertEncoder::Block {
  std::size_t start = 0, len = 0;
};

struct BertEncoder::Scratch {
  std::vector<float> x, qkv, ctx, next, inter, kpack, vpack;
  std::vector<std::uint16_t> kpack16, vpack16;  // the bf16 path's keys and values
  // Where tiled, the activations as the kernels read them: tiles_a the hidden states (H
  // deep), tiles_b attention's context (H) and then the intermediate (I).
  std::vector<std::byte> tiles_a, tiles_b;
  std::vector<std::byte> act;
  std::vector<float> exact;  // the guard's FP32 logits
  // A pass of several sequences: each row's position, each sequence's keys' and values'
  // place in a head's panels, and attention's tasks (sequence, first row).
  std::vector<std::size_t> positions, key_at, value_at;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
};

// The margin guard of the reduced plans: a window whose logits have two classes of a row
// within `threshold` of each other runs again in FP32, and that result is used. The
// threshold is kMarginFactor times the largest difference between the reduced and the
// FP32 logits seen for this model on this CPU: at load on a few built-in windows, then on
// every kSamplePeriod-th window (and on every window run again anyway). Until a first
// difference is known, every window runs again. Held in memory only.
//
// Where most windows need FP32 anyway (a model whose labels are near-ties), the reduced
// pass before it is wasted work: while the recent share of such windows is above
// kFp32FirstAbove, windows run in FP32 alone, and their FP32 margins keep telling whether
// the reduced pass would have sufficed; below kFp32FirstBelow the reduced pass resumes.
struct BertEncoder::Guard {
  std::atomic<Precision> running{Precision::kFp32};  // the reduced path in use
  std::atomic<std::uint64_t> switches{0};
  std::atomic<float> largest{0.0f};
  std::atomic<bool> measured{false};
  std::atomic<std::uint64_t> windows{0}, reruns{0}, fp32_first{0};
  // Touched only while holding a ComputeTurn.
  float recent_need = 0.0f;  // moving average of "this window needed FP32"
  bool fp32_mode = false;
  bool fp32_first_allowed = true;
  std::uint64_t calibration_windows = 0, calibration_needs = 0;

  float threshold() const {
    if (!measured.load(std::memory_order_acquire)) return std::numeric_limits<float>::infinity();
    return kMarginFactor * largest.load(std::memory_order_relaxed);
  }
  void raise(float difference) {
    float seen = largest.load(std::memory_order_relaxed);
    while (difference > seen && !largest.compare_exchange_weak(seen, difference, std::memory_order_relaxed)) {
    }
    measured.store(true, std::memory_order_release);
  }
  void note(bool needed) {
    recent_need += (static_cast<float>(needed) - recent_need) * kRecentWeight;
    if (fp32_mode ? recent_need < kFp32FirstBelow : recent_need > kFp32FirstAbove) fp32_mode = !fp32_mode;
    fp32_mode = fp32_mode && fp32_first_allowed;
  }
  // The calibration windows set where the average starts, so that a model whose windows
  // nearly all need FP32 starts in FP32 rather than after a dozen wasted reduced passes.
  void note_calibration(bool needed) {
    ++calibration_windows;
    calibration_needs += needed;
    recent_need = static_cast<float>(calibration_needs) / static_cast<float>(calibration_windows);
    fp32_mode = fp32_first_allowed && recent_need > kFp32FirstAbove;
  }

  // A guarded window costs the reduced pass plus, where needed, the FP32 one; bf16's and
  // int8's passes cost about a half and a third of FP32's, so above about half the windows
  // needing FP32 the FP32 pass alone is cheaper. The gap between the two bounds keeps a
  // mixed stream from switching at every window; the weight follows about the last 16.
  static constexpr float kFp32FirstAbove = 0.5f;
  static constexpr float kFp32FirstBelow = 0.3f;
  static constexpr float kRecentWeight = 1.0f / 16.0f;
};

// A guarded call's sequences (sequence j's ids at row row_at[j] of ids), the passes run
// for them so far, and the logits they are given.
struct BertEncoder::GuardedRun {
  const std::int32_t* ids = nullptr;
  std::span<const std::size_t> row_at;
  std::size_t capacity = 0;
  float* logits = nullptr;
  std::vector<float> reduced, exact;
  std::vector<char> have_reduced, have_exact;
  std::vector<std::size_t> want;  // the sequences of the next packed passes

  std::size_t rows(std::size_t j) const { return row_at[j + 1] - row_at[j]; }
};

// `auto` between bf16 and int8, both guarded: what the load measured of them (see
// measure_paths), the share of windows that needed FP32 on each path that has run, and
// the calibration windows, run again on the new path after a change. Touched only while
// holding a ComputeTurn.
struct BertEncoder::Chooser {
  encoder_internal::PathMeasure measured;
  double share[2] = {};
  bool seen[2] = {};
  std::uint64_t windows = 0, needs = 0;  // since the last weighing
  std::vector<std::vector<std::int32_t>> calibration;

  // A window's expected cost on path k at share s of windows needing FP32; above half,
  // they run in FP32 alone.
  double cost(std::size_t k, double s) const {
    return s > Guard::kFp32FirstAbove ? measured.fp32_seconds : measured.seconds[k] + s * measured.fp32_seconds;
  }
};

}  // namespace orv::ner
