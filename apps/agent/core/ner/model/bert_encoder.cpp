#include "ner/model/bert_encoder.h"

#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"
#include "platform/platform.h"

#include "ner/kernels/blas_library.h"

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
  blas_library().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), static_cast<blasint>(n),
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

Precision parse_precision(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "fp32") return Precision::kFp32;
  if (n == "bf16") return Precision::kBf16;
  if (n == "int8") return Precision::kInt8;
  return Precision::kAuto;
}

Precision precision_from_environment() {
  const auto v = platform::environment_variable("ORV_NER_PRECISION");
  return v ? parse_precision(*v) : Precision::kAuto;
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

struct BertEncoder::Packed {
  struct Layer {
    PackedWeights qkv;  // [3H, H]: Q (pre-scaled by 1/sqrt(d)), K, V
    std::vector<float> qkv_bias;
    PackedWeights attn_out, inter, out;
  };
  std::vector<Layer> layers;
  PackedWeights classifier;
};

struct BertEncoder::Scratch {
  std::vector<float> x, qkv, ctx, next, inter, kpack, vpack;
  std::vector<std::uint16_t> kpack16, vpack16;  // the bf16 path's keys and values
  // On AVX-512 the activations as the kernels read them: tiles_a the hidden states (H
  // deep), tiles_b attention's context (H) and then the intermediate (I).
  std::vector<std::byte> tiles_a, tiles_b;
  std::vector<std::byte> act;
};

namespace {

Precision resolve(Precision wanted) {
  // bf16 where the CPU has its dot product: it keeps every record of the test model's
  // reference texts, and on a trained bert-base-shaped model every piece's label of 2,000
  // random texts; the labels it changes on a model with random weights are near-ties
  // there. int8 changes a few of the test model's records, so it runs only when asked for.
  if (wanted == Precision::kAuto) {
    return packed_kernels_available(GemmKind::kBf16) ? Precision::kBf16 : Precision::kFp32;
  }
  if (wanted == Precision::kBf16 && !packed_kernels_available(GemmKind::kBf16)) return Precision::kFp32;
  if (wanted == Precision::kInt8 && !packed_kernels_available(GemmKind::kInt8)) return Precision::kFp32;
  return wanted;
}

}  // namespace

BertEncoder::BertEncoder(EncoderDims dims, EncoderWeights weights, Precision precision)
    : dims_(dims), w_(std::move(weights)), precision_(resolve(precision)) {
  if (dims_.hidden == 0 || dims_.heads == 0 || dims_.hidden % dims_.heads != 0 ||
      w_.layers.size() != dims_.layers) {
    throw std::invalid_argument("inconsistent encoder dimensions");
  }
  if (!packed_kernels_available(GemmKind::kF32)) return;  // OpenBLAS path
  const GemmKind kind = precision_ == Precision::kBf16  ? GemmKind::kBf16
                        : precision_ == Precision::kInt8 ? GemmKind::kInt8
                                                         : GemmKind::kF32;
  const std::size_t H = dims_.hidden, I = dims_.intermediate;
  const float scale = 1.0f / std::sqrt(static_cast<float>(H / dims_.heads));
  auto packed = std::make_unique<Packed>();
  packed->layers.resize(dims_.layers);
  parallel_for(dims_.layers, 1, [&](std::size_t l0, std::size_t l1) {
    std::vector<float> qkv(3 * H * H);
    for (std::size_t l = l0; l < l1; ++l) {
      const LayerWeights& lw = w_.layers[l];
      Packed::Layer& pl = packed->layers[l];
      for (std::size_t i = 0; i < H * H; ++i) qkv[i] = lw.query_w[i] * scale;
      std::copy(lw.key_w, lw.key_w + H * H, qkv.begin() + static_cast<std::ptrdiff_t>(H * H));
      std::copy(lw.value_w, lw.value_w + H * H, qkv.begin() + static_cast<std::ptrdiff_t>(2 * H * H));
      pl.qkv = PackedWeights(kind, qkv.data(), 3 * H, H);
      pl.qkv_bias.resize(3 * H);
      for (std::size_t i = 0; i < H; ++i) {
        pl.qkv_bias[i] = lw.query_b[i] * scale;
        pl.qkv_bias[H + i] = lw.key_b[i];
        pl.qkv_bias[2 * H + i] = lw.value_b[i];
      }
      pl.attn_out = PackedWeights(kind, lw.attn_out_w, H, H);
      pl.inter = PackedWeights(kind, lw.inter_w, I, H);
      pl.out = PackedWeights(kind, lw.out_w, H, I);
    }
  });
  packed->classifier = PackedWeights(GemmKind::kF32, w_.classifier_w, dims_.labels, H);
  packed_ = std::move(packed);
  scratch_ = std::make_unique<Scratch>();
}

BertEncoder::~BertEncoder() = default;
BertEncoder::BertEncoder(BertEncoder&&) noexcept = default;

std::size_t BertEncoder::packed_bytes() const {
  if (!packed_) return 0;
  std::size_t b = packed_->classifier.bytes();
  for (const auto& l : packed_->layers) b += l.qkv.bytes() + l.attn_out.bytes() + l.inter.bytes() + l.out.bytes();
  return b;
}

void BertEncoder::forward(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  for (std::size_t i = 0; i < len; ++i) {
    if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= dims_.vocab_size) {
      throw std::invalid_argument("token id out of range");
    }
  }
  if (packed_) {
    run_packed<true>(ids, len, logits);
  } else {
    run<true>(ids, len, logits);
  }
}

