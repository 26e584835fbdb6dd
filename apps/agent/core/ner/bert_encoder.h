// The BERT encoder with a token-classification head, run on the CPU for one sequence:
// embeddings (word + position + token type 0) and LayerNorm; per layer multi-head
// self-attention, output projection + residual + LayerNorm, intermediate dense with the
// exact erf GELU, output dense + residual + LayerNorm; then the classifier.
// Every matrix product goes through cblas_sgemm; the element-wise phases between them
// (softmax, GELU, LayerNorm with bias and residual) are SIMD loops split over the
// work pool's threads, so that they stay small beside the products.
//
// The encoder only points at weights (row-major, PyTorch layout: a linear layer's weight
// is [out, in]); whoever builds it keeps them alive. forward() is const and allocates
// its scratch per call, so one encoder serves many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::ner {

// Arithmetic of the linear layers. kAuto resolves at load time to the fastest path that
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
  BertEncoder(EncoderDims dims, EncoderWeights weights);

  // Logits of every position, row-major [len, labels]. Preconditions (checked, throwing
  // std::invalid_argument): 1 <= len <= max_positions and every id < vocab_size.
  void forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;

  // Runs exactly the cblas_sgemm calls that forward() makes for a sequence of `len`,
  // on scratch of the same sizes, and nothing else: the benchmark's yardstick for what
  // the rest of the forward pass costs.
  void products_only(std::size_t len) const;

  const EncoderDims& dims() const { return dims_; }
  Precision precision() const { return Precision::kFp32; }

 private:
  template <bool kFull>
  void run(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const;

  EncoderDims dims_;
  EncoderWeights w_;
};

}  // namespace orv::ner
