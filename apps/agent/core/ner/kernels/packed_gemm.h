// Matrix products of the encoder on weights packed once at load time, with kernels
// chosen by the CPU's units at run time from the platform table (kernel_table.h: the
// AVX-512 family, or AVX2+FMA and AVX-VNNI where AVX-512 is missing, else the portable
// family's AVX, SSE4.1 or baseline build, FP32 only):
//   kF32   FP32 FMA (the portable family: a multiply, then an add), the exact path
//   kBf16  weights and activations rounded to bf16, products summed in FP32
//          (AVX512_BF16 dot products)
//   kInt8  weights int8 per output column, activations uint8 per row with a zero
//          point, products summed in int32 and scaled back to FP32 (AVX512_VNNI)
// A packed matrix is a row of panels of the family's width (32 output columns for
// AVX-512, 16 for AVX2 and AVX, 8 for SSE), zero-padded, each panel laid out depth-major
// so that a kernel streams it once per tile of rows; the activations are read
// interleaved by tile.
// Packed weights are immutable once built and shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace orv::ner {

enum class GemmKind { kF32, kBf16, kInt8 };

// Told of each finished block of a product's output (after its epilogue): rows [r0, r1)
// and columns [c0, c0 + cols), where c0 is a multiple of 32 and r0 of 12.
using BlockSink = std::function<void(std::size_t r0, std::size_t r1, std::size_t c0, std::size_t cols)>;

// Sets of kernels by instruction set, narrowest first. kNone: no family (never chosen:
// kGeneric runs on every CPU). kGeneric, kSse41 and kAvx, the portable family's builds,
// run kF32 only; kAvx2 runs kF32 (AVX2+FMA) and kInt8 (AVX-VNNI).
enum class KernelFamily { kNone, kGeneric, kSse41, kAvx, kAvx2, kAvx512 };

// The family this process packs and multiplies with, fixed at first call: the widest
// this CPU runs, unless prefer_kernel_family named another before.
KernelFamily kernel_family();
// Developers' switch (the setting ORV_NER_KERNELS=avx2|avx|sse41|generic; avx512 is the
// default where present): kernel_family() picks the family of that name, to measure or
// test the other paths on a wider CPU. A family the CPU lacks, or "", is ignored, and so
// is a call after kernel_family() has chosen.
void prefer_kernel_family(std::string_view name);
const char* kernel_family_name(KernelFamily family);
// Every family of the platform table, widest first (whether this CPU runs it or not).
std::vector<KernelFamily> kernel_families();

// True when this CPU (and the OS's saved register state) runs the kernels of `kind` in
// `family` (by default the process's family).
bool packed_kernels_available(GemmKind kind, KernelFamily family);
bool packed_kernels_available(GemmKind kind);

