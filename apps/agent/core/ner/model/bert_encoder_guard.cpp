// The reduced plans' margin guard (windows near a tie again in FP32, the largest
// difference followed as windows run) and `auto`'s choice between its two guarded paths
// (measured at load, weighed again as windows run, the weights repacked on a change).
#include "ner/model/bert_encoder.h"
#include "ner/model/bert_encoder_internal.h"

#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/work_pool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orv::ner {

using namespace encoder_internal;

namespace {

// The windows that run in FP32 too, to follow the largest difference.
bool sampled(std::uint64_t window) { return window % BertEncoder::kSamplePeriod == BertEncoder::kSamplePeriod - 1; }

}  // namespace

PathMeasure encoder_internal::measure_paths(const EncoderDims& d) {
  const std::size_t H = d.hidden, I = d.intermediate;
  const std::size_t rows = std::max<std::size_t>(1, std::min<std::size_t>(d.max_positions, 512));
  const std::pair<std::size_t, std::size_t> shapes[] = {{3 * H, H}, {H, H}, {I, H}, {H, I}};
  // Weights and inputs from one set of values, large enough for either.
  std::vector<float> values(std::max(std::max(3 * H, I), rows) * std::max(H, I));
  std::uint32_t state = 12345;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  std::vector<PackedWeights> packed;
  for (const GemmKind kind : {GemmKind::kBf16, GemmKind::kInt8, GemmKind::kF32}) {
    for (const auto& [n, k] : shapes) packed.emplace_back(kind, values.data(), n, k);
  }
  std::vector<float> out(rows * std::max(3 * H, I)), exact(out.size());
  std::vector<std::byte> scratch;
  double best[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
  PathMeasure m;
  ComputeTurn turn;
  for (int rep = 0; rep < 3; ++rep) {
    for (std::size_t kind = 0; kind < 3; ++kind) {
      const auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < 4; ++i) {
        const PackedWeights& w = packed[4 * kind + i];
        packed_linear(w, rows, values.data(), w.k(), out.data(), w.n(), kPlain, nullptr, scratch);
      }
      best[kind] = std::min(best[kind], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // The intermediate product, once per kind, for the differences.
  const PackedWeights& fp32 = packed[8 + 2];
  packed_linear(fp32, rows, values.data(), fp32.k(), exact.data(), fp32.n(), kPlain, nullptr, scratch);
  for (std::size_t kind = 0; kind < 2; ++kind) {
    const PackedWeights& w = packed[4 * kind + 2];
    packed_linear(w, rows, values.data(), w.k(), out.data(), w.n(), kPlain, nullptr, scratch);
    double e = 0;
    for (std::size_t i = 0; i < rows * w.n(); ++i) e = std::max(e, static_cast<double>(std::fabs(out[i] - exact[i])));
    m.error[kind] = e;
  }
  m.seconds[0] = best[0], m.seconds[1] = best[1], m.fp32_seconds = best[2];
  return m;
}

float encoder_internal::smallest_margin(const float* logits, std::size_t rows, std::size_t C) {
  float smallest = std::numeric_limits<float>::infinity();
  if (C < 2) return smallest;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = logits + r * C;
    float first = std::max(row[0], row[1]), second = std::min(row[0], row[1]);
    for (std::size_t c = 2; c < C; ++c) {
      second = std::max(second, std::min(first, row[c]));
      first = std::max(first, row[c]);
    }
    smallest = std::min(smallest, first - second);
  }
  return smallest;
}

bool encoder_internal::all_finite(const float* v, std::size_t n) {
  return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

float encoder_internal::largest_difference(const float* a, const float* b, std::size_t n) {
  float d = 0.0f;
  for (std::size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  // A NaN in either makes the window unusable for calibration; treat it as unbounded.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) return std::numeric_limits<float>::infinity();
  }
  return d;
}

// Every kChoiceWindows windows: the other guarded path, if it would cost a tenth less.
void BertEncoder::weigh_paths(bool needed) const {
  Chooser& c = *chooser_;
  ++c.windows;
  c.needs += needed;
  if (c.windows < kChoiceWindows) return;
  const std::size_t now = precision() == Precision::kInt8 ? 1 : 0, other = 1 - now;
  c.share[now] = static_cast<double>(c.needs) / static_cast<double>(c.windows);
  c.seen[now] = true;
  c.windows = c.needs = 0;
  // Unseen, the other path's share is this one's scaled by its products' difference from
  // FP32's: the threshold, and with it the share of margins below it, follows that.
  const double other_share =
      c.seen[other] ? c.share[other]
                    : std::min(1.0, c.share[now] * c.measured.error[other] / std::max(c.measured.error[now], 1e-30));
  if (c.cost(other, other_share) < kSwitchGain * c.cost(now, c.share[now])) {
    switch_to(other == 1 ? Precision::kInt8 : Precision::kBf16);
  }
}

// Inside the caller's turn: the weights repacked one matrix at a time from their exact
// FP32, the new path's plan, and its guard calibrated afresh on the load's windows.
void BertEncoder::switch_to(Precision precision) const {
  const GemmKind kind = kind_of(precision);
  for (Packed::Layer& l : packed_->layers) {
    for (PackedWeights* w : {&l.qkv, &l.attn_out, &l.inter, &l.out}) *w = w->repacked(kind);
  }
  plan_ = make_plan(precision);
  Guard& g = *guard_;
  g.largest.store(0.0f, std::memory_order_relaxed);
  g.measured.store(false, std::memory_order_release);
  g.recent_need = 0.0f;
  g.fp32_mode = false;
  g.calibration_windows = g.calibration_needs = 0;
  g.running.store(precision, std::memory_order_relaxed);
  g.switches.fetch_add(1, std::memory_order_relaxed);
  for (const std::vector<std::int32_t>& ids : chooser_->calibration) calibrate_window(ids.data(), ids.size());
}

// Each sequence as one window, in order: after its reduced pass, again in FP32 where a
// margin is within the threshold (that result replaces the reduced one), and every
// kSamplePeriod-th window to follow the largest difference; in FP32 alone while most
// windows need it. What a window decides changes the guard for the next, so the passes
// run first for what the guard as it stands foresees (every sequence's reduced logits,
// FP32 for those near a tie or sampled), packed; the decisions then follow one window
// at a time, and where one needs a pass not foreseen (the threshold rose, the mode or
// `auto`'s path changed), the passes the rest need from there run, packed again.
// Runs inside the caller's ComputeTurn.
void BertEncoder::guarded_each(const std::int32_t* ids, std::span<const std::size_t> row_at, std::size_t capacity,
                               std::vector<float>& logits) const {
  const std::size_t n = row_at.size() - 1;
  logits.assign(row_at[n] * dims_.labels, 0.0f);
  GuardedRun run;
  run.ids = ids;
  run.row_at = row_at;
  run.capacity = capacity;
  run.logits = logits.data();
  run.reduced.resize(logits.size());
  run.exact.resize(logits.size());
  run.have_reduced.assign(n, 0);
  run.have_exact.assign(n, 0);
  for (std::size_t i = 0; i < n;) {
    foresee(run, i);
    while (i < n && decide(run, i)) ++i;
  }
}

// The passes that sequences [i, n) need as the guard stands: the first one's exactly.
void BertEncoder::foresee(GuardedRun& run, std::size_t i) const {
  const Guard& g = *guard_;
  const std::size_t n = run.have_exact.size(), C = dims_.labels;
  const auto fill = [&](const Plan& plan, std::vector<float>& into, std::vector<char>& have) {
    run_packed(plan, run.ids, run.row_at, run.want, run.capacity, into.data());
    for (const std::size_t j : run.want) have[j] = 1;
  };
  run.want.clear();
  if (!g.fp32_mode) {
    for (std::size_t j = i; j < n; ++j) {
      if (!run.have_reduced[j]) run.want.push_back(j);
    }
    fill(*plan_, run.reduced, run.have_reduced);
  }
  run.want.clear();
  const float threshold = g.threshold();
  const std::uint64_t window = g.windows.load(std::memory_order_relaxed);
  for (std::size_t j = i; j < n; ++j) {
    const float* r = run.reduced.data() + run.row_at[j] * C;
    if (!run.have_exact[j] && (g.fp32_mode || !all_finite(r, run.rows(j) * C) ||
                               smallest_margin(r, run.rows(j), C) < threshold || sampled(window + (j - i)))) {
      run.want.push_back(j);
    }
  }
  fill(*exact_, run.exact, run.have_exact);
}

// Sequence j's window as forward() would run it now; false while a pass it needs has not
// run.
bool BertEncoder::decide(GuardedRun& run, std::size_t j) const {
  Guard& g = *guard_;
  const std::optional<bool> needed = g.fp32_mode ? fp32_window(run, j) : reduced_window(run, j);
  if (!needed) return false;
  if (chooser_) {
    const std::uint64_t switches = g.switches.load(std::memory_order_relaxed);
    weigh_paths(*needed);
    // Another path: the later sequences' reduced logits are those of the old one.
    if (g.switches.load(std::memory_order_relaxed) != switches) {
      std::fill(run.have_reduced.begin() + static_cast<std::ptrdiff_t>(j + 1), run.have_reduced.end(), 0);
    }
  }
  return true;
}

std::optional<bool> BertEncoder::fp32_window(GuardedRun& run, std::size_t j) const {
  if (!run.have_exact[j]) return std::nullopt;
  Guard& g = *guard_;
  const std::size_t C = dims_.labels, at = run.row_at[j] * C;
  std::copy_n(run.exact.data() + at, run.rows(j) * C, run.logits + at);
  g.windows.fetch_add(1, std::memory_order_relaxed);
  g.fp32_first.fetch_add(1, std::memory_order_relaxed);
  const bool needed = smallest_margin(run.exact.data() + at, run.rows(j), C) < g.threshold();
  g.note(needed);
  return needed;
}

std::optional<bool> BertEncoder::reduced_window(GuardedRun& run, std::size_t j) const {
  if (!run.have_reduced[j]) return std::nullopt;
  Guard& g = *guard_;
  const std::size_t C = dims_.labels, at = run.row_at[j] * C, len = run.rows(j);
  const float* r = run.reduced.data() + at;
  const float* e = run.exact.data() + at;
  const bool finite = all_finite(r, len * C);
  const bool rerun = finite && smallest_margin(r, len, C) < g.threshold();
  const bool sample = finite && sampled(g.windows.load(std::memory_order_relaxed));
  if ((!finite || rerun || sample) && !run.have_exact[j]) return std::nullopt;
  g.windows.fetch_add(1, std::memory_order_relaxed);
  bool needed = rerun;
  const float* use = r;
  if (!finite) {
    // Not a near-tie: FP32 decides whether the window is broken (the caller sees its
    // logits), and the guard learns nothing from it.
    use = e;
    needed = true;
  } else {
    g.note(rerun);
    if ((rerun || sample) && !all_finite(e, len * C)) {
      use = e;
      needed = true;
    } else if (rerun || sample) {
      g.raise(largest_difference(r, e, len * C));
      if (rerun) {
        g.reruns.fetch_add(1, std::memory_order_relaxed);
        use = e;
      }
    }
  }
  std::copy_n(use, len * C, run.logits + at);
  return needed;
}

void BertEncoder::pretend_path_seconds(double bf16, double int8, double fp32) const {
  if (!chooser_) return;
  ComputeTurn turn;
  chooser_->measured.seconds[0] = bf16, chooser_->measured.seconds[1] = int8;
  chooser_->measured.fp32_seconds = fp32;
}

void BertEncoder::allow_fp32_first(bool allowed) const {
  if (!guard_) return;
  ComputeTurn turn;
  guard_->fp32_first_allowed = allowed;
  guard_->fp32_mode = guard_->fp32_mode && allowed;
}

float BertEncoder::calibrate(const std::int32_t* ids, std::size_t len) const {
  check_ids(ids, len);
  if (!guard_) return 0.0f;
  ComputeTurn turn;
  if (chooser_) chooser_->calibration.emplace_back(ids, ids + len);
  return calibrate_window(ids, len);
}

float BertEncoder::calibrate_window(const std::int32_t* ids, std::size_t len) const {
  std::vector<float> reduced;
  run_plan(*plan_, ids, len, reduced, true);
  run_plan(*exact_, ids, len, scratch_->exact, true);
  // A broken window says nothing of the reduced pass's error (the model is refused).
  const std::vector<float>& exact = scratch_->exact;
  if (!all_finite(reduced.data(), reduced.size()) || !all_finite(exact.data(), exact.size())) {
    return std::numeric_limits<float>::infinity();
  }
  const float d = largest_difference(reduced.data(), exact.data(), reduced.size());
  guard_->raise(d);
  guard_->note_calibration(smallest_margin(reduced.data(), len, dims_.labels) < guard_->threshold());
  return d;
}

float BertEncoder::reduced_difference(const std::int32_t* ids, std::size_t len) const {
  check_ids(ids, len);
  if (!exact_) return 0.0f;
  std::vector<float> reduced, exact;
  ComputeTurn turn;
  run_plan(*plan_, ids, len, reduced, true);
  run_plan(*exact_, ids, len, exact, true);
  return largest_difference(reduced.data(), exact.data(), reduced.size());
}

GuardStats BertEncoder::guard_stats() const {
  GuardStats s;
  s.precision = precision();
  s.guarded = guard_ != nullptr;
  if (guard_) {
    s.largest_difference = guard_->largest.load(std::memory_order_relaxed);
    s.threshold = guard_->threshold();
    s.windows = guard_->windows.load(std::memory_order_relaxed);
    s.reruns = guard_->reruns.load(std::memory_order_relaxed);
    s.fp32_first = guard_->fp32_first.load(std::memory_order_relaxed);
    s.switches = guard_->switches.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace orv::ner
