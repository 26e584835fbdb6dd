// The encoder's construction (the precision resolved, the weights packed once, the plans
// made) and its entry points: forward() with its guard, the products alone.
#include "ner/model/bert_encoder.h"
#include "ner/model/bert_encoder_internal.h"

#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/work_pool.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv::ner {

using namespace encoder_internal;  // the guard's helpers, which construction and forward() call

// Matching ignores case, so "INT8" gives kInt8. A name that matches none of the three, the empty
// string included, gives kAuto instead of an error. The cast to unsigned char is needed because
// std::tolower is undefined for negative char values.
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

namespace {

// Precision in the order it is resolved: a reduced precision runs where this CPU has its
// units, guarded; `auto` (where the CPU has one of them only; with both, the constructor
// measures) takes that one, else FP32.
Precision resolve(Precision wanted) {
  if (wanted == Precision::kAuto) {
    if (packed_kernels_available(GemmKind::kBf16)) return Precision::kBf16;
    return packed_kernels_available(GemmKind::kInt8) ? Precision::kInt8 : Precision::kFp32;
  }
  // An explicit request that the CPU cannot run falls back to FP32, not to the other reduced
  // precision: bf16 on a CPU with only int8 units gives kFp32.
  if (wanted == Precision::kBf16 && !packed_kernels_available(GemmKind::kBf16)) return Precision::kFp32;
  if (wanted == Precision::kInt8 && !packed_kernels_available(GemmKind::kInt8)) return Precision::kFp32;
  return wanted;
}

}  // namespace

GemmKind encoder_internal::kind_of(Precision p) {
  return p == Precision::kBf16 ? GemmKind::kBf16 : p == Precision::kInt8 ? GemmKind::kInt8 : GemmKind::kF32;
}

// Reads only the dimensions and what the CPU offers, not the weights, so a reduced plan and its
// FP32 twin can be made over the same packed_.
std::unique_ptr<const BertEncoder::Plan> BertEncoder::make_plan(Precision precision) const {
  auto plan = std::make_unique<Plan>();
  plan->precision = precision;
  plan->kind = kind_of(precision);
  plan->family = kernel_family();
  plan->half = precision == Precision::kBf16;
  plan->tiled = precision != Precision::kInt8 && tile_path_available(plan->kind, plan->family);
  // Needs a head width that is a multiple of 32: hidden 768 with 12 heads gives 64 and qualifies,
  // hidden 312 with 12 heads gives 26 and does not.
  plan->direct_keys = plan->tiled && (dims_.hidden / dims_.heads) % 32 == 0;
  return plan;
}

// One linear weight at a time, from the source or the given pointers, into its place.
void BertEncoder::pack_weights(Precision precision, bool exact) {
  const std::size_t H = dims_.hidden, I = dims_.intermediate, D = H / dims_.heads;
  const GemmKind kind = kind_of(precision);
  const KernelFamily family = kernel_family();
  // The attention factor 1/sqrt(D), folded into the query weights and bias: since (sQ)K = s(QK),
  // the scores come out of the product already scaled. A head width of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  LinearWeightSource* source = w_.linear_source;
  w_.linear_source = nullptr;  // read only here
  packed_ = std::make_unique<Packed>();
  packed_->layers.resize(dims_.layers);
  for (std::size_t l = 0; l < dims_.layers; ++l) {
    const LayerWeights& lw = w_.layers[l];
    Packed::Layer& pl = packed_->layers[l];
    // Query, key and value are stacked in one matrix, so that a single product yields all three.
    // With H = 768, rows 0 to 767 are the query, 768 to 1535 the key and 1536 to 2303 the value;
    // qkv_bias has the same order.
    pl.qkv = PackedWeights(kind, 3 * H, H, exact, family);
    pl.attn_out = PackedWeights(kind, H, H, exact, family);
    pl.inter = PackedWeights(kind, I, H, exact, family);
    pl.out = PackedWeights(kind, H, I, exact, family);
    const auto pack = [&](LinearPart part, const float* given, PackedWeights& into, std::size_t n0,
                          std::size_t rows, float by) {
      // A pointer from the source is used only between acquire and release, so packing has to be
      // finished before the release. One matrix is held at a time.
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
      // The bias takes the same factor as the query weights, because s(Wx + b) = sWx + sb; scaling
      // only one of them would change the scores.
      pl.qkv_bias[i] = lw.query_b[i] * scale;
      pl.qkv_bias[H + i] = lw.key_b[i];
      pl.qkv_bias[2 * H + i] = lw.value_b[i];
    }
  }
  // The classifier is packed as FP32 whatever the chosen precision, and from its own pointer, not
  // through the source.
  packed_->classifier = PackedWeights(GemmKind::kF32, w_.classifier_w, dims_.labels, H, 1.0f, family);
}

