// Reader of the ZIP container that PyTorch writes its checkpoints in: the central
// directory (ZIP64 included) is read and checked once, up front. Every entry's local
// header and data lie inside the file, before the central directory, and no two
// entries share a byte; names are unique. Entries are stored (read in place) or
// deflated (inflated into owned memory on request, size and CRC checked; inflating
// stops at the first byte beyond the declared size); encrypted entries and other
// methods are refused. Immutable after construction; the bytes must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ner {

class ZipArchive {
 public:
  struct Entry {
    std::uint64_t data_offset;  // first byte of the (possibly compressed) data
    std::uint64_t compressed_size;
    std::uint64_t size;         // uncompressed
    std::uint32_t crc32;
    bool stored;                // method 0: the data is the content
  };

  // Throws ModelFormatError on anything malformed.
  ZipArchive(const std::byte* bytes, std::size_t size);

  const Entry* find(std::string_view name) const;
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

  // The content of a stored entry, in place.
  const std::byte* stored_data(const Entry& e) const { return bytes_ + e.data_offset; }
  // Owned bytes, not cleared first: the pages of a declared size that the data never
  // fills are never touched.
  struct Bytes {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
    const std::byte* data() const { return bytes.get(); }
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.get()), size}; }
  };

  // The content of any entry as a copy, inflated when deflated; `max_size` bounds it.
  // Checks the CRC. Throws ModelFormatError.
  Bytes read(const Entry& e, std::uint64_t max_size) const;

 private:
  const std::byte* bytes_;
  std::size_t size_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orv::ner
