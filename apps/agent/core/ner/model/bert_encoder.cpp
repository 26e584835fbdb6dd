#include "ner/model/bert_encoder.h"

#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"
#include "platform/thread_scratch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <cctype>
#include <cstdlib>
#include <string>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orv::ner {

Precision parse_precision(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "fp32") return Precision::kFp32;
  if (n == "bf16") return Precision::kBf16;
  if (n == "int8") return Precision::kInt8;
  return Precision::kAuto;
}

const char* precision_name(Precision p) {
  switch (p) {
    case Precision::kFp32: return "fp32";
    case Precision::kBf16: return "bf16";
    case Precision::kInt8: return "int8";
    case Precision::kAuto: break;
  }
  return "auto";
}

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

struct BertEncoder::Scratch {
  std::vector<float> x, qkv, ctx, next, inter, kpack, vpack;
  std::vector<std::uint16_t> kpack16, vpack16;  // the bf16 path's keys and values
  // Where tiled, the activations as the kernels read them: tiles_a the hidden states (H
  // deep), tiles_b attention's context (H) and then the intermediate (I).
  std::vector<std::byte> tiles_a, tiles_b;
  std::vector<std::byte> act;
  std::vector<float> exact;  // the guard's FP32 logits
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

namespace {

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

PathMeasure measure_paths(const EncoderDims& d) {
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

// Precision in the order it is resolved: a reduced precision runs where this CPU has its
// units, guarded; `auto` (where the CPU has one of them only; with both, the constructor
// measures) takes that one, else FP32.
Precision resolve(Precision wanted) {
  if (wanted == Precision::kAuto) {
    if (packed_kernels_available(GemmKind::kBf16)) return Precision::kBf16;
    return packed_kernels_available(GemmKind::kInt8) ? Precision::kInt8 : Precision::kFp32;
  }
  if (wanted == Precision::kBf16 && !packed_kernels_available(GemmKind::kBf16)) return Precision::kFp32;
  if (wanted == Precision::kInt8 && !packed_kernels_available(GemmKind::kInt8)) return Precision::kFp32;
  return wanted;
}

GemmKind kind_of(Precision p) {
  return p == Precision::kBf16 ? GemmKind::kBf16 : p == Precision::kInt8 ? GemmKind::kInt8 : GemmKind::kF32;
}

// Largest minus second largest of each row of logits[rows, C]; the smallest of them.
float smallest_margin(const std::vector<float>& logits, std::size_t rows, std::size_t C) {
  float smallest = std::numeric_limits<float>::infinity();
  if (C < 2) return smallest;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = logits.data() + r * C;
    float first = std::max(row[0], row[1]), second = std::min(row[0], row[1]);
    for (std::size_t c = 2; c < C; ++c) {
      second = std::max(second, std::min(first, row[c]));
      first = std::max(first, row[c]);
    }
    smallest = std::min(smallest, first - second);
  }
  return smallest;
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  // A NaN in either makes the window unusable for calibration; treat it as unbounded.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) return std::numeric_limits<float>::infinity();
  }
  return d;
}

}  // namespace

