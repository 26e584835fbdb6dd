// The BERT encoder with a token-classification head, run on the CPU for one sequence:
// embeddings (word + position + token type 0) and LayerNorm; per layer multi-head
// self-attention, output projection + residual + LayerNorm, intermediate dense with the
// exact erf GELU, output dense + residual + LayerNorm; then the classifier.
// On CPUs with AVX-512, or AVX2 and FMA, the linear layers run on weights packed once at
// construction (packed_gemm.h: FP32, or bf16/int8 where chosen), Q, K and V as one
// product with the biases (and GELU) applied as each output block is made, and attention
// runs per head and block of query rows with its scores kept in a small per-thread
// buffer (its two products in bf16 when the linear layers are, in FP32 otherwise).
// Elsewhere every product goes through cblas_sgemm. The element-wise phases (softmax,
// GELU, LayerNorm with bias and residual) are SIMD loops split over the work pool's
// threads.
//
// The encoder points at the weights it was given (row-major, PyTorch layout: a linear
// layer's weight is [out, in]); whoever builds it keeps them alive. Once packed, the
// linear layers' original weights are no longer read. forward() is const and may be
// called from many threads at once: on the packed path each window takes a
// ComputeTurn (work_pool.h) and reuses the encoder's scratch memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orv::ner {

// Arithmetic of the matrix products (bf16 covers attention's too). kAuto resolves at load time to the fastest path that
// this CPU has the units for and whose labels are proven against FP32; LayerNorm,
// softmax and the classifier always stay FP32.
enum class Precision { kAuto, kFp32, kBf16, kInt8 };

// "fp32", "bf16", "int8" or "auto" (any case); anything else is kAuto.
Precision parse_precision(std::string_view name);
// ORV_NER_PRECISION, kAuto when unset.
Precision precision_from_environment();
const char* precision_name(Precision p);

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

struct EncoderWeights {
  const float* word_embeddings;      // [vocab, hidden]
  const float* position_embeddings;  // [max_positions, hidden]
  const float* token_type_row;       // [hidden], row 0 of the token-type table
  const float* embed_norm_g;
  const float* embed_norm_b;
  std::vector<LayerWeights> layers;
  const float* classifier_w;         // [labels, hidden]
  const float* classifier_b;         // [labels]
};

class BertEncoder {
 public:
  // `precision` kAuto picks by the CPU's units; a reduced precision that this CPU cannot
  // run falls back to FP32. precision() tells what was chosen.
  BertEncoder(EncoderDims dims, EncoderWeights weights, Precision precision = Precision::kFp32);
  ~BertEncoder();
  BertEncoder(BertEncoder&&) noexcept;
  BertEncoder& operator=(BertEncoder&&) = delete;

  // Logits of every position, row-major [len, labels]. Preconditions (checked, throwing
  // std::invalid_argument): 1 <= len <= max_positions and every id < vocab_size.
  void forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;

  // Runs the linear layers' products that forward() makes for a sequence of `len` (all
  // of its cblas_sgemm calls off the packed path), on scratch of the same sizes, and
  // nothing else: the benchmark's yardstick for what the rest of the forward pass costs.
  void products_only(std::size_t len) const;

  const EncoderDims& dims() const { return dims_; }
  Precision precision() const { return precision_; }
  // True when the linear layers run on packed weights (their originals are not read).
  bool packed() const { return packed_ != nullptr; }
  // Bytes of packed weights held by the encoder.
  std::size_t packed_bytes() const;

 private:
  struct Packed;
  struct Scratch;

  template <bool kFull>
  void run(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;
  template <bool kFull>
  void run_packed(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;

  EncoderDims dims_;
  EncoderWeights w_;
  Precision precision_ = Precision::kFp32;
  std::unique_ptr<const Packed> packed_;
  std::unique_ptr<Scratch> scratch_;  // used only while holding a ComputeTurn
};

}  // namespace orv::ner