void BertEncoder::products_only(std::size_t len) const {
  if (len == 0 || len > dims_.max_positions) throw std::invalid_argument("sequence length out of range");
  std::vector<float> logits;
  if (packed_) {
    run_packed<false>(nullptr, len, logits);
  } else {
    run<false>(nullptr, len, logits);
  }
}

template <bool kFull>
void BertEncoder::run_packed(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  const std::size_t L = len, H = dims_.hidden, I = dims_.intermediate, C = dims_.labels;
  const std::size_t NH = dims_.heads, D = H / NH;
  const float eps = dims_.layer_norm_eps;
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max(H, L));
  // The bf16 path makes the attention products in bf16 too (softmax stays FP32).
  const bool half = precision_ == Precision::kBf16;
  const GemmKind kind = half ? GemmKind::kBf16 : GemmKind::kF32;
  // FP32 and bf16 on AVX-512: each phase stores its output as the next product's tiles.
  const bool tiled = precision_ != Precision::kInt8 && tile_path_available(kind);
  const std::size_t kpack_head = half ? packed_bf16_halves(L, D) : packed_f32_floats(L, D);
  const std::size_t vpack_head = half ? packed_bf16_halves(D, L) : packed_f32_floats(D, L);

  ComputeTurn turn;
  Scratch& s = *scratch_;
  // Grown to the longest window seen and kept: no fresh pages per forward pass.
  const auto grow = [](std::vector<float>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
  };
  grow(s.x, L * H);
  grow(s.qkv, L * 3 * H);
  grow(s.ctx, L * H);
  grow(s.next, L * H);
  if (!tiled) grow(s.inter, L * I);  // tiled, the intermediate exists only as the next product's tiles
  if (half) {
    if (s.kpack16.size() < NH * kpack_head) s.kpack16.resize(NH * kpack_head);
    if (s.vpack16.size() < NH * vpack_head) s.vpack16.resize(NH * vpack_head);
  } else {
    grow(s.kpack, NH * kpack_head);
    grow(s.vpack, NH * vpack_head);
  }
  if (tiled) {
    if (s.tiles_a.size() < tile_bytes(kind, L, H)) s.tiles_a.resize(tile_bytes(kind, L, H));
    if (s.tiles_b.size() < tile_bytes(kind, L, std::max(H, I))) s.tiles_b.resize(tile_bytes(kind, L, std::max(H, I)));
  }
  float* x = s.x.data();
  float* next = s.next.data();
  void* tiles_a = s.tiles_a.data();
  void* tiles_b = s.tiles_b.data();
  void* kpack = half ? static_cast<void*>(s.kpack16.data()) : static_cast<void*>(s.kpack.data());
  void* vpack = half ? static_cast<void*>(s.vpack16.data()) : static_cast<void*>(s.vpack.data());
  const std::size_t kpack_bytes = kpack_head * (half ? 2 : 4), vpack_bytes = vpack_head * (half ? 2 : 4);
  logits.assign(L * C, 0.0f);

  // Row phases in blocks of whole 12-row tiles, so that each block's tiles can be stored
  // for the next product.
  const auto by_tiles = [&](const auto& phase) {
    parallel_for((L + 11) / 12, std::max<std::size_t>(1, grain / 12), [&](std::size_t t0, std::size_t t1) {
      phase(12 * t0, std::min(L, 12 * t1));
    });
  };
  // a[L, k] · W^T, where tiled from the tiles that the phase before stored.
  const auto linear = [&](const PackedWeights& w, const float* a, std::size_t k, const void* tiles, float* out,
                          std::size_t ldo, int epilogue, const float* bias, void* next_tiles,
                          const BlockSink* sink = nullptr) {
    if (tiled) {
      packed_linear_tiles(w, L, tiles, out, ldo, epilogue, bias, next_tiles, sink);
    } else {
      packed_linear(w, L, a, k, out, ldo, epilogue, bias, s.act);
    }
  };

  // Where tiled, each block of keys and values goes into its head's panels as the Q/K/V
  // product makes it.
  const BlockSink keys_values = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t) {
    if (c0 < H) return;
    const bool values = c0 >= 2 * H;
    const std::size_t h = (c0 - (values ? 2 * H : H)) / D, d0 = (c0 - (values ? 2 * H : H)) % D;
    const float* first = s.qkv.data() + r0 * 3 * H + c0;
    if (values) {
      pack_values_rows(kind, first, 3 * H, r0, r1, d0, L, static_cast<std::byte*>(vpack) + h * vpack_bytes);
    } else {
      pack_keys_rows(kind, first, 3 * H, r0, r1, d0, D, static_cast<std::byte*>(kpack) + h * kpack_bytes);
    }
  };
  const bool direct_keys = kFull && tiled && D % 32 == 0;

  if constexpr (kFull) {
    by_tiles([&](std::size_t r0, std::size_t r1) {
      for (std::size_t t = r0; t < r1; ++t) {
        const float* we = w_.word_embeddings + static_cast<std::size_t>(ids[t]) * H;
        const float* pe = w_.position_embeddings + t * H;
        float* row = x + t * H;
        for (std::size_t j = 0; j < H; ++j) row[j] = we[j] + pe[j] + w_.token_type_row[j];
      }
      layer_norm_rows(x + r0 * H, r1 - r0, H, nullptr, nullptr, w_.embed_norm_g, w_.embed_norm_b, eps);
      if (tiled) pack_tiles(kind, x, H, r0, r1, H, tiles_a);
    });
  }

  // Attention rows per task: whole kernel tiles, enough tasks for every thread.
  const std::size_t block = 24;
  const std::size_t row_blocks = (L + block - 1) / block;
  for (std::size_t li = 0; li < dims_.layers; ++li) {
    const LayerWeights& lw = w_.layers[li];
    const Packed::Layer& pl = packed_->layers[li];
    linear(pl.qkv, x, H, tiles_a, s.qkv.data(), 3 * H, kAddBias, pl.qkv_bias.data(), nullptr,
           direct_keys ? &keys_values : nullptr);

    if constexpr (kFull) {
      // Each head's keys (as K^T) and values in the kernels' panel layout.
      if (!direct_keys) parallel_for(2 * NH, 1, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
          const std::size_t h = j / 2;
          if (j % 2 == 0) {
            if (half) {
              pack_bf16(s.qkv.data() + H + h * D, D, L, 1, 3 * H, s.kpack16.data() + h * kpack_head);
            } else {
              pack_f32(s.qkv.data() + H + h * D, D, L, 1, 3 * H, s.kpack.data() + h * kpack_head);
            }
          } else {
            if (half) {
              pack_bf16(s.qkv.data() + 2 * H + h * D, L, D, 3 * H, 1, s.vpack16.data() + h * vpack_head);
            } else {
              pack_f32(s.qkv.data() + 2 * H + h * D, L, D, 3 * H, 1, s.vpack.data() + h * vpack_head);
            }
          }
        }
      });
      // Per head and block of query rows: scores, softmax, context. A single sequence
      // has no padding, so no key is masked.
      // Score rows a little longer than a multiple of 64 bytes' worth of floats: at a
      // stride of whole kilobytes the tile's twelve rows fall into two cache sets, and
      // the context product reads them from L2 instead of L1.
      const std::size_t ls = (L + 15) / 16 * 16 + 16;
      parallel_for(NH * row_blocks, 1, [&](std::size_t t0, std::size_t t1) {
        thread_local std::vector<float> scores;
        if (scores.size() < block * ls) scores.resize(block * ls);
        for (std::size_t t = t0; t < t1; ++t) {
          const std::size_t h = t / row_blocks, r0 = (t % row_blocks) * block, rows = std::min(block, L - r0);
          const float* q = s.qkv.data() + r0 * 3 * H + h * D;
          float* ctx = s.ctx.data() + r0 * H + h * D;
          if (half) {
            thread_local std::vector<std::uint32_t> tiles;
            gemm_bf16_serial(rows, L, D, q, 3 * H, s.kpack16.data() + h * kpack_head, scores.data(), ls, tiles);
            softmax_gemm_bf16_serial(rows, D, L, scores.data(), ls, s.vpack16.data() + h * vpack_head, ctx, H, tiles);
          } else if (tiled) {
            thread_local std::vector<float> tiles;
            gemm_f32_serial(rows, L, D, q, 3 * H, s.kpack.data() + h * kpack_head, scores.data(), ls);
            softmax_gemm_f32_serial(rows, D, L, scores.data(), ls, s.vpack.data() + h * vpack_head, ctx, H, tiles);
          } else {
            gemm_f32_serial(rows, L, D, q, 3 * H, s.kpack.data() + h * kpack_head, scores.data(), ls);
            for (std::size_t r = 0; r < rows; ++r) softmax_rows(scores.data() + r * ls, 1, L);
            gemm_f32_serial(rows, D, L, scores.data(), ls, s.vpack.data() + h * vpack_head, ctx, H);
          }
          if (tiled) pack_tile_columns(kind, ctx, H, r0, rows, h * D, D, H, tiles_b);
        }
      });
    }

    linear(pl.attn_out, s.ctx.data(), H, tiles_b, next, H, kPlain, nullptr, nullptr);
    if constexpr (kFull) {
      by_tiles([&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next + r0 * H, r1 - r0, H, lw.attn_out_b, x + r0 * H, lw.attn_norm_g, lw.attn_norm_b, eps);
        if (tiled) pack_tiles(kind, next, H, r0, r1, H, tiles_a);
      });
    }
    std::swap(x, next);

    linear(pl.inter, x, H, tiles_a, tiled ? nullptr : s.inter.data(), I, kFull ? kAddBiasGelu : kPlain, lw.inter_b,
           tiles_b);
    linear(pl.out, s.inter.data(), I, tiles_b, next, H, kPlain, nullptr, nullptr);
    if constexpr (kFull) {
      by_tiles([&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next + r0 * H, r1 - r0, H, lw.out_b, x + r0 * H, lw.out_norm_g, lw.out_norm_b, eps);
        if (tiled) pack_tiles(kind, next, H, r0, r1, H, tiles_a);
      });
    }
    std::swap(x, next);
  }

  packed_linear(packed_->classifier, L, x, H, logits.data(), C, kFull ? kAddBias : kPlain, w_.classifier_b, s.act);
}