// `auto` between bf16 and int8, both guarded: what the load measured of them (see
// measure_paths), the share of windows that needed FP32 on each path that has run, and
// the calibration windows, run again on the new path after a change. Touched only while
// holding a ComputeTurn.
struct BertEncoder::Chooser {
  PathMeasure measured;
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

std::unique_ptr<const BertEncoder::Plan> BertEncoder::make_plan(Precision precision) const {
  auto plan = std::make_unique<Plan>();
  plan->precision = precision;
  plan->kind = kind_of(precision);
  plan->family = kernel_family();
  plan->half = precision == Precision::kBf16;
  plan->tiled = precision != Precision::kInt8 && tile_path_available(plan->kind, plan->family);
  plan->direct_keys = plan->tiled && (dims_.hidden / dims_.heads) % 32 == 0;
  return plan;
}

// One linear weight at a time, from the source or the given pointers, into its place.
void BertEncoder::pack_weights(Precision precision, bool exact) {
  const std::size_t H = dims_.hidden, I = dims_.intermediate, D = H / dims_.heads;
  const GemmKind kind = kind_of(precision);
  const KernelFamily family = kernel_family();
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  LinearWeightSource* source = w_.linear_source;
  w_.linear_source = nullptr;  // read only here
  packed_ = std::make_unique<Packed>();
  packed_->layers.resize(dims_.layers);
  for (std::size_t l = 0; l < dims_.layers; ++l) {
    const LayerWeights& lw = w_.layers[l];
    Packed::Layer& pl = packed_->layers[l];
    pl.qkv = PackedWeights(kind, 3 * H, H, exact, family);
    pl.attn_out = PackedWeights(kind, H, H, exact, family);
    pl.inter = PackedWeights(kind, I, H, exact, family);
    pl.out = PackedWeights(kind, H, I, exact, family);
    const auto pack = [&](LinearPart part, const float* given, PackedWeights& into, std::size_t n0,
                          std::size_t rows, float by) {
      const float* w = source != nullptr ? source->acquire(l, part) : given;
      into.pack_rows(w, n0, rows, by);
      if (source != nullptr) source->release(l, part);
    };
    pack(LinearPart::kQuery, lw.query_w, pl.qkv, 0, H, scale);
    pack(LinearPart::kKey, lw.key_w, pl.qkv, H, H, 1.0f);
    pack(LinearPart::kValue, lw.value_w, pl.qkv, 2 * H, H, 1.0f);
    pack(LinearPart::kAttentionOutput, lw.attn_out_w, pl.attn_out, 0, H, 1.0f);
    pack(LinearPart::kIntermediate, lw.inter_w, pl.inter, 0, I, 1.0f);
    pack(LinearPart::kOutput, lw.out_w, pl.out, 0, H, 1.0f);
    pl.qkv_bias.resize(3 * H);
    for (std::size_t i = 0; i < H; ++i) {
      pl.qkv_bias[i] = lw.query_b[i] * scale;
      pl.qkv_bias[H + i] = lw.key_b[i];
      pl.qkv_bias[2 * H + i] = lw.value_b[i];
    }
  }
  packed_->classifier = PackedWeights(GemmKind::kF32, w_.classifier_w, dims_.labels, H, 1.0f, family);
}

BertEncoder::BertEncoder(EncoderDims dims, EncoderWeights weights, Precision precision, bool guarded)
    : dims_(dims), w_(std::move(weights)) {
  if (dims_.hidden == 0 || dims_.heads == 0 || dims_.hidden % dims_.heads != 0 ||
      w_.layers.size() != dims_.layers) {
    throw std::invalid_argument("inconsistent encoder dimensions");
  }
  const bool both = packed_kernels_available(GemmKind::kBf16) && packed_kernels_available(GemmKind::kInt8);
  if (precision == Precision::kAuto && both) {
    const PathMeasure m = measure_paths(dims_);
    precision_ = m.seconds[1] < m.seconds[0] ? Precision::kInt8 : Precision::kBf16;
    if (guarded) {
      chooser_ = std::make_unique<Chooser>();
      chooser_->measured = m;
    }
  } else {
    precision_ = resolve(precision);
  }
  // A guarded reduced plan has an FP32 twin for the windows it runs again, on the same
  // weights, which then keep FP32 exactly.
  const bool twin = precision_ != Precision::kFp32 && guarded;
  pack_weights(precision_, twin);
  plan_ = make_plan(precision_);
  if (twin) {
    exact_ = make_plan(Precision::kFp32);
    guard_ = std::make_unique<Guard>();
    guard_->running.store(precision_, std::memory_order_relaxed);
  }
  scratch_ = std::make_unique<Scratch>();
}

BertEncoder::~BertEncoder() = default;
BertEncoder::BertEncoder(BertEncoder&&) noexcept = default;

Precision BertEncoder::precision() const {
  return guard_ ? guard_->running.load(std::memory_order_relaxed) : precision_;
}

std::size_t BertEncoder::packed_bytes() const {
  ComputeTurn turn;  // `auto` may be repacking
  return packed_ ? packed_->bytes() : 0;
}

void BertEncoder::check_ids(const std::int32_t* ids, std::size_t len) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  for (std::size_t i = 0; i < len; ++i) {
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= dims_.vocab_size) {
      throw std::invalid_argument("token id out of range");
    }
  }
}

