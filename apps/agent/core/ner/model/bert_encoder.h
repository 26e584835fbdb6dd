// The BERT encoder with a token-classification head, run on the CPU for one sequence:
// embeddings (word + position + token type 0) and LayerNorm; per layer multi-head
// self-attention, output projection + residual + LayerNorm, intermediate dense with the
// exact erf GELU, output dense + residual + LayerNorm; then the classifier.
// The forward pass runs a plan resolved once at construction: the precision, the kernel
// family, the tiling and the key/value layout, with the linear layers' weights packed for it (packed_gemm.h: FP32, or bf16/int8 where
// chosen); one function per phase (embeddings, Q/K/V as one product with its biases,
// attention per head and block of query rows with its scores in a small per-thread
// buffer, attention output, intermediate with GELU, output, each LayerNorm). A reduced
// plan is guarded: a window where two classes of a row come within the guard's threshold
// runs again on its FP32 twin, which reads the same packed weights as FP32, and that
// result is used (see Guard in the source), so its labels are FP32's; while most windows
// need that, they run in FP32 alone.
// The element-wise phases (softmax, GELU, LayerNorm with bias and residual) are SIMD
// loops split over the work pool's threads.
//
// The encoder points at the weights it was given (row-major, PyTorch layout: a linear
// layer's weight is [out, in]); whoever builds it keeps them alive. Once packed, the
// linear layers' original weights are no longer read; they are packed one at a time (a
// LinearWeightSource may hand them over so). The linear layers are held once: a guarded
// reduced plan and its FP32 twin read the same packed weights, which keep FP32 exactly
// beside the reduced form (packed_gemm.h), so that a re-run gives the bits of `fp32`.
// forward() is const and may be called from many threads at once: each window takes a
// ComputeTurn (work_pool.h) and reuses the encoder's scratch memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orv::ner {

// Arithmetic of the matrix products (bf16 covers attention's too). kAuto resolves at load
// time to the fastest guarded path that this CPU has the units for: of bf16 (AVX512_BF16)
// and int8 (AVX512_VNNI or AVX-VNNI) the one whose products, timed on the model's shapes,
// run faster, else FP32; LayerNorm, softmax and the classifier always stay FP32.
enum class Precision { kAuto, kFp32, kBf16, kInt8 };

// "fp32", "bf16", "int8" or "auto" (any case); anything else is kAuto.
Precision parse_precision(std::string_view name);
const char* precision_name(Precision p);

// The margin guard's state: the largest reduced-vs-FP32 logit difference seen, the
// threshold it gives, how many windows ran, how many of them ran again in FP32, and how
// many ran in FP32 alone because most recent windows needed it.
struct GuardStats {
  Precision precision = Precision::kFp32;
  bool guarded = false;
  float largest_difference = 0.0f;
  float threshold = 0.0f;
  std::uint64_t windows = 0;
  std::uint64_t reruns = 0;
  std::uint64_t fp32_first = 0;
  std::uint64_t switches = 0;  // `auto`'s changes of path since the load
};

struct EncoderDims {
  std::size_t vocab_size = 0;
  std::size_t max_positions = 0;
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t intermediate = 0;
  std::size_t layers = 0;
  std::size_t labels = 0;
  float layer_norm_eps = 1e-12f;
};

struct LayerWeights {
  const float* query_w;      // [hidden, hidden]
  const float* query_b;      // [hidden]
  const float* key_w;
  const float* key_b;
  const float* value_w;
  const float* value_b;
  const float* attn_out_w;   // [hidden, hidden]
  const float* attn_out_b;
  const float* attn_norm_g;  // [hidden]
  const float* attn_norm_b;
  const float* inter_w;      // [intermediate, hidden]
  const float* inter_b;      // [intermediate]
  const float* out_w;        // [hidden, intermediate]
  const float* out_b;        // [hidden]
  const float* out_norm_g;
  const float* out_norm_b;
};

// The linear layers' weights of one encoder layer, in the order they are packed.
enum class LinearPart { kQuery, kKey, kValue, kAttentionOutput, kIntermediate, kOutput };

// Hands the encoder the linear layers' weights one at a time while it packs them, so that
// a load holds one of them beside the packed copies: acquire() is called once per weight
// and release() as soon as it is packed, before the next acquire(). acquire() may throw
// (a bad tensor, a stopped load); the construction then fails with it.
class LinearWeightSource {
 public:
  virtual ~LinearWeightSource() = default;
  // The weight, row-major [out, in] as F32, valid until its release().
  virtual const float* acquire(std::size_t layer, LinearPart part) = 0;
  virtual void release(std::size_t layer, LinearPart part) = 0;
};

struct EncoderWeights {
  const float* word_embeddings;      // [vocab, hidden]
  const float* position_embeddings;  // [max_positions, hidden]
  const float* token_type_row;       // [hidden], row 0 of the token-type table
  const float* embed_norm_g;
  const float* embed_norm_b;
  std::vector<LayerWeights> layers;
  const float* classifier_w;         // [labels, hidden]
  const float* classifier_b;         // [labels]
  // When set, the linear layers' weights come from it (their pointers above are not
  // read), only while the encoder is constructed.
  LinearWeightSource* linear_source = nullptr;
};

class BertEncoder {
 public:
  // `precision` kAuto picks by the CPU's units (and, where it has both guarded paths, by
  // their speed: measured at load, then the share of windows that needed FP32 as it
  // runs); a reduced precision that this CPU cannot run falls back to FP32. precision()
  // tells what runs. A reduced precision is
  // guarded unless `guarded` is false (for benchmarks: reduced precision without its FP32
  // re-runs); until the guard knows a first difference (from calibrate(), or from the
  // first window), every window runs again.
  BertEncoder(EncoderDims dims, EncoderWeights weights, Precision precision = Precision::kFp32,
              bool guarded = true);
  ~BertEncoder();
  BertEncoder(BertEncoder&&) noexcept;
  BertEncoder& operator=(BertEncoder&&) = delete;

