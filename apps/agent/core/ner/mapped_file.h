// A whole file mapped read-only into memory (POSIX mmap; a plain read on Windows).
// Move-only; the bytes stay valid and unchanged for the object's life. Thread-safe to
// read from several threads.
#pragma once

#include <cstddef>
#include <filesystem>

namespace orv::ner {

class MappedFile {
 public:
  MappedFile() = default;  // no file: data() null, size() 0
  // Throws ModelFormatError when the file cannot be opened, read or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // true: munmap on release; false: data_ came from new[]
};

}  // namespace orv::ner