void BertEncoder::forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  check_ids(ids, len);
  ComputeTurn turn;
  if (guard_ && guard_->fp32_mode) {
    run_plan(*exact_, ids, len, logits, true);
    guard_->windows.fetch_add(1, std::memory_order_relaxed);
    guard_->fp32_first.fetch_add(1, std::memory_order_relaxed);
    const bool needed = smallest_margin(logits, len, dims_.labels) < guard_->threshold();
    guard_->note(needed);
    if (chooser_) weigh_paths(needed);
    return;
  }
  run_plan(*plan_, ids, len, logits, true);
  if (!guard_) return;
  const bool needed = guarded_step(ids, len, logits);
  if (chooser_) weigh_paths(needed);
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

// After a reduced pass: the window again in FP32 where a margin is within the threshold
// (its result replaces the reduced one), and every kSamplePeriod-th window to follow the
// largest difference. Runs inside the caller's ComputeTurn.
bool BertEncoder::guarded_step(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  Guard& g = *guard_;
  const std::uint64_t window = g.windows.fetch_add(1, std::memory_order_relaxed);
  std::vector<float>& exact = scratch_->exact;
  if (!all_finite(logits)) {
    // Not a near-tie: FP32 decides whether the window is broken (the caller sees its
    // logits), and the guard learns nothing from it.
    run_plan(*exact_, ids, len, exact, true);
    logits.swap(exact);
    return true;
  }
  const bool rerun = smallest_margin(logits, len, dims_.labels) < g.threshold();
  const bool sample = window % kSamplePeriod == kSamplePeriod - 1;
  g.note(rerun);
  if (!rerun && !sample) return false;
  run_plan(*exact_, ids, len, exact, true);
  if (!all_finite(exact)) {
    logits.swap(exact);
    return true;
  }
  g.raise(largest_difference(logits, exact));
  if (rerun) {
    g.reruns.fetch_add(1, std::memory_order_relaxed);
    logits.swap(exact);
  }
  return rerun;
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
  if (!all_finite(reduced) || !all_finite(scratch_->exact)) return std::numeric_limits<float>::infinity();
  const float d = largest_difference(reduced, scratch_->exact);
  guard_->raise(d);
  guard_->note_calibration(smallest_margin(reduced, len, dims_.labels) < guard_->threshold());
  return d;
}

float BertEncoder::reduced_difference(const std::int32_t* ids, std::size_t len) const {
  check_ids(ids, len);
  if (!exact_) return 0.0f;
  std::vector<float> reduced, exact;
  ComputeTurn turn;
  run_plan(*plan_, ids, len, reduced, true);
  run_plan(*exact_, ids, len, exact, true);
  return largest_difference(reduced, exact);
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

void BertEncoder::products_only(std::size_t len) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  std::vector<float> logits;
  ComputeTurn turn;
  run_plan(*plan_, nullptr, len, logits, false);
}

