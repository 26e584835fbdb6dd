/*
 * Packs weight matrices into panels of output columns and runs the FP32, bf16 and int8 products on
 * them through a table of kernels picked by family. Activations are first converted, to tiles or
 * to uint8 rows, and then row blocks are multiplied against single panels, as pool tasks for
 * linear layers or in plain loops for the serial attention products. Each block gets its epilogue
 * right after its product and may then be handed to a sink or stored as tiles for the next
 * product. PackedWeights owns the panels and, when exact, the extra bits from which FP32 panels
 * are rebuilt per thread.
 */
#include "ner/kernels/packed_gemm.h"

#include "ner/kernels/kernel_table.h"
#include "ner/kernels/vector_math.h"
#include "ner/kernels/work_pool.h"
#include "platform/thread_scratch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

// The drivers, written once over a family's kernels (kernel_table.h): task planning,
// weight packing and quantization, activation tiles, the fused attention steps.
namespace orv::ner {
namespace {

// Works for an m that is not a power of two, as tile heights need: round_up(13, 12) = 24 / 12 * 12
// = 24.
std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }
std::size_t panels(std::size_t n, std::size_t panel) { return (n + panel - 1) / panel; }

std::uint16_t to_bf16(float f) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  // A NaN is cut rather than rounded: adding the rounding term could carry out of the mantissa,
  // and a payload held only in the low bits would vanish and leave an infinity. Setting 0x40 keeps
  // the mantissa nonzero.
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) return static_cast<std::uint16_t>((bits >> 16) | 0x40u);
  // The lowest kept bit decides a tie. With low half 0x8000, an even high half gets 0x7FFF,
  // reaching 0xFFFF with no carry, while an odd one gets 0x8000 and carries up to the even
  // neighbour.
  bits += 0x7FFFu + ((bits >> 16) & 1u);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

// An FP32 weight as two halves: the high one rounded to nearest with ties away from zero
// (a carry from the low half's top bit, so it wraps like the bit pattern), the low one its
// bits unchanged. Sign-extended, the low half is what the rounding took off:
// bits = (high << 16) + low.
void split_halves(float f, std::uint16_t& high, std::uint16_t& low) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  low = static_cast<std::uint16_t>(bits);
  // For example bits 0x3F808000 give low 0x8000 and high 0x3F81. Read as signed, low is -0x8000,
  // and 0x3F810000 - 0x8000 is the first value again.
  high = static_cast<std::uint16_t>((bits >> 16) + (low >> 15));
}

const FamilyKernels& kernels_of(KernelFamily family) {
  const FamilyKernels* k = kernel_table(family).kernels;
  if (k == nullptr) throw std::logic_error("no packed kernels in this family");
  return *k;
}

// Rows are padded to whole tiles, and bf16 depth to whole pairs of 4 bytes. With tiles of 12 rows,
// m = 13 and k = 5 take 24 * 3 * 4 = 288 bytes in bf16 and 24 * 5 * 4 = 480 in FP32.
std::size_t tile_bytes_of(const FamilyKernels& f, GemmKind kind, std::size_t m, std::size_t k) {
  const std::size_t rows = round_up(m, f.tile);
  return kind == GemmKind::kBf16 ? rows * ((k + 1) / 2) * 4 : rows * k * 4;
}

// Rows [r0, r0 + rows) of a (at row r0) into whole tiles of `kind` (tiles at row 0).
void tile_rows(const FamilyKernels& f, GemmKind kind, const float* a, std::size_t lda, std::size_t r0,
               std::size_t rows, std::size_t c0, std::size_t cols, std::size_t k, void* tiles) {
  // r0 must be a tile start, because (r0 + r) times the depth is only then the offset of a tile.
  // The last tile may be short, so the kernel is told how many rows are real. For bf16, c0 is
  // passed as a pair index and so has to be even.
  for (std::size_t r = 0; r < rows; r += f.tile) {
    if (kind == GemmKind::kBf16) {
      f.pack_tile_block_bf16(a + r * lda, lda, std::min(f.tile, rows - r), cols, c0 / 2,
                             static_cast<std::uint32_t*>(tiles) + (r0 + r) * ((k + 1) / 2));
    } else {
      f.pack_tile_block_f32(a + r * lda, lda, std::min(f.tile, rows - r), cols, c0,
                            static_cast<float*>(tiles) + (r0 + r) * k);
    }
  }
}

