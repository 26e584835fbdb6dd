// Reader of the safetensors weight format: an 8-byte little-endian header length, a
// JSON header naming each tensor's dtype, shape and byte range, then the raw data.
// open() validates the whole header before anything is read: known dtypes only, sizes
// that match the shapes without overflow, ranges that lie inside the file and tile the
// data area exactly. A file that passes can be read through TensorView without any
// further bounds checks. Immutable after open(); safe to share between threads.
#pragma once

#include "ner/checkpoint/mapped_file.h"
#include "ner/checkpoint/tensor_source.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ner {

class SafetensorsFile final : public TensorSource {
 public:
  // Throws ModelFormatError on any malformed or truncated file.
  explicit SafetensorsFile(const std::filesystem::path& path);

  // Validates an in-memory image; `bytes` must outlive the object (used by tests).
  static SafetensorsFile from_bytes(const std::byte* bytes, std::size_t size);

  // nullptr when the file has no tensor of that name.
  const TensorView* find(std::string_view name) const override;
  std::size_t tensor_count() const override { return tensors_.size(); }

 private:
  SafetensorsFile() = default;
  void parse(const std::byte* bytes, std::size_t size);

  MappedFile file_;
  std::map<std::string, TensorView, std::less<>> tensors_;
};

}  // namespace orv::ner