// One forward pass of one window under a plan, a function per phase. Without `full`,
// only the linear layers' products run (the benchmark's yardstick).
class BertEncoder::Pass {
 public:
  Pass(const BertEncoder& e, const Plan& plan, std::size_t len, bool full)
      : e_(e), p_(plan), s_(*e.scratch_), L_(len), H_(e.dims_.hidden), I_(e.dims_.intermediate),
        NH_(e.dims_.heads), D_(H_ / NH_), full_(full) {
    const auto grow = [](auto& v, std::size_t n) {
      if (v.size() < n) v.resize(n);
    };
    // Grown to the longest window seen and kept: no fresh pages per forward pass.
    kpack_head_ = p_.half ? packed_bf16_halves(L_, D_, p_.family) : packed_f32_floats(L_, D_, p_.family);
    vpack_head_ = p_.half ? packed_bf16_halves(D_, L_, p_.family) : packed_f32_floats(D_, L_, p_.family);
    grow(s_.x, L_ * H_);
    grow(s_.qkv, L_ * 3 * H_);
    grow(s_.ctx, L_ * H_);
    grow(s_.next, L_ * H_);
    if (!p_.tiled) grow(s_.inter, L_ * I_);  // tiled, the intermediate exists only as the next product's tiles
    if (p_.half) {
      grow(s_.kpack16, NH_ * kpack_head_);
      grow(s_.vpack16, NH_ * vpack_head_);
      kpack_ = s_.kpack16.data();
      vpack_ = s_.vpack16.data();
    } else {
      grow(s_.kpack, NH_ * kpack_head_);
      grow(s_.vpack, NH_ * vpack_head_);
      kpack_ = s_.kpack.data();
      vpack_ = s_.vpack.data();
    }
    if (p_.tiled) {
      grow(s_.tiles_a, tile_bytes(p_.kind, L_, H_, p_.family));
      grow(s_.tiles_b, tile_bytes(p_.kind, L_, std::max(H_, I_), p_.family));
    }
    x_ = s_.x.data();
    next_ = s_.next.data();
    grain_ = std::max<std::size_t>(1, 16384 / std::max(H_, L_));
  }

  void embeddings(const std::int32_t* ids) {
    if (!full_) return;
    const EncoderWeights& w = e_.w_;
    by_tiles([&](std::size_t r0, std::size_t r1) {
      for (std::size_t t = r0; t < r1; ++t) {
        const float* we = w.word_embeddings + static_cast<std::size_t>(ids[t]) * H_;
        const float* pe = w.position_embeddings + t * H_;
        float* row = x_ + t * H_;
        for (std::size_t j = 0; j < H_; ++j) row[j] = we[j] + pe[j] + w.token_type_row[j];
      }
      layer_norm_rows(x_ + r0 * H_, r1 - r0, H_, nullptr, nullptr, w.embed_norm_g, w.embed_norm_b, eps());
      store_tiles(x_, r0, r1);
    });
  }

  void layer(std::size_t li) {
    const LayerWeights& lw = e_.w_.layers[li];
    const Packed::Layer& pl = e_.packed_->layers[li];
    qkv(pl);
    attention();
    attention_output(pl, lw);
    intermediate(pl, lw);
    output(pl, lw);
  }

  void classifier(std::vector<float>& logits) {
    logits.assign(L_ * e_.dims_.labels, 0.0f);
    packed_linear(e_.packed_->classifier, L_, x_, H_, logits.data(), e_.dims_.labels, full_ ? kAddBias : kPlain,
                  e_.w_.classifier_b, s_.act);
  }

 private:
  float eps() const { return e_.dims_.layer_norm_eps; }

  // Row phases in blocks of whole tiles, so that each block's tiles can be stored for the
  // next product.
  template <typename F>
  void by_tiles(const F& phase) {
    parallel_for((L_ + 11) / 12, std::max<std::size_t>(1, grain_ / 12), [&](std::size_t t0, std::size_t t1) {
      phase(12 * t0, std::min(L_, 12 * t1));
    });
  }

  void store_tiles(const float* rows, std::size_t r0, std::size_t r1) {
    if (p_.tiled) pack_tiles(p_.kind, rows, H_, r0, r1, H_, s_.tiles_a.data(), p_.family);
  }

