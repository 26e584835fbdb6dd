// The few file operations of the model cache that differ between systems: an exclusive
// lock on a lock file (shared with other programs that use the same cache), a snapshot
// entry that links to its blob, and flushing a file to the disk.
#pragma once

#include <filesystem>

namespace orv::ner {

// An exclusive advisory lock on `path` (created if missing), released on destruction.
// try_lock() does not wait. Move-only.
class FileLock {
 public:
  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True once the lock is held; false while another process (or object) holds it.
  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  bool try_lock();

 private:
  std::filesystem::path path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

// Makes `link` a relative symbolic link to `target` (replacing what is there), or a copy
// of it where links cannot be made. Throws std::filesystem::filesystem_error.
void link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link);

// Writes the file's data to the disk. Returns false on failure.
bool sync_file(const std::filesystem::path& path);

}  // namespace orv::ner