// Row blocks of whole tiles, small enough that every thread gets several tasks; a task is
// one row block against one panel.
struct TaskPlan {
  std::size_t block, tasks;
};
// Aims at about four tasks per thread, counting one per block and panel. With 8 threads, 4 panels,
// m = 100 and tiles of 12, 8 blocks are wanted: 13 rows each, rounded up to 24, which makes 5
// blocks and 20 tasks. The clamp keeps a block between 1 and 16 tiles, and m = 0 gives no tasks.
TaskPlan plan_tasks(std::size_t m, std::size_t np, std::size_t tile) {
  const std::size_t blocks_wanted = std::max<std::size_t>(1, (4 * parallel_width() + np - 1) / np);
  const std::size_t block = std::clamp(round_up((m + blocks_wanted - 1) / blocks_wanted, tile), tile, 16 * tile);
  return {block, (m + block - 1) / block * np};
}

// An FP32 or bf16 product's tasks on activations already in tiles (FP32 ones where
// `fp32`: the weights' FP32 panels, or those rebuilt from an exact reduced kind into a
// buffer of the thread's, so that they are read as kF32 weights are). With
// `next`, each finished block (after its epilogue) also goes into `next` as tiles of
// depth n, the layout the following product reads, while it is still in cache. Without
// `out`, only `next` is wanted: each block is made in a small buffer of the thread's,
// whose rows, a panel wide, stay in L1 through the epilogue and the packing (rows of a
// wide matrix, kilobytes apart, share a few cache sets and go out to L2 between the
// passes).
void tile_tasks(const PackedWeights& w, std::size_t m, const void* tiles, float* out, std::size_t ldo, int epilogue,
                const float* bias, void* next, const BlockSink* sink, bool fp32) {
  const FamilyKernels& f = kernels_of(w.family());
  const GemmKind kind = fp32 ? GemmKind::kF32 : w.kind();
  // `joined` marks an FP32 product on reduced weights, whose panels have to be rebuilt before the
  // kernel can read them.
  const bool half = kind == GemmKind::kBf16, joined = fp32 && w.kind() != GemmKind::kF32;
  const std::size_t n = w.n(), k = w.k(), np = panels(n, f.panel), pairs = (k + 1) / 2;
  const TaskPlan plan = plan_tasks(m, np, f.tile);
  // Rebuilt panels: a panel's row blocks are neighbouring tasks, so that a thread rebuilds
  // a panel once for the run of them it takes (the sums are the same in any order).
  const std::size_t blocks = (m + plan.block - 1) / plan.block;
  parallel_for(plan.tasks, 1, [&](std::size_t t0, std::size_t t1) {
    static ThreadScratch<std::vector<float>> own_scratch, rebuilt_scratch;
    std::vector<float>& own = own_scratch.get();
    std::vector<float>& rebuilt = rebuilt_scratch.get();
    // The buffer holds one full block of one panel and only grows, so later products on the same
    // thread reuse it.
    if (out == nullptr && own.size() < plan.block * f.panel) own.resize(plan.block * f.panel);
    // np is one past the last panel index, so the first task of a run rebuilds its panel whatever
    // the buffer holds. That matters because the buffer outlives the call and may still contain
    // another matrix's panel.
    std::size_t rebuilt_panel = np;  // none yet in this run of tasks
    for (std::size_t t = t0; t < t1; ++t) {
      // Both orders visit each block and panel pair once. With 3 blocks and 2 panels, tasks 0 to 2
      // are panel 0 against blocks 0, 1, 2 when joined; otherwise tasks 0 and 1 are block 0
      // against panels 0 and 1.
      const std::size_t rb = joined ? t % blocks : t / np, p = joined ? t / blocks : t % np;
      const std::size_t r0 = rb * plan.block, r1 = std::min(m, r0 + plan.block);
      // The last panel may be partly padding: n = 40 with panels of 32 leaves 8 real columns, and
      // only those are asked of the kernel.
      const std::size_t cols = std::min(f.panel, n - p * f.panel);
      float* c = out != nullptr ? out + r0 * ldo + p * f.panel : own.data();
      const std::size_t ldc = out != nullptr ? ldo : f.panel;
      if (half) {
        f.bf16_block(r0, r1, static_cast<const std::uint32_t*>(tiles), w.bf16_panels() + p * pairs * 2 * f.panel,
                     pairs, cols, c, ldc);
      } else {
        const float* panel = w.f32_panels() + p * k * f.panel;
        if (joined) {
          if (p != rebuilt_panel) w.rebuild_fp32_panel(p, rebuilt);
          rebuilt_panel = p;
          panel = rebuilt.data();
        }
        // The null activation pointer tells the kernel to read the tiles instead of plain rows.
        f.f32_block(r0, r1, nullptr, 0, static_cast<const float*>(tiles), panel, k, cols, c, ldc);
      }
      // The epilogue has to come before the two steps below, as both the sink and the next product
      // expect finished values. No other task touches this block's rows and columns, so no locking
      // is needed.
      apply_epilogue(c, ldc, r1 - r0, p * f.panel, cols, epilogue, bias);
      if (sink != nullptr) (*sink)(r0, r1, p * f.panel, cols);
      // The next tiles take the kind of this product, and their depth is n because this output's
      // columns are the next input's depth. r0 is a multiple of the tile height, as tile_rows
      // requires.
      if (next != nullptr) tile_rows(f, kind, c, ldc, r0, r1 - r0, p * f.panel, cols, n, next);
    }
  });
}