  // Logits of every position, row-major [len, labels]. Preconditions (checked, throwing
  // std::invalid_argument): 1 <= len <= max_positions and every id < vocab_size.
  void forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;

  // Logits of several sequences, given one after the other in `ids` (lengths[i] ids each,
  // every one as forward() takes it), one after the other in `logits`: each sequence's
  // the bits forward() gives it alone. Consecutive sequences share a pass of at most
  // `capacity` rows (max_positions where 0 or larger), so that short ones read the
  // weights once per pass instead of once each. A guarded reduced plan decides for each
  // sequence as forward() would, in order, and counts each as a window.
  void forward_each(const std::int32_t* ids, std::span<const std::size_t> lengths, std::vector<float>& logits,
                    std::size_t capacity = 0) const;

  // The guard's calibration: runs the window in the reduced and the FP32 precision and
  // raises the largest difference seen to theirs (returned); whether the calibration
  // windows needed FP32 sets whether the first windows run in FP32 alone. 0 and nothing
  // run when unguarded.
  float calibrate(const std::int32_t* ids, std::size_t len) const;
  // The largest reduced-vs-FP32 logit difference of one window, changing nothing (0 when
  // there is no FP32 plan beside the reduced one).
  float reduced_difference(const std::int32_t* ids, std::size_t len) const;
  GuardStats guard_stats() const;

  // The threshold is this many times the largest difference seen: a label can change only
  // where the margin is below twice the true largest difference, and the difference on
  // unseen windows reached 2.2 times the calibrated one (ner_anchor --guard-study, 1,000
  // windows of a trained model), so the factor keeps about 1.35 over the worst seen.
  static constexpr float kMarginFactor = 6.0f;
  // Every this-many-th reduced window also runs in FP32 to follow the largest difference:
  // about 3 % more work on bf16.
  static constexpr std::uint64_t kSamplePeriod = 64;
  // `auto` weighs its two guarded paths again every this-many windows: each costs its
  // products' time plus the share of windows run again times FP32's (the other path's
  // share as seen when it ran, else this one's scaled by how far each kind's products
  // lie from FP32's); it changes path for a tenth less. A change repacks the weights from
  // their exact FP32 (one matrix at a time) and calibrates the new path's guard again on
  // the load's windows: under a second for bert-base, in the window that decided it.
  static constexpr std::uint64_t kChoiceWindows = 256;
  static constexpr double kSwitchGain = 0.9;

  // Runs the linear layers' products that forward() makes for a sequence of `len`, on
  // scratch of the same sizes, and nothing else: the benchmark's yardstick for what the
  // rest of the forward pass costs.
  void products_only(std::size_t len) const;

  const EncoderDims& dims() const { return dims_; }
  Precision precision() const;
  // Bytes of packed weights held by the encoder.
  std::size_t packed_bytes() const;

 private:
  struct Plan;
  struct Packed;
  struct Chooser;
  struct Scratch;
  struct Guard;
  struct Block;
  class Pass;
  friend struct BertEncoderTestAccess;  // tests hold the reduced pass on, and set `auto`'s measures

  std::unique_ptr<const Plan> make_plan(Precision precision) const;
  void pack_weights(Precision precision, bool exact);
  void run_plan(const Plan& plan, const std::int32_t* ids, std::size_t len, std::vector<float>& logits,
                bool full) const;
  void run_plan(const Plan& plan, const std::int32_t* ids, std::span<const Block> blocks, std::vector<float>& logits,
                bool full) const;
  // The sequences `which` (ascending; sequence j's ids at row_at[j] of ids) in packed
  // passes of at most `capacity` rows, each one's logits at row row_at[j] of `out`.
  void run_packed(const Plan& plan, const std::int32_t* ids, std::span<const std::size_t> row_at,
                  std::span<const std::size_t> which, std::size_t capacity, float* out) const;
  void guarded_each(const std::int32_t* ids, std::span<const std::size_t> row_at, std::size_t capacity,
                    std::vector<float>& logits) const;
  struct GuardedRun;
  void foresee(GuardedRun& run, std::size_t i) const;
  bool decide(GuardedRun& run, std::size_t j) const;
  // A window's decision in FP32 alone, or after its reduced pass: whether it needed FP32,
  // or nothing while a pass it needs has not run.
  std::optional<bool> fp32_window(GuardedRun& run, std::size_t j) const;
  std::optional<bool> reduced_window(GuardedRun& run, std::size_t j) const;
  float calibrate_window(const std::int32_t* ids, std::size_t len) const;
  void weigh_paths(bool needed) const;
  void switch_to(Precision precision) const;
  void check_ids(const std::int32_t* ids, std::size_t len) const;
  void allow_fp32_first(bool allowed) const;
  void pretend_path_seconds(double bf16, double int8, double fp32) const;

  EncoderDims dims_;
  EncoderWeights w_;
  Precision precision_ = Precision::kFp32;
  std::unique_ptr<Packed> packed_;     // the linear layers, read by both plans
  mutable std::unique_ptr<const Plan> plan_;  // replaced by `auto`'s change of path, under a turn
  std::unique_ptr<const Plan> exact_;  // a reduced plan's FP32 twin, for the guard
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<Chooser> chooser_;  // `auto` between two guarded paths
  std::unique_ptr<Scratch> scratch_;  // used only while holding a ComputeTurn
};

}  // namespace orv::ner
