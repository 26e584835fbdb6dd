/*
 * Holds an exclusive lock on a file through the system's own call, flushes files to disk, and
 * links one path to another with a copy as fallback. The lock and the flush exist twice, for
 * Windows and for POSIX; the linking is shared. A lock object opens its file on the first attempt
 * and keeps it open between failed attempts, so a caller can poll.
 */
#include "ner/cache_files.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace orv::ner {

namespace fs = std::filesystem;

#if defined(_WIN32)

FileLock::~FileLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (handle_ == nullptr) {
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      throw fs::filesystem_error("lock", path_, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    handle_ = h;
  }
  OVERLAPPED o{};
  // Locks one byte at offset 0, which is enough as long as each contender asks for that same byte.
  held_ = LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o) != 0;
  return held_;
}

bool sync_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok;
}

#else

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw fs::filesystem_error("lock", path_, std::error_code(errno, std::generic_category()));
  }
  // flock belongs to the open file description, so a second object in this process is refused too.
  held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

bool sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

#endif

void link_or_copy(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
  // The link text is relative to the link's own folder: from c/snap/a/f to c/blobs/x it reads
  // ../../blobs/x.
  fs::create_symlink(fs::relative(target, link.parent_path()), link, ec);
  if (!ec) return;
  // No links here (a Windows account without the right, some file systems): a copy.
  fs::copy_file(target, link, fs::copy_options::overwrite_existing);
}

}  // namespace orv::ner
