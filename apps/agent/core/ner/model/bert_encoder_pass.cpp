// The forward pass of one window, or of several short sequences packed into one, under a
// plan, a function per phase: embeddings, then per layer Q/K/V, attention per head and
// block of query rows, attention output, intermediate and output, then the classifier.
//
// Packed sequences share every per-row phase (their rows are the product's rows) and
// attend each within its own rows, with its keys and values in panels of their own, as
// a pass of it alone lays them out. Every kernel sums a row's products in one order
// wherever the row sits in its tile (a tile of fewer rows runs the same loop), int8
// quantizes per row, and LayerNorm, softmax and GELU work per row or element: each
// sequence's logits are the bits of its pass alone.
#include "ner/model/bert_encoder.h"
#include "ner/model/bert_encoder_internal.h"

#include "ner/kernels/packed_gemm.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"
#include "platform/thread_scratch.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace orv::ner {

// One forward pass of one window under a plan, a function per phase. Without `full`,
// only the linear layers' products run (the benchmark's yardstick).
class BertEncoder::Pass {
 public:
  Pass(const BertEncoder& e, const Plan& plan, std::span<const Block> blocks, bool full)
      : e_(e), p_(plan), s_(*e.scratch_), blocks_(blocks), L_(blocks.back().start + blocks.back().len),
        H_(e.dims_.hidden), I_(e.dims_.intermediate), NH_(e.dims_.heads), D_(H_ / NH_), full_(full),
        single_(blocks.size() == 1) {
    const auto grow = [](auto& v, std::size_t n) {
      if (v.size() < n) v.resize(n);
    };
    // Each sequence's keys and values take the panels of a pass of it alone, one after
    // the other within a head's.
    s_.key_at.assign(1, 0);
    s_.value_at.assign(1, 0);
    for (const Block& b : blocks_) {
      s_.key_at.push_back(s_.key_at.back() + (p_.half ? packed_bf16_halves(b.len, D_, p_.family)
                                                      : packed_f32_floats(b.len, D_, p_.family)));
      s_.value_at.push_back(s_.value_at.back() + (p_.half ? packed_bf16_halves(D_, b.len, p_.family)
                                                          : packed_f32_floats(D_, b.len, p_.family)));
    }
    // Grown to the longest window seen and kept: no fresh pages per forward pass.
    kpack_head_ = s_.key_at.back();
    vpack_head_ = s_.value_at.back();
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
    s_.positions.resize(L_);
    for (const Block& b : blocks_) {
      for (std::size_t t = 0; t < b.len; ++t) s_.positions[b.start + t] = t;
    }
    by_tiles([&](std::size_t r0, std::size_t r1) {
      for (std::size_t t = r0; t < r1; ++t) {
        const float* we = w.word_embeddings + static_cast<std::size_t>(ids[t]) * H_;
        const float* pe = w.position_embeddings + s_.positions[t] * H_;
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

  std::byte* kpack(std::size_t h, std::size_t b = 0) const {
    return static_cast<std::byte*>(kpack_) + (h * kpack_head_ + s_.key_at[b]) * (p_.half ? 2 : 4);
  }
  std::byte* vpack(std::size_t h, std::size_t b = 0) const {
    return static_cast<std::byte*>(vpack_) + (h * vpack_head_ + s_.value_at[b]) * (p_.half ? 2 : 4);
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
    // Packed sequences' blocks of rows do not follow their sequences' bounds: their keys
    // and values are packed per sequence after the product.
    const bool direct = full_ && p_.direct_keys && single_;
    linear(pl.qkv, x_, H_, s_.tiles_a.data(), s_.qkv.data(), 3 * H_, kAddBias, pl.qkv_bias.data(), nullptr,
           direct ? &keys_values : nullptr);
    if (!full_ || direct) return;
    // Each head's keys (as K^T) and values in the kernels' panel layout, per sequence.
    parallel_for(2 * NH_ * blocks_.size(), 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t h = j / 2 % NH_, bi = j / (2 * NH_);
        const Block& b = blocks_[bi];
        const float* keys = s_.qkv.data() + b.start * 3 * H_ + H_ + h * D_;
        const float* values = s_.qkv.data() + b.start * 3 * H_ + 2 * H_ + h * D_;
        if (p_.half) {
          if (j % 2 == 0) {
            pack_bf16(keys, D_, b.len, 1, 3 * H_, reinterpret_cast<std::uint16_t*>(kpack(h, bi)), p_.family);
          } else {
            pack_bf16(values, b.len, D_, 3 * H_, 1, reinterpret_cast<std::uint16_t*>(vpack(h, bi)), p_.family);
          }
        } else if (j % 2 == 0) {
          pack_f32(keys, D_, b.len, 1, 3 * H_, reinterpret_cast<float*>(kpack(h, bi)), p_.family);
        } else {
          pack_f32(values, b.len, D_, 3 * H_, 1, reinterpret_cast<float*>(vpack(h, bi)), p_.family);
        }
      }
    });
  }

  // Per head and block of query rows: scores, softmax, context. A single sequence has no
  // padding, so no key is masked.
  // Score rows a little longer than a multiple of 64 bytes' worth of floats: at a stride
  // of whole kilobytes the tile's twelve rows fall into two cache sets, and the context
  // product reads them from L2 instead of L1.
  static std::size_t score_stride(std::size_t keys) { return (keys + 15) / 16 * 16 + 16; }

  void attention() {
    if (!full_) return;
    const std::size_t block = 24;  // whole kernel tiles, enough tasks for every thread
    // Tasks of one head and block of one sequence's query rows.
    s_.chunks.clear();
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      for (std::size_t r = 0; r < blocks_[b].len; r += block) s_.chunks.emplace_back(b, r);
    }
    const std::size_t row_blocks = s_.chunks.size();
    parallel_for(NH_ * row_blocks, 1, [&](std::size_t t0, std::size_t t1) {
      static ThreadScratch<std::vector<float>> scores_scratch;
      std::vector<float>& scores = scores_scratch.get();
      for (std::size_t t = t0; t < t1; ++t) {
        const auto [b, r] = s_.chunks[t % row_blocks];
        const std::size_t keys = blocks_[b].len, ls = score_stride(keys);
        if (scores.size() < block * ls) scores.resize(block * ls);
        head_block(t / row_blocks, b, r, std::min(block, keys - r), scores.data(), ls);
      }
    });
    // Packed, a block of one sequence's rows need not start a tile: the context goes into
    // the next product's tiles once every head has made it.
    if (p_.tiled && !single_) {
      by_tiles([&](std::size_t r0, std::size_t r1) {
        pack_tiles(p_.kind, s_.ctx.data(), H_, r0, r1, H_, s_.tiles_b.data(), p_.family);
      });
    }
  }

  // Rows [r, r + rows) of sequence b against its own keys and values in head h.
  void head_block(std::size_t h, std::size_t b, std::size_t r, std::size_t rows, float* scores, std::size_t ls) {
    const std::size_t r0 = blocks_[b].start + r, keys_len = blocks_[b].len;
    const float* q = s_.qkv.data() + r0 * 3 * H_ + h * D_;
    float* ctx = s_.ctx.data() + r0 * H_ + h * D_;
    if (p_.half) {
      static ThreadScratch<std::vector<std::uint32_t>> tiles_scratch;
      std::vector<std::uint32_t>& tiles = tiles_scratch.get();
      const auto* keys = reinterpret_cast<const std::uint16_t*>(kpack(h, b));
      const auto* values = reinterpret_cast<const std::uint16_t*>(vpack(h, b));
      gemm_bf16_serial(rows, keys_len, D_, q, 3 * H_, keys, scores, ls, tiles, p_.family);
      softmax_gemm_bf16_serial(rows, D_, keys_len, scores, ls, values, ctx, H_, tiles, p_.family);
    } else {
      const auto* keys = reinterpret_cast<const float*>(kpack(h, b));
      const auto* values = reinterpret_cast<const float*>(vpack(h, b));
      gemm_f32_serial(rows, keys_len, D_, q, 3 * H_, keys, scores, ls, p_.family);
      if (p_.tiled) {
        static ThreadScratch<std::vector<float>> tiles_scratch;
        std::vector<float>& tiles = tiles_scratch.get();
        softmax_gemm_f32_serial(rows, D_, keys_len, scores, ls, values, ctx, H_, tiles, p_.family);
      } else {
        for (std::size_t i = 0; i < rows; ++i) softmax_rows(scores + i * ls, 1, keys_len);
        gemm_f32_serial(rows, D_, keys_len, scores, ls, values, ctx, H_, p_.family);
      }
    }
    if (p_.tiled && single_) {
      pack_tile_columns(p_.kind, ctx, H_, r0, rows, h * D_, D_, H_, s_.tiles_b.data(), p_.family);
    }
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
  const std::span<const Block> blocks_;
  const std::size_t L_, H_, I_, NH_, D_;
  const bool full_, single_;
  std::size_t grain_ = 1, kpack_head_ = 0, vpack_head_ = 0;
  float* x_ = nullptr;
  float* next_ = nullptr;
  void* kpack_ = nullptr;
  void* vpack_ = nullptr;
};

void BertEncoder::run_plan(const Plan& plan, const std::int32_t* ids, std::size_t len, std::vector<float>& logits,
                           bool full) const {
  const Block one{0, len};
  run_plan(plan, ids, std::span<const Block>(&one, 1), logits, full);
}

void BertEncoder::run_plan(const Plan& plan, const std::int32_t* ids, std::span<const Block> blocks,
                           std::vector<float>& logits, bool full) const {
  Pass pass(*this, plan, blocks, full);
  pass.embeddings(ids);
  for (std::size_t li = 0; li < dims_.layers; ++li) pass.layer(li);
  pass.classifier(logits);
}

}  // namespace orv::ner