template <bool kFull>
void BertEncoder::run(const std::int32_t* ids, std::size_t len, std::vector<float>& logits) const {
  const std::size_t L = len, H = dims_.hidden, I = dims_.intermediate, C = dims_.labels;
  const std::size_t NH = dims_.heads, D = H / NH;
  const auto bl = [](std::size_t v) { return static_cast<blasint>(v); };
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));
  const float eps = dims_.layer_norm_eps;
  // Rows per task of the parallel phases: enough work to be worth a hand-off.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max(H, L));

  std::vector<float> x(L * H), q(L * H), k(L * H), v(L * H), ctx(L * H), next(L * H);
  std::vector<float> inter(L * I), scores(NH * L * L);
  logits.assign(L * C, 0.0f);

  if constexpr (kFull) {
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
      blas_library().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bl(L), bl(L), bl(D), scale, q.data() + h * D, bl(H),
                  k.data() + h * D, bl(H), 0.0f, scores.data() + h * L * L, bl(L));
    }
    if constexpr (kFull) {
      parallel_for(NH * L, grain, [&](std::size_t r0, std::size_t r1) {
        softmax_rows(scores.data() + r0 * L, r1 - r0, L);
      });
    }
    for (std::size_t h = 0; h < NH; ++h) {
      blas_library().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bl(L), bl(D), bl(L), 1.0f, scores.data() + h * L * L,
                  bl(L), v.data() + h * D, bl(H), 0.0f, ctx.data() + h * D, bl(H));
    }

    linear(L, H, H, ctx.data(), lw.attn_out_w, next.data());
    if constexpr (kFull) {
      parallel_for(L, grain, [&](std::size_t r0, std::size_t r1) {
        layer_norm_rows(next.data() + r0 * H, r1 - r0, H, lw.attn_out_b, x.data() + r0 * H, lw.attn_norm_g,
                        lw.attn_norm_b, eps);
      });
    }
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

  if constexpr (kFull) fill_rows(logits.data(), L, C, w_.classifier_b);
  linear_accumulate(L, C, H, x.data(), w_.classifier_w, logits.data());
}

}  // namespace orv::ner
