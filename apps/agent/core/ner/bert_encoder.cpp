/*
 * Runs a BERT-style encoder on one token sequence and yields a row of raw label scores per token.
 * Matrix products go to BLAS, while biases, softmax, GELU and layer norms run between them as
 * row-wise phases split over parallel_for. The public entry points check their input and then
 * share one templated pass, which either does everything or leaves out the element-wise phases.
 * Working buffers are local to each call, so calls on one encoder share only its dimensions and
 * weights, which the pass just reads.
 */
#include "ner/bert_encoder.h"

#include "ner/vector_math.h"
#include "ner/work_pool.h"

#include <cblas.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orv::ner {
namespace {

// out[rows, n] = a[rows, k] * w[n, k]^T + beta * out.
void product(std::size_t rows, std::size_t n, std::size_t k, const float* a, const float* w, float beta, float* out) {
  // Weights are stored as n rows of k inputs, one row per output, hence the transpose and the
  // leading dimension k for both a and w. With beta 0 BLAS does not read out, so stale contents
  // there do no harm.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), w, static_cast<blasint>(k), beta, out,
              static_cast<blasint>(n));
}

// Onto a preloaded bias.
void linear_accumulate(std::size_t rows, std::size_t n, std::size_t k, const float* a, const float* w, float* out) {
  product(rows, n, k, a, w, 1.0f, out);
}

// Into fresh memory; the bias comes with the element-wise phase that follows.
void linear(std::size_t rows, std::size_t n, std::size_t k, const float* a, const float* w, float* out) {
  product(rows, n, k, a, w, 0.0f, out);
}

void fill_rows(float* out, std::size_t rows, std::size_t n, const float* row) {
  for (std::size_t r = 0; r < rows; ++r) std::copy(row, row + n, out + r * n);
}

}  // namespace

// Case is ignored, so "BF16" gives kBf16, but nothing is trimmed: "int8 " with a trailing space
// falls through to kAuto, like any unknown name. The cast to unsigned char is needed because
// std::tolower is undefined for negative values.
Precision parse_precision(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "fp32") return Precision::kFp32;
  if (n == "bf16") return Precision::kBf16;
  if (n == "int8") return Precision::kInt8;
  return Precision::kAuto;
}

Precision precision_from_environment() {
  const char* v = std::getenv("ORV_NER_PRECISION");
  return v == nullptr ? Precision::kAuto : parse_precision(v);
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

// The zero test on heads comes before the remainder, so short-circuiting prevents a division by
// zero. Hidden must split evenly over the heads: 768 over 12 gives 64 columns each. The layer
// count is read from w_, since weights has already been moved from.
BertEncoder::BertEncoder(EncoderDims dims, EncoderWeights weights) : dims_(dims), w_(std::move(weights)) {
  if (dims_.hidden == 0 || dims_.heads == 0 || dims_.hidden % dims_.heads != 0 ||
      w_.layers.size() != dims_.layers) {
    throw std::invalid_argument("inconsistent encoder dimensions");
  }
}

// Both checks guard raw pointer arithmetic in run: the length bounds the rows read from
// position_embeddings, and each id picks a row of word_embeddings.
void BertEncoder::forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  for (std::size_t i = 0; i < len; ++i) {
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= dims_.vocab_size) {
      throw std::invalid_argument("token id out of range");
    }
  }
  run<true>(ids, len, logits);
}

// The null ids are fine because run<false> compiles out the embedding lookup, the only place that
// reads them. The products then work on zero-filled input and the logits are dropped.
void BertEncoder::products_only(std::size_t len) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  std::vector<float> logits;
  run<false>(nullptr, len, logits);
}