// The int8 product: activations quantized per row, then row blocks against panels.
void int8_tasks(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out, std::size_t ldo,
                int epilogue, const float* bias, std::vector<std::byte>& scratch) {
  const FamilyKernels& f = kernels_of(w.family());
  const std::size_t n = w.n(), k = w.k(), np = panels(n, f.panel);
  // The int8 layout groups depth in fours, so k = 6 is padded to 8, or 2 quads.
  const std::size_t kpad = round_up(k, 4), quads = kpad / 4;
  const std::size_t act_bytes = round_up(m * kpad, 64);
  // One buffer holds three arrays: the padded uint8 rows, then 4 bytes of scale and 4 bytes of
  // zero point for each row, hence m * 8. It is never shrunk, so a smaller product after a large
  // one does not reallocate.
  scratch.resize(std::max(scratch.size(), act_bytes + m * 8 + 64));
  auto* act = reinterpret_cast<std::uint8_t*>(scratch.data());
  auto* a_scale = reinterpret_cast<float*>(scratch.data() + act_bytes);
  auto* a_zero = reinterpret_cast<std::int32_t*>(scratch.data() + act_bytes + m * 4);
  // Quantizing is a pass of its own because a row's bytes, scale and zero point are read again by
  // the tasks of every panel.
  parallel_for(m, 8, [&](std::size_t r0, std::size_t r1) {
    f.to_u8_rows(a + r0 * lda, lda, r1 - r0, k, kpad, act + r0 * kpad, a_scale + r0, a_zero + r0);
  });
  const TaskPlan plan = plan_tasks(m, np, f.tile);
  parallel_for(plan.tasks, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t rb = t / np, p = t % np, r0 = rb * plan.block, r1 = std::min(m, r0 + plan.block);
      const std::size_t cols = std::min(f.panel, n - p * f.panel);
      float* c = out + r0 * ldo + p * f.panel;
      // The kernel gets the activation arrays from row 0 with absolute row numbers, whereas `c`
      // already points at the block's first output row.
      f.int8_block(r0, r1, act, kpad, a_scale, a_zero, w.int8_panels() + p * quads * 4 * f.panel,
                   w.column_scales() + p * f.panel, w.column_sums() + p * f.panel, cols, c, ldo);
      apply_epilogue(c, ldo, r1 - r0, p * f.panel, cols, epilogue, bias);
    }
  });
}

}  // namespace

void apply_epilogue(float* c, std::size_t ldc, std::size_t rows, std::size_t c0, std::size_t cols, int epilogue,
                    const float* bias) {
  if (epilogue == kAddBiasGelu) return bias_gelu_rows(c, rows, cols, ldc, bias + c0);
  // A plain product returns here without reading `bias`, which may then be null.
  if (epilogue != kAddBias) return;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] += bias[c0 + j];
  }
}

std::size_t packed_f32_floats(std::size_t n, std::size_t k, KernelFamily family) {
  const std::size_t panel = kernels_of(family).panel;
  return panels(n, panel) * panel * k;
}

// The two strides let one loop read a matrix or its transpose: a weight stored as [n, k] rows uses
// stride_k = 1 and stride_n = k. Depth row i of panel p starts at (p * k + i) * panel in `dst`.
void pack_f32(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n, float* dst,
              KernelFamily family) {
  const std::size_t panel = kernels_of(family).panel;
  for (std::size_t p = 0; p < panels(n, panel); ++p) {
    float* d = dst + p * k * panel;
    const std::size_t cols = std::min(panel, n - p * panel);
    for (std::size_t i = 0; i < k; ++i) {
      const float* s = src + i * stride_k + p * panel * stride_n;
      float* row = d + i * panel;
      for (std::size_t j = 0; j < cols; ++j) row[j] = s[j * stride_n];
      // The padding is written out and not assumed, since the destination can be a reused buffer,
      // as in pack_bf16, where whole panel rows are converted afterwards.
      for (std::size_t j = cols; j < panel; ++j) row[j] = 0.0f;
    }
  }
}

