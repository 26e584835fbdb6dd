// A whole model file mapped read-only into memory. Move-only; the bytes stay valid and
// unchanged for the object's life. Thread-safe to read from several threads.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <filesystem>

namespace orv::ner {

class MappedFile {
 public:
  MappedFile() = default;  // no file: data() null, size() 0
  // Throws ModelFormatError when the file cannot be opened or mapped, or is no regular file.
  explicit MappedFile(const std::filesystem::path& path);

  const std::byte* data() const { return mapping_.data(); }
  std::size_t size() const { return mapping_.size(); }

 private:
  platform::ReadOnlyMapping mapping_;
};

}  // namespace orv::ner