  // a[L, k] · W^T, where tiled from the tiles that the phase before stored.
  void linear(const PackedWeights& w, const float* a, std::size_t k, const void* tiles, float* out, std::size_t ldo,
              int epilogue, const float* bias, void* next_tiles, const BlockSink* sink = nullptr) {
    const bool fp32 = p_.kind == GemmKind::kF32;
    if (p_.tiled) {
      packed_linear_tiles(w, L_, tiles, out, ldo, epilogue, bias, next_tiles, sink, fp32);
    } else {
      packed_linear(w, L_, a, k, out, ldo, epilogue, bias, s_.act, fp32);
    }
  }

  std::byte* kpack(std::size_t h) const {
    return static_cast<std::byte*>(kpack_) + h * kpack_head_ * (p_.half ? 2 : 4);
  }
  std::byte* vpack(std::size_t h) const {
    return static_cast<std::byte*>(vpack_) + h * vpack_head_ * (p_.half ? 2 : 4);
  }

  void qkv(const Packed::Layer& pl) {
    // Where the plan says so, each block of keys and values goes into its head's panels as
    // the product makes it.
    const BlockSink keys_values = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t) {
      if (c0 < H_) return;
      const bool values = c0 >= 2 * H_;
      const std::size_t h = (c0 - (values ? 2 * H_ : H_)) / D_, d0 = (c0 - (values ? 2 * H_ : H_)) % D_;
      const float* first = s_.qkv.data() + r0 * 3 * H_ + c0;
      if (values) {
        pack_values_rows(p_.kind, first, 3 * H_, r0, r1, d0, L_, vpack(h), p_.family);
      } else {
        pack_keys_rows(p_.kind, first, 3 * H_, r0, r1, d0, D_, kpack(h), p_.family);
      }
    };
    const bool direct = full_ && p_.direct_keys;
    linear(pl.qkv, x_, H_, s_.tiles_a.data(), s_.qkv.data(), 3 * H_, kAddBias, pl.qkv_bias.data(), nullptr,
           direct ? &keys_values : nullptr);
    if (!full_ || direct) return;
    // Each head's keys (as K^T) and values in the kernels' panel layout.
    parallel_for(2 * NH_, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t h = j / 2;
        const float* keys = s_.qkv.data() + H_ + h * D_;
        const float* values = s_.qkv.data() + 2 * H_ + h * D_;
        if (p_.half) {
          if (j % 2 == 0) {
            pack_bf16(keys, D_, L_, 1, 3 * H_, reinterpret_cast<std::uint16_t*>(kpack(h)), p_.family);
          } else {
            pack_bf16(values, L_, D_, 3 * H_, 1, reinterpret_cast<std::uint16_t*>(vpack(h)), p_.family);
          }
        } else if (j % 2 == 0) {
          pack_f32(keys, D_, L_, 1, 3 * H_, reinterpret_cast<float*>(kpack(h)), p_.family);
        } else {
          pack_f32(values, L_, D_, 3 * H_, 1, reinterpret_cast<float*>(vpack(h)), p_.family);
        }
      }
    });
  }

  // Per head and block of query rows: scores, softmax, context. A single sequence has no
  // padding, so no key is masked.
  void attention() {
    if (!full_) return;
    const std::size_t block = 24;  // whole kernel tiles, enough tasks for every thread
    const std::size_t row_blocks = (L_ + block - 1) / block;
    // Score rows a little longer than a multiple of 64 bytes' worth of floats: at a stride
    // of whole kilobytes the tile's twelve rows fall into two cache sets, and the context
    // product reads them from L2 instead of L1.
    const std::size_t ls = (L_ + 15) / 16 * 16 + 16;
    parallel_for(NH_ * row_blocks, 1, [&](std::size_t t0, std::size_t t1) {
      static ThreadScratch<std::vector<float>> scores_scratch;
      std::vector<float>& scores = scores_scratch.get();
      if (scores.size() < block * ls) scores.resize(block * ls);
      for (std::size_t t = t0; t < t1; ++t) {
        const std::size_t h = t / row_blocks, r0 = (t % row_blocks) * block, rows = std::min(block, L_ - r0);
        head_block(h, r0, rows, scores.data(), ls);
      }
    });
  }

  void head_block(std::size_t h, std::size_t r0, std::size_t rows, float* scores, std::size_t ls) {
    const float* q = s_.qkv.data() + r0 * 3 * H_ + h * D_;
    float* ctx = s_.ctx.data() + r0 * H_ + h * D_;
    if (p_.half) {
      static ThreadScratch<std::vector<std::uint32_t>> tiles_scratch;
      std::vector<std::uint32_t>& tiles = tiles_scratch.get();
      const auto* keys = reinterpret_cast<const std::uint16_t*>(kpack(h));
      const auto* values = reinterpret_cast<const std::uint16_t*>(vpack(h));
      gemm_bf16_serial(rows, L_, D_, q, 3 * H_, keys, scores, ls, tiles, p_.family);
      softmax_gemm_bf16_serial(rows, D_, L_, scores, ls, values, ctx, H_, tiles, p_.family);
    } else {
      const auto* keys = reinterpret_cast<const float*>(kpack(h));
      const auto* values = reinterpret_cast<const float*>(vpack(h));
      gemm_f32_serial(rows, L_, D_, q, 3 * H_, keys, scores, ls, p_.family);
      if (p_.tiled) {
        static ThreadScratch<std::vector<float>> tiles_scratch;
        std::vector<float>& tiles = tiles_scratch.get();
        softmax_gemm_f32_serial(rows, D_, L_, scores, ls, values, ctx, H_, tiles, p_.family);
      } else {
        for (std::size_t r = 0; r < rows; ++r) softmax_rows(scores + r * ls, 1, L_);
        gemm_f32_serial(rows, D_, L_, scores, ls, values, ctx, H_, p_.family);
      }
    }
    if (p_.tiled) pack_tile_columns(p_.kind, ctx, H_, r0, rows, h * D_, D_, H_, s_.tiles_b.data(), p_.family);
  }

  void attention_output(const Packed::Layer& pl, const LayerWeights& lw) {
    linear(pl.attn_out, s_.ctx.data(), H_, s_.tiles_b.data(), next_, H_, kPlain, nullptr, nullptr);
    residual_layer_norm(lw.attn_out_b, lw.attn_norm_g, lw.attn_norm_b);
  }

  void intermediate(const Packed::Layer& pl, const LayerWeights& lw) {
    linear(pl.inter, x_, H_, s_.tiles_a.data(), p_.tiled ? nullptr : s_.inter.data(), I_,
           full_ ? kAddBiasGelu : kPlain, lw.inter_b, s_.tiles_b.data());
  }

  void output(const Packed::Layer& pl, const LayerWeights& lw) {
    linear(pl.out, s_.inter.data(), I_, s_.tiles_b.data(), next_, H_, kPlain, nullptr, nullptr);
    residual_layer_norm(lw.out_b, lw.out_norm_g, lw.out_norm_b);
  }

  // next = LayerNorm(next + bias + x), which then becomes x.
  void residual_layer_norm(const float* bias, const float* g, const float* b) {
    if (full_) {
      by_tiles([&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next_ + r0 * H_, r1 - r0, H_, bias, x_ + r0 * H_, g, b, eps());
        store_tiles(next_, r0, r1);
      });
    }
    std::swap(x_, next_);
  }

  const BertEncoder& e_;
  const Plan& p_;
  Scratch& s_;
  const std::size_t L_, H_, I_, NH_, D_;
  const bool full_;
  std::size_t grain_ = 1, kpack_head_ = 0, vpack_head_ = 0;
  float* x_ = nullptr;
  float* next_ = nullptr;
  void* kpack_ = nullptr;
  void* vpack_ = nullptr;
};

void BertEncoder::run_plan(const Plan& plan, const std::int32_t* ids, std::size_t len, std::vector<float>& logits,
                           bool full) const {
  Pass pass(*this, plan, len, full);
  pass.embeddings(ids);
  for (std::size_t li = 0; li < dims_.layers; ++li) pass.layer(li);
  pass.classifier(logits);
}

}  // namespace orv::ner