// Here the kernel reads `a` directly through lda, so nothing is converted and no scratch is
// needed; each panel is run against all m rows in one call.
void gemm_f32_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                     float* out, std::size_t ldo, KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  for (std::size_t p = 0; p < panels(n, f.panel); ++p) {
    f.f32_block(0, m, a, lda, nullptr, b + p * k * f.panel, k, std::min(f.panel, n - p * f.panel), out + p * f.panel,
                ldo);
  }
}

std::size_t packed_bf16_halves(std::size_t n, std::size_t k, KernelFamily family) {
  const std::size_t panel = kernels_of(family).panel;
  return panels(n, panel) * (k + 1) / 2 * 2 * panel;
}

void pack_bf16(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n,
               std::uint16_t* dst, KernelFamily family) {
  // Through one FP32 panel at a time: the gathering is pack_f32's, the rounding and
  // pairing run on whole panel rows.
  const FamilyKernels& f = kernels_of(family);
  static ThreadScratch<std::vector<float>> panel_scratch;
  std::vector<float>& panel = panel_scratch.get();
  if (panel.size() < k * f.panel) panel.resize(k * f.panel);
  const std::size_t pairs = (k + 1) / 2;
  for (std::size_t p = 0; p < panels(n, f.panel); ++p) {
    // Starting `src` at column p * panel and passing at most one panel of columns makes pack_f32
    // fill just the scratch panel, from its start.
    pack_f32(src + p * f.panel * stride_n, k, std::min(f.panel, n - p * f.panel), stride_k, stride_n, panel.data(),
             family);
    std::uint16_t* d = dst + p * pairs * 2 * f.panel;
    // An odd depth leaves the last row without a partner: k = 5 gives 3 pairs, the third being row
    // 4 and a null pointer.
    for (std::size_t i = 0; i < pairs; ++i) {
      f.pair_rows_bf16(panel.data() + 2 * i * f.panel,
                       2 * i + 1 < k ? panel.data() + (2 * i + 1) * f.panel : nullptr, d + i * 2 * f.panel);
    }
  }
}

void gemm_bf16_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                      const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles,
                      KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  const std::size_t pairs = (k + 1) / 2;
  if (tiles.size() < round_up(m, f.tile) * pairs) tiles.resize(round_up(m, f.tile) * pairs);
  // The rows are rounded to bf16 once here and then read again for every panel of B.
  tile_rows(f, GemmKind::kBf16, a, lda, 0, m, 0, k, k, tiles.data());
  for (std::size_t p = 0; p < panels(n, f.panel); ++p) {
    f.bf16_block(0, m, tiles.data(), b + p * pairs * 2 * f.panel, pairs, std::min(f.panel, n - p * f.panel),
                 out + p * f.panel, ldo);
  }
}

void softmax_gemm_bf16_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds,
                              const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles,
                              KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  const std::size_t pairs = (n + 1) / 2, count = (m + f.tile - 1) / f.tile;
  if (tiles.size() < count * f.tile * pairs) tiles.resize(count * f.tile * pairs);
  // Every tile must be finished before the panel loop, as each panel's product reads all m rows.
  // With tiles of 12, m = 20 makes two tiles, of 12 and 8 rows.
  for (std::size_t t = 0; t < count; ++t) {
    f.softmax_tile_bf16(s + t * f.tile * lds, lds, std::min(f.tile, m - t * f.tile), n,
                        tiles.data() + t * f.tile * pairs);
  }
  for (std::size_t p = 0; p < panels(d, f.panel); ++p) {
    f.bf16_block(0, m, tiles.data(), b + p * pairs * 2 * f.panel, pairs, std::min(f.panel, d - p * f.panel),
                 out + p * f.panel, ldo);
  }
}