// Memory for packed weights: aligned to huge pages where the system offers them, since
// every forward pass streams all of them and 4 KiB pages cost a TLB miss per page.
template <typename T>
struct WeightAllocator {
  using value_type = T;
  WeightAllocator() = default;
  template <typename U>
  WeightAllocator(const WeightAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(platform::allocate_weights(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { platform::free_weights(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WeightAllocator<U>&) const { return true; }
};
template <typename T>
using WeightVector = std::vector<T, WeightAllocator<T>>;

// A linear layer's weight [n, k] in PyTorch layout (out = in · W^T), optionally
// multiplied by `scale`, packed for one kind of kernel. With `exact`, a reduced kind also
// keeps what rebuilds every FP32 weight bit for bit, so that FP32 products (the guard's
// re-runs) run on the same object and give the bits of kF32 weights: kBf16 keeps each
// FP32 weight once, as the high half its products read (rounded to nearest, ties away
// from zero, which the low half tells apart) and the low half beside it; kInt8 keeps
// beside each int8 weight q the 24-bit distance, in units in the last place, from the
// float q times its column's scale to the weight, and the few weights too far from it
// (q 0 and some of q ±1: about 3 % of a BERT layer's) whole, by column.
class PackedWeights {
 public:
  PackedWeights() = default;
  // Room for the whole matrix, zero, to be filled by pack_rows.
  PackedWeights(GemmKind kind, std::size_t n, std::size_t k, bool exact, KernelFamily family = kernel_family());
  PackedWeights(GemmKind kind, const float* w, std::size_t n, std::size_t k, float scale = 1.0f,
                KernelFamily family = kernel_family(), bool exact = false);

  // Rows [n0, n0 + rows) of W (output columns), given as w[rows, k] row-major, times
  // `scale`: a load packs one tensor at a time into its place (Q, K and V side by side).
  // Split over the work pool; each row is to be packed once.
  void pack_rows(const float* w, std::size_t n0, std::size_t rows, float scale = 1.0f);

  GemmKind kind() const { return kind_; }
  KernelFamily family() const { return family_; }
  std::size_t n() const { return n_; }
  std::size_t k() const { return k_; }
  // FP32 products may run on it: kF32, or a reduced kind that keeps FP32 exactly.
  bool holds_fp32() const { return kind_ == GemmKind::kF32 || exact_; }
  std::size_t bytes() const;
  // The panels of its kind (kernel_table.h's layouts), and kInt8's per-column scales and
  // sums of the int8 weights, padded to whole panels. bf16_low_panels: the low halves,
  // in the high halves' layout (exact kBf16 only).
  const float* f32_panels() const { return f32_.data(); }
  const std::uint16_t* bf16_panels() const { return bf16_.data(); }
  const std::uint16_t* bf16_low_panels() const { return low_.data(); }
  // Exact reduced kinds: the FP32 weights of panel p rebuilt bit for bit, as the kF32
  // panel would hold them (k rows of the family's panel width), into `out` (grown).
  void rebuild_fp32_panel(std::size_t p, std::vector<float>& out) const;
  // The same FP32 weights packed for `kind`, exact: as if packed from them at first
  // (holds_fp32() must be true). Needs the weights' FP32 rows beside the two while it runs.
  PackedWeights repacked(GemmKind kind) const;
  const std::int8_t* int8_panels() const { return i8_.data(); }
  const float* column_scales() const { return col_scale_.data(); }
  const std::int32_t* column_sums() const { return col_sum_.data(); }

 private:
  // One row of W (output column j, at place jj of panel p) into each form the kind keeps.
  void pack_row_bf16(const float* src, std::size_t p, std::size_t jj, float scale);
  void pack_row_int8(const float* src, std::size_t j, std::size_t p, std::size_t jj, float scale);
  void keep_distances(const float* w, std::size_t column, float scale);

  GemmKind kind_ = GemmKind::kF32;
  KernelFamily family_ = KernelFamily::kAvx512;
  std::size_t n_ = 0, k_ = 0;
  bool exact_ = false;
  WeightVector<float> f32_;          // kF32 panels
  WeightVector<std::uint16_t> bf16_; // kBf16 panels, depth in pairs
  WeightVector<std::uint16_t> low_;  // exact kBf16: the low halves
  WeightVector<std::uint16_t> near_low_;  // exact kInt8: the 24-bit distances' low 16 bits
  WeightVector<std::uint8_t> near_high_;  // ... and high 8, both in FP32 panel order
  std::vector<std::vector<std::uint32_t>> whole_;  // exact kInt8: per column, (depth, bits) pairs
  WeightVector<std::int8_t> i8_;     // kInt8 panels, depth in fours
  std::vector<float> col_scale_;    // kInt8: per output column
  std::vector<std::int32_t> col_sum_;  // kInt8: sum of each column's int8 weights
};

// What happens to each output element after the product.
enum Epilogue : int { kPlain = 0, kAddBias = 1, kAddBiasGelu = 2 };

// out[m, n] (row stride ldo) = epilogue(a[m, k] (row stride lda) · W^T [+ bias]),
// split over the work pool. `scratch` holds the converted activations of the reduced
// paths; it grows as needed and may be reused between calls of one thread. With `fp32`
// the products are FP32's whatever the weights' kind (w.holds_fp32() must be true): the
// bits of the same weights packed as kF32.
void packed_linear(const PackedWeights& w, std::size_t m, const float* a, std::size_t lda, float* out,
                   std::size_t ldo, int epilogue, const float* bias, std::vector<std::byte>& scratch,
                   bool fp32 = false);

// The FP32 and bf16 paths' activations kept as the family's kernels read them, so that a
// phase that makes them (LayerNorm, attention, the GELU epilogue) stores them once in that
// form and the product after it skips its conversion pass: a[m, k] as tiles of the
// family's rows (12 for AVX-512), interleaved by row (bf16: by pair of depth),
// tile_bytes(kind, m, k) bytes, zero past row m. Only where tile_path_available(kind):
// the family has attention's fused steps for that kind. Every function below that takes
// a family must be given the same one as the weights and buffers it works with.
bool tile_path_available(GemmKind kind, KernelFamily family = kernel_family());
std::size_t tile_bytes(GemmKind kind, std::size_t m, std::size_t k, KernelFamily family = kernel_family());
// Rows [r0, r1) of a (r0 a tile start) into their tiles.
void pack_tiles(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t k,
                void* tiles, KernelFamily family = kernel_family());
// Rows [r0, r0 + rows) (r0 a tile start) of columns [c0, c0 + cols) (c0 even) of a
// matrix of depth k, read from `a` (element (r0, c0) at a[0], row stride lda).
void pack_tile_columns(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t rows,
                       std::size_t c0, std::size_t cols, std::size_t k, void* tiles,
                       KernelFamily family = kernel_family());
// packed_linear on activations in tiles of the weights' kind (FP32 tiles with `fp32`);
// with next_tiles, the output after its epilogue is also written as tiles of depth n (out
// may then be null: only the tiles are wanted); with a sink, each block of out is handed
// on while it is in cache.
void packed_linear_tiles(const PackedWeights& w, std::size_t m, const void* tiles, float* out, std::size_t ldo,
                         int epilogue, const float* bias, void* next_tiles, const BlockSink* sink = nullptr,
                         bool fp32 = false);
// Rows [r0, r1) of 32 columns [d0, d0 + 32) (d0 a multiple of 32) of one head's keys or
// values, `a` at row r0 and column d0, into what pack_f32 (kF32) or pack_bf16 (kBf16)
// makes of the head's K^T (depth `depth`) or V (depth `keys`; r0 even): the products
// store keys and values this way instead of packing them in a pass of their own.
void pack_keys_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                    std::size_t depth, void* dst, KernelFamily family = kernel_family());
void pack_values_rows(GemmKind kind, const float* a, std::size_t lda, std::size_t r0, std::size_t r1, std::size_t d0,
                      std::size_t keys, void* dst, KernelFamily family = kernel_family());

// Single-thread FP32 products for the attention blocks. A matrix B of depth k and n
// columns, element (i, j) = src[i * stride_k + j * stride_n], packs into
// packed_f32_floats(n, k) floats; gemm_f32_serial then makes out[m, n] = a[m, k] · B.
// All three must be given the same family.
std::size_t packed_f32_floats(std::size_t n, std::size_t k, KernelFamily family = kernel_family());
void pack_f32(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n, float* dst,
              KernelFamily family = kernel_family());
void gemm_f32_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
                     float* out, std::size_t ldo, KernelFamily family = kernel_family());

// The same products with B rounded to bf16 and packed into packed_bf16_halves(n, k)
// halves; gemm_bf16_serial rounds a's rows to bf16 as well (into `tiles`, grown as
// needed) and sums in FP32. Where the family runs kBf16.
std::size_t packed_bf16_halves(std::size_t n, std::size_t k, KernelFamily family = kernel_family());
void pack_bf16(const float* src, std::size_t k, std::size_t n, std::size_t stride_k, std::size_t stride_n,
               std::uint16_t* dst, KernelFamily family = kernel_family());
void gemm_bf16_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                      const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles,
                      KernelFamily family = kernel_family());

// out[m, d] = softmax(rows of s[m, n], row stride lds) · B, B packed by pack_bf16 with
// depth n. The softmax is computed as softmax_rows does; it goes to bf16 straight into the
// kernel's tiles, so the scores pass through memory once less. s is overwritten (it
// holds the exponentials afterwards). Where tile_path_available(kBf16).
void softmax_gemm_bf16_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds,
                              const std::uint16_t* b, float* out, std::size_t ldo, std::vector<std::uint32_t>& tiles,
                              KernelFamily family = kernel_family());

// The same for FP32 (B packed by pack_f32), the softmax into the kernel's FP32 tiles.
// Where tile_path_available(kF32).
void softmax_gemm_f32_serial(std::size_t m, std::size_t d, std::size_t n, float* s, std::size_t lds, const float* b,
                             float* out, std::size_t ldo, std::vector<float>& tiles,
                             KernelFamily family = kernel_family());

}  // namespace orv::ner
