/*
 * Takes a path and presents the file's bytes as one read-only block that the object owns until it
 * is destroyed or assigned over. The constructor fills the pointer, the size and the flag saying
 * how the bytes were obtained, and release() reads that state to give them back. Moving empties
 * the source, so each block has one owner.
 */
#include "ner/mapped_file.h"

#include "ner/model_format_error.h"

#include <fstream>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::ner {

MappedFile::MappedFile(const std::filesystem::path& path) {
#if !defined(_WIN32)
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ModelFormatError("cannot open " + path.filename().string());
  struct stat st {};
  // open() also succeeds on a directory, so the type is checked before st_size is used as a
  // length.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ModelFormatError("not a regular file: " + path.filename().string());
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file must leave here as a valid empty object.
  if (size_ == 0) {
    ::close(fd);
    return;  // nothing to map; data() stays null with size() 0
  }
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps its own reference
  if (p == MAP_FAILED) {
    // A constructor that throws never reaches the destructor, so nothing may be left held at this
    // point.
    size_ = 0;
    throw ModelFormatError("cannot map " + path.filename().string());
  }
  data_ = static_cast<const std::byte*>(p);
  mapped_ = true;
#else
  // Windows builds read the file once; the weights are then private memory.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw ModelFormatError("cannot open " + path.filename().string());
  // Opening with ios::ate puts the position at the end, so tellg() gives the file's size.
  const auto end = in.tellg();
  if (end < 0) throw ModelFormatError("cannot read " + path.filename().string());
  size_ = static_cast<std::size_t>(end);
  // An empty file still gets a one-byte buffer, so here data() is non-null while size() is 0.
  auto* buf = new std::byte[size_ == 0 ? 1 : size_];
  in.seekg(0);
  if (size_ != 0 && !in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(size_))) {
    delete[] buf;
    throw ModelFormatError("cannot read " + path.filename().string());
  }
  data_ = buf;
#endif
}

MappedFile::~MappedFile() { release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old block must go before its pointer is overwritten, and the self-assignment test above
    // keeps this from freeing the bytes about to be taken.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void MappedFile::release() noexcept {
  if (data_ == nullptr) return;
#if !defined(_WIN32)
  if (mapped_) ::munmap(const_cast<std::byte*>(data_), size_);
#else
  delete[] data_;
#endif
  // Clearing the fields makes a second call return at the null test.
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace orv::ner