void softmax_gemm_f32_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds, const float* b,
                             float* out, std::size_t ldo, std::vector<float>& tiles, KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  const std::size_t count = (m + f.tile - 1) / f.tile;
  if (tiles.size() < count * f.tile * n) tiles.resize(count * f.tile * n);
  // Same two stages as the bf16 version, but each tile holds n floats per row, with no pairing of
  // depth.
  for (std::size_t t = 0; t < count; ++t) {
    f.softmax_tile_f32(s + t * f.tile * lds, lds, std::min(f.tile, m - t * f.tile), n, tiles.data() + t * f.tile * n);
  }
  for (std::size_t p = 0; p < panels(d, f.panel); ++p) {
    f.f32_block(0, m, nullptr, 0, tiles.data(), b + p * n * f.panel, n, std::min(f.panel, d - p * f.panel),
                out + p * f.panel, ldo);
  }
}

PackedWeights::PackedWeights(GemmKind kind, std::size_t n, std::size_t k, bool exact, KernelFamily family)
    : kind_(kind), family_(family), n_(n), k_(k), exact_(exact && kind != GemmKind::kF32) {
  // Tested before any storage is sized, so a matrix that this CPU could not multiply is never
  // built. Exactness is dropped for kF32, which already holds the full weights, so the rebuild
  // test below concerns reduced kinds only.
  if (!packed_kernels_available(kind, family)) throw std::logic_error("packed kernels unavailable on this CPU");
  const FamilyKernels& f = kernels_of(family);
  const bool rebuilds = kind == GemmKind::kBf16 ? f.join_bf16_halves != nullptr : f.join_int8 != nullptr;
  if (exact_ && !rebuilds) throw std::logic_error("no kernel rebuilds exact weights of this kind");
  const std::size_t panel = kernels_of(family).panel, np = panels(n, panel);
  switch (kind) {
    case GemmKind::kF32:
      f32_.assign(packed_f32_floats(n, k, family), 0.0f);
      break;
    case GemmKind::kBf16:
      bf16_.assign(packed_bf16_halves(n, k, family), 0);
      // Same size as the high halves, so one offset addresses both halves of a weight.
      if (exact_) low_.assign(bf16_.size(), 0);
      break;
    case GemmKind::kInt8:
      i8_.assign(np * (k + 3) / 4 * 4 * panel, 0);
      col_scale_.assign(np * panel, 0.0f);
      col_sum_.assign(np * panel, 0);
      if (exact_) {
        near_low_.assign(packed_f32_floats(n, k, family), 0);
        near_high_.assign(near_low_.size(), 0);
        // One list per real column, without padding, unlike the scales and sums; code that walks a
        // panel's lists must therefore stop at n.
        whole_.resize(n);
      }
      break;
  }
}

PackedWeights::PackedWeights(GemmKind kind, const float* w, std::size_t n, std::size_t k, float scale,
                             KernelFamily family, bool exact)
    : PackedWeights(kind, n, k, exact, family) {
  pack_rows(w, 0, n, scale);
}

void PackedWeights::pack_row_bf16(const float* src, std::size_t p, std::size_t jj, float scale) {
  const std::size_t panel = kernels_of(family_).panel, k = k_;
  const std::size_t pairs = (k + 1) / 2;
  std::uint16_t* high = bf16_.data() + p * pairs * 2 * panel + jj * 2;
  std::uint16_t* low = exact_ ? low_.data() + p * pairs * 2 * panel + jj * 2 : nullptr;
  for (std::size_t i = 0; i < k; ++i) {
    // Each pair of depths takes 2 * panel halves, with a column's two values side by side. For
    // panel = 32, jj = 3 and i = 5 this is 2 * 64 + 1 = 129, which with jj * 2 = 6 is half 135 of
    // the panel.
    const std::size_t at = i / 2 * 2 * panel + i % 2;
    if (low != nullptr) {
      // The halves must come from split_halves and not to_bf16: ties to even would leave a low
      // half of 0x8000 ambiguous, since it could have been rounded up or down.
      split_halves(src[i] * scale, high[at], low[at]);
    } else {
      high[at] = to_bf16(src[i] * scale);
    }
  }
}

// Per output column: symmetric int8 with the column's largest magnitude at 127.
void PackedWeights::pack_row_int8(const float* src, std::size_t j, std::size_t p, std::size_t jj, float scale) {
  const std::size_t panel = kernels_of(family_).panel, k = k_;
  const std::size_t quads = (k + 3) / 4;
  float mx = 0;
  for (std::size_t i = 0; i < k; ++i) mx = std::max(mx, std::fabs(src[i] * scale));
  // An all-zero column gets scale 1, which avoids dividing zero by zero and leaves every q at 0.
  // Otherwise a largest magnitude of 2.54 gives a scale of 0.02, and a weight of 1.0 becomes 50.
  const float s = mx > 0 ? mx / 127.0f : 1.0f;
  col_scale_[j] = s;
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const auto q = static_cast<std::int8_t>(std::clamp<long>(std::lrint(src[i] * scale / s), -127, 127));
    // Four depths of one column lie together. With panel = 32, p = 0, jj = 3 and i = 6 the place
    // is 1 * 128 + 12 + 2 = 142.
    i8_[(p * quads + i / 4) * 4 * panel + jj * 4 + i % 4] = q;
    sum += q;
  }
  // With activations stored as a + z, the product over a column is sum(a * q) + z * sum(q), so
  // this sum lets the zero point be taken out without another pass over the weights.
  col_sum_[j] = sum;
  // Comes last because it reads back the scale and the int8 values just stored.
  if (exact_) keep_distances(src, j, scale);
}