BertEncoder::BertEncoder(EncoderDims dims, EncoderWeights weights, Precision precision, bool guarded)
    : dims_(dims), w_(std::move(weights)) {
  // The zero tests come first so that the remainder never divides by zero. An exact division also
  // lets pack_weights and make_plan take hidden / heads as the head width.
  if (dims_.hidden == 0 || dims_.heads == 0 || dims_.hidden % dims_.heads != 0 ||
      w_.layers.size() != dims_.layers) {
    throw std::invalid_argument("inconsistent encoder dimensions");
  }
  const bool both = packed_kernels_available(GemmKind::kBf16) && packed_kernels_available(GemmKind::kInt8);
  if (precision == Precision::kAuto && both) {
    const PathMeasure m = measure_paths(dims_);
    // seconds[1] is the int8 time and seconds[0] the BF16 one; a tie goes to BF16.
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

// With a guard this is a snapshot of the running precision, which may differ from the one chosen
// at construction; without one it is fixed.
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
  // Taken after the check, so bad ids throw without waiting in the queue. Turns do not nest: a
  // thread that already holds one would wait here forever.
  ComputeTurn turn;
  if (!guard_) return run_plan(*plan_, ids, len, logits, true);
  const std::size_t row_at[] = {0, len};
  guarded_each(ids, row_at, len, logits);
}

void BertEncoder::forward_each(const std::int32_t* ids, std::span<const std::size_t> lengths,
                               std::vector<float>& logits, std::size_t capacity) const {
  if (capacity == 0 || capacity > dims_.max_positions) capacity = dims_.max_positions;
  // Prefix offsets: lengths 5, 3, 4 give 0, 5, 8, 12, and sequence j occupies [row_at[j], row_at[j
  // + 1]) in ids and, times the label count, in logits.
  std::vector<std::size_t> row_at(1, 0);
  row_at.reserve(lengths.size() + 1);
  for (const std::size_t len : lengths) {
    check_ids(ids + row_at.back(), len);
    row_at.push_back(row_at.back() + len);
  }
  logits.assign(row_at.back() * dims_.labels, 0.0f);
  if (lengths.empty()) return;
  ComputeTurn turn;
  if (guard_) return guarded_each(ids, row_at, capacity, logits);
  std::vector<std::size_t> all(lengths.size());
  for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
  run_packed(*plan_, ids, row_at, all, capacity, logits.data());
}

// Fills each run greedily with consecutive entries of `which`: with capacity 10, lengths 5, 3, 4
// make one run of 8 tokens and one of 4. Only the rows of the listed sequences are written to
// `out`.
void BertEncoder::run_packed(const Plan& plan, const std::int32_t* ids, std::span<const std::size_t> row_at,
                             std::span<const std::size_t> which, std::size_t capacity, float* out) const {
  const std::size_t C = dims_.labels;
  std::vector<Block> blocks;
  std::vector<std::int32_t> packed;
  std::vector<float> result;
  for (std::size_t first = 0; first < which.size();) {
    blocks.clear();
    packed.clear();
    std::size_t last = first;
    for (; last < which.size(); ++last) {
      const std::size_t j = which[last], len = row_at[j + 1] - row_at[j];
      // The first sequence is accepted whatever its length, so one longer than the capacity runs
      // alone and the outer loop always advances.
      if (!blocks.empty() && packed.size() + len > capacity) break;
      blocks.push_back({packed.size(), len});
      packed.insert(packed.end(), ids + row_at[j], ids + row_at[j + 1]);
    }
    run_plan(plan, packed.data(), blocks, result, true);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const std::size_t j = which[first + b];
      // Moves the rows from their place in this run to their place in the whole input; the two
      // differ from the second run on, or when `which` skips sequences.
      std::copy_n(result.data() + blocks[b].start * C, blocks[b].len * C, out + row_at[j] * C);
    }
    first = last;
  }
}

// There are no ids to check, so the length is tested here. The main plan runs without the guard,
// and the logits are dropped.
void BertEncoder::products_only(std::size_t len) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  std::vector<float> logits;
  ComputeTurn turn;
  run_plan(*plan_, nullptr, len, logits, false);
}

}  // namespace orv::ner
