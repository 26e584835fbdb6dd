// What the model loader reads weights through: a set of named tensors laid out in
// memory, whatever the file format (safetensors, a PyTorch checkpoint). A source is
// immutable once built and its views stay valid for the source's life; safe to share
// between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::ner {

enum class Dtype { kBool, kU8, kI8, kF8E5M2, kF8E4M3, kI16, kU16, kF16, kBF16, kI32, kU32, kF32, kI64, kU64, kF64 };

std::size_t dtype_size(Dtype dtype);

// A dense row-major tensor. `data` may be unaligned; the bytes are little-endian.
struct TensorView {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  const std::byte* data;
  std::size_t byte_size;   // element count times dtype_size(dtype)
  std::uint64_t element_count;
};

class TensorSource {
 public:
  virtual ~TensorSource() = default;
  // nullptr when the source has no tensor of that name.
  virtual const TensorView* find(std::string_view name) const = 0;
  virtual std::size_t tensor_count() const = 0;
};

}  // namespace orv::ner