void PackedWeights::pack_rows(const float* w, std::size_t n0, std::size_t rows, float scale) {
  // Compared by subtraction, so that a huge `rows` cannot wrap n0 + rows around and pass.
  if (n0 > n_ || rows > n_ - n0) throw std::logic_error("rows outside the packed matrix");
  const std::size_t panel = kernels_of(family_).panel, k = k_;
  // Each task a set of output columns: a row of W is one column of a panel.
  parallel_for(rows, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(1, k)), [&](std::size_t r0,
                                                                                          std::size_t r1) {
    // A task takes about 65536 weights, so k = 768 gives 85 rows. Tasks may write into the same
    // panel at once, but each row of W owns its own column there, along with its own scale, sum
    // and list.
    for (std::size_t r = r0; r < r1; ++r) {
      const float* src = w + r * k;
      // For n0 = 768, r = 5 and panels of 32, the output column is 773, which is place 5 of panel
      // 24.
      const std::size_t j = n0 + r, p = j / panel, jj = j % panel;
      switch (kind_) {
        case GemmKind::kF32: break;
        case GemmKind::kBf16: pack_row_bf16(src, p, jj, scale); break;
        case GemmKind::kInt8: pack_row_int8(src, j, p, jj, scale); break;
      }
      // Only kF32 has storage here, which is why its case in the switch above does nothing.
      if (!f32_.empty()) {
        float* column = f32_.data() + p * k * panel + jj;
        for (std::size_t i = 0; i < k; ++i) column[i * panel] = src[i] * scale;
      }
    }
  });
}

// Weight (i, j) = bits of (float(q) * scale_j) + d, d the 24-bit distance beside it;
// where d does not fit (kFar marks it), the weight's bits are kept whole.
namespace {
// As a signed 24-bit number this is -0x800000, one below the smallest distance allowed, so the
// mark cannot be mistaken for a real distance.
constexpr std::uint32_t kFar = 0x800000u;
constexpr std::int32_t kNearest = -0x7FFFFF, kFarthest = 0x7FFFFF;

// The distance is measured from this exact float product, so a rebuild must form the same product,
// rounded the same way, to get the weight's bits back.
std::uint32_t predicted_bits(std::int8_t q, float scale) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(q) * scale);
}
}  // namespace

void PackedWeights::keep_distances(const float* src, std::size_t j, float scale) {
  const std::size_t panel = kernels_of(family_).panel, k = k_, p = j / panel, jj = j % panel;
  const std::size_t quads = (k + 3) / 4;
  const float s = col_scale_[j];
  std::vector<std::uint32_t>& whole = whole_[j];
  // Emptied first, so that packing a column again does not leave its former entries behind.
  whole.clear();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(src[i] * scale);
    const std::int8_t q = i8_[(p * quads + i / 4) * 4 * panel + jj * 4 + i % 4];
    // The subtraction wraps and is then read as signed. Bits 0x3F7FFFFE against a predicted
    // 0x3F800000 give -2, kept as 0xFFFFFE. A small nonzero weight with q = 0 is measured from the
    // bits of zero, and its distance is usually too large to fit.
    const auto d = static_cast<std::int32_t>(bits - predicted_bits(q, s));
    std::uint32_t code = static_cast<std::uint32_t>(d) & 0xFFFFFFu;
    if (d < kNearest || d > kFarthest) {
      code = kFar;
      whole.push_back(static_cast<std::uint32_t>(i));
      whole.push_back(bits);
    }
    // The distances follow the FP32 panel order, one depth per row, and not the order in fours
    // used for q above.
    const std::size_t at = (p * k + i) * panel + jj;
    near_low_[at] = static_cast<std::uint16_t>(code);
    near_high_[at] = static_cast<std::uint8_t>(code >> 16);
  }
  whole.shrink_to_fit();
}