template <bool kFull>
void BertEncoder::run(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  const std::size_t L = len, H = dims_.hidden, I = dims_.intermediate, C = dims_.labels;
  const std::size_t NH = dims_.heads, D = H / NH;
  const auto bl = [](std::size_t v) { return static_cast<blasint>(v); };
  // Scaling by 1/sqrt(D) is folded into the score product as its alpha; D = 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  const float eps = dims_.layer_norm_eps;
  // Rows per task of the parallel phases: enough work to be worth a hand-off.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max(H, L));

  // scores grows with the square of the length: 12 heads and 512 tokens take 12 * 512 * 512
  // floats, or 12 MiB.
  std::vector<float> x(L * H), q(L * H), k(L * H), v(L * H), ctx(L * H), next(L * H);
  std::vector<float> inter(L * I), scores(NH * L * L);
  logits.assign(L * C, 0.0f);

  if constexpr (kFull) {
    // With H = 768 and L = 128, the grain is 16384 / 768 = 21 rows per task. Tasks write disjoint
    // rows of x, so they need no locking.
    parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t t = r0; t < r1; ++t) {
        const float* we = w_.word_embeddings + static_cast<std::size_t>(ids[t]) * H;
        const float* pe = w_.position_embeddings + t * H;
        float* row = x.data() + t * H;
        for (std::size_t j = 0; j < H; ++j) row[j] = we[j] + pe[j] + w_.token_type_row[j];
      }
      layer_norm_rows(x.data() + r0 * H, r1 - r0, H, nullptr, nullptr, w_.embed_norm_g, w_.embed_norm_b, eps);
    });
  }

  for (const LayerWeights& lw : w_.layers) {
    // Q, K and V start from their biases; the products add onto them.
    if constexpr (kFull) {
      parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
        fill_rows(q.data() + r0 * H, r1 - r0, H, lw.query_b);
        fill_rows(k.data() + r0 * H, r1 - r0, H, lw.key_b);
        fill_rows(v.data() + r0 * H, r1 - r0, H, lw.value_b);
      });
    }
    linear_accumulate(L, H, H, x.data(), lw.query_w, q.data());
    linear_accumulate(L, H, H, x.data(), lw.key_w, k.data());
    linear_accumulate(L, H, H, x.data(), lw.value_w, v.data());

    // Per head: scores = Q_h K_h^T / sqrt(d); softmax over all heads' rows at once;
    // context_h = P_h V_h. A single sequence has no padding, so no key is masked.
    for (std::size_t h = 0; h < NH; ++h) {
      // Heads are not copied out: head h is the column block starting at h * D, stepped with the
      // full row stride H. For D = 64, head 2 starts at column 128.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bl(L), bl(L), bl(D), scale, q.data() + h * D, bl(H),
                  k.data() + h * D, bl(H), 0.0f, scores.data() + h * L * L, bl(L));
    }
    if constexpr (kFull) {
      parallel_for(NH * L, grain, [&](std::size_t r0, std::size_t r1) {
        softmax_rows(scores.data() + r0 * L, r1 - r0, L);
      });
    }
    for (std::size_t h = 0; h < NH; ++h) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bl(L), bl(D), bl(L), 1.0f, scores.data() + h * L * L,
                  bl(L), v.data() + h * D, bl(H), 0.0f, ctx.data() + h * D, bl(H));
    }

    // Overwrites next and leaves x untouched, because the norm below still takes x as the residual
    // input.
    linear(L, H, H, ctx.data(), lw.attn_out_w, next.data());
    if constexpr (kFull) {
      parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next.data() + r0 * H, r1 - r0, H, lw.attn_out_b, x.data() + r0 * H, lw.attn_norm_g,
                        lw.attn_norm_b, eps);
      });
    }
    // x now holds the attention output; the old input left in next is overwritten by the second
    // product into it.
    x.swap(next);

    linear(L, I, H, x.data(), lw.inter_w, inter.data());
    if constexpr (kFull) {
      parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
        bias_gelu_rows(inter.data() + r0 * I, r1 - r0, I, lw.inter_b);
      });
    }

    linear(L, H, I, inter.data(), lw.out_w, next.data());
    if constexpr (kFull) {
      parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next.data() + r0 * H, r1 - r0, H, lw.out_b, x.data() + r0 * H, lw.out_norm_g,
                        lw.out_norm_b, eps);
      });
    }
    x.swap(next);
  }

  // The bias rows must be in place before the product, which adds onto them. Without them, logits
  // still holds the zeros assigned at the start.
  if constexpr (kFull) fill_rows(logits.data(), L, C, w_.classifier_b);
  linear_accumulate(L, C, H, x.data(), w_.classifier_w, logits.data());
}

}  // namespace orv::ner