void PackedWeights::rebuild_fp32_panel(std::size_t p, std::vector<float>& out) const {
  const FamilyKernels& f = kernels_of(family_);
  const std::size_t panel = f.panel, k = k_, pairs = (k + 1) / 2;
  if (kind_ == GemmKind::kBf16 && exact_) {
    // Whole pairs are written, so an odd k needs room for one extra row: k = 5 takes 6.
    if (out.size() < 2 * pairs * panel) out.resize(2 * pairs * panel);
    const std::uint16_t* high = bf16_.data() + p * pairs * 2 * panel;
    const std::uint16_t* low = low_.data() + p * pairs * 2 * panel;
    if (f.join_bf16_halves == nullptr) throw std::logic_error("no kernel rebuilds these weights");
    return f.join_bf16_halves(high, low, pairs, out.data());
  }
  if (kind_ != GemmKind::kInt8 || !exact_) throw std::logic_error("no FP32 weights to rebuild");
  if (out.size() < k * panel) out.resize(k * panel);
  const std::size_t quads = (k + 3) / 4;
  const std::int8_t* q = i8_.data() + p * quads * 4 * panel;
  const float* scales = col_scale_.data() + p * panel;
  const std::uint16_t* low = near_low_.data() + p * k * panel;
  const std::uint8_t* high = near_high_.data() + p * k * panel;
  if (f.join_int8 == nullptr) throw std::logic_error("no kernel rebuilds these weights");
  f.join_int8(q, scales, low, high, k, out.data());
  // Must follow the join, which cannot produce a weight marked kFar; the bits kept whole overwrite
  // those places. Entries come in twos, a depth and then the bits. The second bound skips padding
  // columns, which have no list.
  for (std::size_t jj = 0; jj < panel && p * panel + jj < n_; ++jj) {
    const std::vector<std::uint32_t>& whole = whole_[p * panel + jj];
    for (std::size_t e = 0; e < whole.size(); e += 2) out[whole[e] * panel + jj] = std::bit_cast<float>(whole[e + 1]);
  }
}

PackedWeights PackedWeights::repacked(GemmKind kind) const {
  if (!holds_fp32()) throw std::logic_error("no FP32 weights to repack");
  const std::size_t panel = kernels_of(family_).panel, k = k_;
  // A full row-major copy of W, because pack_rows takes its input in that form.
  std::vector<float> rows(n_ * k), buffer;
  for (std::size_t p = 0; p * panel < n_; ++p) {
    const float* fp32 = f32_.data() + p * k * panel;
    if (kind_ != GemmKind::kF32) {
      rebuild_fp32_panel(p, buffer);
      fp32 = buffer.data();
    }
    for (std::size_t jj = 0; jj < panel && p * panel + jj < n_; ++jj) {
      // Undoes the panel layout: place jj of panel p at depth i goes back to row p * panel + jj,
      // element i.
      for (std::size_t i = 0; i < k; ++i) rows[(p * panel + jj) * k + i] = fp32[i * panel + jj];
    }
  }
  PackedWeights out(kind, n_, k, true, family_);
  // The scale is 1 because the stored weights were already multiplied by theirs when first packed.
  out.pack_rows(rows.data(), 0, n_, 1.0f);
  return out;
}

std::size_t PackedWeights::bytes() const {
  std::size_t whole = 0;
  // Counts the entries of the lists, not the vector objects that hold them.
  for (const auto& c : whole_) whole += c.size() * 4;
  return f32_.size() * 4 + (bf16_.size() + low_.size() + near_low_.size()) * 2 + i8_.size() + near_high_.size() +
         whole +
         col_scale_.size() * 4 + col_sum_.size() * 4;
}

bool tile_path_available(GemmKind kind, KernelFamily family) {
  const KernelTable& t = kernel_table(family);
  // Has to be tested before the kernels pointer is followed. kInt8 falls through to false at the
  // end, as its activations are not kept in tiles.
  if (!t.has(kind)) return false;
  const FamilyKernels& f = *t.kernels;
  if (kind == GemmKind::kF32) return f.softmax_tile_f32 != nullptr;
  return kind == GemmKind::kBf16 && f.softmax_tile_bf16 != nullptr && f.pack_keys_bf16 != nullptr;
}

std::size_t tile_bytes(GemmKind kind, std::size_t m, std::size_t k, KernelFamily family) {
  return tile_bytes_of(kernels_of(family), kind, m, k);
}

void pack_tiles(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t k,
                void* tiles, KernelFamily family) {
  pack_tile_columns(kind, a + r0 * lda, lda, r0, r1 - r0, 0, k, k, tiles, family);
}

void pack_tile_columns(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t rows,
                       std::size_t c0, std::size_t cols, std::size_t k, void* tiles, KernelFamily family) {
  tile_rows(kernels_of(family), kind, a, lda, r0, rows, c0, cols, k, tiles);
}

void packed_linear_tiles(const PackedWeights& w, std::size_t m, const void* tiles, float* out, std::size_t ldo,
                         int epilogue, const float* bias, void* next_tiles, const BlockSink* sink, bool fp32) {
  if (fp32 && !w.holds_fp32()) throw std::logic_error("no FP32 weights for an FP32 product");
  if (!tile_path_available(fp32 ? GemmKind::kF32 : w.kind(), w.family())) {
    throw std::logic_error("no tile path for these weights");
  }
  // Without `out`, a next_tiles buffer must take the result. A sink is refused as well, since it
  // is given only row and column numbers and would find nothing stored there.
  if (out == nullptr && (next_tiles == nullptr || sink != nullptr)) throw std::logic_error("a product with no output");
  tile_tasks(w, m, tiles, out, ldo, epilogue, bias, next_tiles, sink, fp32);
}

void pack_keys_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                    std::size_t depth, void* dst, KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  if (kind == GemmKind::kBf16) return f.pack_keys_bf16(a, lda, r0, r1, d0, depth, static_cast<std::uint16_t*>(dst));
  for (std::size_t r = r0; r < r1; ++r) {
    // A row of keys is a column of the packed K^T. With panels of 32, depth 64 and d0 = 32, row 37
    // is place 5 of panel 1, so its first value goes to 2048 + 5 + 32 * 32 = 3077.
    float* column = static_cast<float*>(dst) + r / f.panel * depth * f.panel + r % f.panel;
    for (std::size_t i = 0; i < 32; ++i) column[(d0 + i) * f.panel] = a[(r - r0) * lda + i];
  }
}

void pack_values_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                      std::size_t keys, void* dst, KernelFamily family) {
  const FamilyKernels& f = kernels_of(family);
  if (kind == GemmKind::kBf16) {
    const std::size_t pairs = (keys + 1) / 2;
    std::uint16_t* panel = static_cast<std::uint16_t*>(dst) + d0 / f.panel * pairs * 2 * f.panel;
    // Rows of V are the depth of the product, so they are stored two by two, which is why r0 must
    // be even. If the range ends on an odd count, the last row is paired with null.
    for (std::size_t r = r0; r < r1; r += 2) {
      f.pair_rows_bf16(a + (r - r0) * lda, r + 1 < r1 ? a + (r + 1 - r0) * lda : nullptr,
                       panel + r / 2 * 2 * f.panel);
    }
    return;
  }
  float* panel = static_cast<float*>(dst) + d0 / f.panel * keys * f.panel;
  for (std::size_t r = r0; r < r1; ++r) std::memcpy(panel + r * f.panel, a + (r - r0) * lda, 32 * sizeof(float));
}

void packed_linear(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out,
                   std::size_t ldo, int epilogue, const float* bias, std::vector<std::byte>& scratch, bool fp32) {
  if (fp32 && !w.holds_fp32()) throw std::logic_error("no FP32 weights for an FP32 product");
  const GemmKind kind = fp32 ? GemmKind::kF32 : w.kind();
  // Int8 activations are quantized rows and not tiles, so this kind leaves before any tiling. With
  // `fp32` the kind is already kF32, and exact int8 weights take the tile route below.
  if (kind == GemmKind::kInt8) return int8_tasks(w, m, a, lda, out, ldo, epilogue, bias, scratch);
  const FamilyKernels& f = kernels_of(w.family());
  const std::size_t k = w.k(), tiles = (m + f.tile - 1) / f.tile;
  scratch.resize(std::max(scratch.size(), tile_bytes_of(f, kind, m, k) + 64));
  void* packed_a = scratch.data();
  // Split by whole tiles, so that each range begins at a tile start and no two threads write the
  // same tile.
  parallel_for(tiles, 1, [&](std::size_t t0, std::size_t t1) {
    const std::size_t r0 = t0 * f.tile, r1 = std::min(m, t1 * f.tile);
    tile_rows(f, kind, a + r0 * lda, lda, r0, r1 - r0, 0, k, k, packed_a);
  });
  tile_tasks(w, m, packed_a, out, ldo, epilogue, bias, nullptr, nullptr, fp32);
}

}  // namespace orv::ner
