/*
 * Indexes a ZIP image held in memory and copies out single entries on request. The constructor
 * finds the end record, walks the central directory it points to, follows each entry to its local
 * header to learn where the data starts, and finally checks that no two entries overlap. Reading
 * relies on those checks: it uses an entry's offset and sizes without testing them against the
 * image again, so it must be given entries from the same archive. Failures throw through one
 * helper that prefixes the message.
 */
#include "ner/checkpoint/zip_archive.h"

#include "ner/checkpoint/model_format_error.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace orv::ner {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// The fixed parts of the records; names, extra fields and comments add to these lengths.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// Deflate cannot expand data more than about 1032 times: a larger claim is a lie.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

[[noreturn]] void fail(const char* what) { throw ModelFormatError(std::string("zip: ") + what); }

// Little-endian fields at a position known to lie inside the checked range.
std::uint64_t le(const std::byte* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

// [offset, offset + length) lies inside [0, limit).
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  // Subtracting from limit, once offset is known not to exceed it, avoids offset + length, which
  // could wrap for 64-bit values taken from the file.
  return offset <= limit && length <= limit - offset;
}

struct EndRecord {
  std::uint64_t entries, cd_size, cd_offset;
  std::uint64_t end_offset;  // where the central directory must end
};

EndRecord find_end(const std::byte* b, std::size_t size) {
  if (size < kEndSize) fail("file too short");
  // The end record sits at the end, after a comment of at most 65535 bytes.
  const std::size_t lowest = size - kEndSize > 65535 ? size - kEndSize - 65535 : 0;
  // pos starts one too high because the condition decrements it before the body runs. The search
  // thus goes backwards from size - 22 down to lowest itself, and ends correctly even when lowest
  // is 0.
  for (std::size_t pos = size - kEndSize + 1; pos-- > lowest;) {
    // The comment length must lead exactly to the end of the image, which rules out most chance
    // occurrences of the signature inside a comment.
    if (le(b + pos, 4) != kEndSig || pos + kEndSize + le(b + pos + 20, 2) != size) continue;
    if (le(b + pos + 4, 2) != 0 || le(b + pos + 6, 2) != 0) fail("multi-disk archives are not read");
    EndRecord r{le(b + pos + 10, 2), le(b + pos + 12, 4), le(b + pos + 16, 4), pos};
    const bool zip64 = r.entries == 0xFFFF || r.cd_size == 0xFFFFFFFF || r.cd_offset == 0xFFFFFFFF;
    // The 20-byte locator sits directly before the end record and holds the ZIP64 record's offset
    // in its bytes 8 to 15, hence pos - 12. When it is present the ZIP64 values replace the short
    // ones, even if none of those is all ones.
    if (pos >= 20 && le(b + pos - 20, 4) == kEnd64LocatorSig) {
      const std::uint64_t rec = le(b + pos - 12, 8);
      if (!fits(rec, 56, pos - 20) || le(b + rec, 4) != kEnd64Sig) fail("bad ZIP64 end record");
      r.entries = le(b + rec + 32, 8);
      r.cd_size = le(b + rec + 40, 8);
      r.cd_offset = le(b + rec + 48, 8);
      // The central directory now has to end at the ZIP64 record, which lies between it and the
      // ordinary end record.
      r.end_offset = rec;
    } else if (zip64) {
      fail("ZIP64 end record missing");
    }
    return r;
  }
  fail("no end of central directory");
}

// ZIP64 extra field: the fields that are all ones, in this order.
void read_zip64_extra(const std::byte* extra, std::uint64_t extra_len, ZipArchive::Entry& e, std::uint64_t& local) {
  for (std::uint64_t x = 0; x + 4 <= extra_len;) {
    const std::byte* f = extra + x;
    const std::uint64_t id = le(f, 2), len = le(f + 2, 2);
    if (x + 4 + len > extra_len) fail("extra field overruns");
    if (id == 0x0001) {
      std::uint64_t at = 4;
      auto take = [&](std::uint64_t& field) {
        // at counts from the start of the field, including its 4-byte header. With len = 16, two
        // values are read at 4 and 12; a third would need 20 + 8 <= 20 and fails.
        if (at + 8 > 4 + len) fail("short ZIP64 field");
        field = le(f + at, 8);
        at += 8;
      };
      if (e.size == 0xFFFFFFFF) take(e.size);
      if (e.compressed_size == 0xFFFFFFFF) take(e.compressed_size);
      if (local == 0xFFFFFFFF) take(local);
    }
    x += 4 + len;
  }
}

// The local header repeats the name; the data follows it and its own extra field.
std::uint64_t data_after_local_header(const std::byte* bytes, std::uint64_t local, const std::string& name,
                                      std::uint64_t cd_offset) {
  if (!fits(local, kLocalSize, cd_offset) || le(bytes + local, 4) != kLocalHeaderSig) fail("bad local header");
  // The local extra field may differ in length from the central one, so the data offset has to
  // come from the local lengths.
  const std::uint64_t local_name = le(bytes + local + 26, 2), local_extra = le(bytes + local + 28, 2);
  if (local_name != name.size() || !fits(local + kLocalSize, local_name + local_extra, cd_offset) ||
      std::memcmp(bytes + local + kLocalSize, name.data(), name.size()) != 0) {
    fail("local header does not match");
  }
  return local + kLocalSize + local_name + local_extra;
}

// Where an entry lies, from its local header to the end of its data.
struct Span {
  std::uint64_t begin, end;
};

// After sorting, comparing neighbours is enough to find any overlap. Two entries sharing one local
// header are caught too, since each span covers at least the 30 header bytes.
void check_apart(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) fail("entries overlap");
  }
}

}  // namespace

ZipArchive::ZipArchive(const std::byte* bytes, std::size_t size) : bytes_(bytes), size_(size) {
  const EndRecord end = find_end(bytes, size);
  if (!fits(end.cd_offset, end.cd_size, end.end_offset) || end.cd_offset + end.cd_size != end.end_offset) {
    fail("central directory out of place");
  }
  // Each entry takes at least 46 bytes, so a 100-byte directory can hold at most 2. This refuses
  // an absurd count before the loop starts.
  if (end.entries > end.cd_size / kCentralSize) fail("entry count does not fit");

  std::vector<Span> spans;
  std::uint64_t pos = end.cd_offset;
  const std::uint64_t cd_end = end.end_offset;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    if (!fits(pos, kCentralSize, cd_end) || le(bytes + pos, 4) != kCentralSig) fail("bad central entry");
    const std::byte* c = bytes + pos;
    const std::uint64_t flags = le(c + 8, 2), method = le(c + 10, 2);
    const std::uint64_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
    Entry e{};
    e.crc32 = static_cast<std::uint32_t>(le(c + 16, 4));
    e.compressed_size = le(c + 20, 4);
    e.size = le(c + 24, 4);
    std::uint64_t local = le(c + 42, 4);
    if (le(c + 34, 2) != 0) fail("multi-disk archives are not read");
    if (!fits(pos + kCentralSize, name_len + extra_len + comment_len, cd_end)) fail("central entry overruns");
    std::string name(reinterpret_cast<const char*>(c + kCentralSize), name_len);

    // Has to run before the sizes and the local offset are used, since it replaces those that are
    // all ones with their 64-bit values.
    read_zip64_extra(c + kCentralSize + name_len, extra_len, e, local);
    pos += kCentralSize + name_len + extra_len + comment_len;

    if (flags & 0x1) fail("encrypted entry");
    if (method == 0) {
      e.stored = true;
      if (e.compressed_size != e.size) fail("stored entry with two sizes");
    } else if (method != 8) {
      fail("unsupported compression method");
    }
    e.data_offset = data_after_local_header(bytes, local, name, end.cd_offset);
    if (!fits(e.data_offset, e.compressed_size, end.cd_offset)) fail("entry data out of range");
    // The range check above has already limited compressed_size to the image before it is
    // multiplied. For 10 compressed bytes the largest accepted size is 10 * 1032 + 1024 = 11344.
    if (!e.stored && e.size > e.compressed_size * kMaxDeflateRatio + 1024) fail("implausible inflated size");
    spans.push_back({local, e.data_offset + e.compressed_size});
    if (!entries_.emplace(std::move(name), e).second) fail("duplicate entry name");
  }
  // Bytes left over after the last counted entry are refused, so the count and the directory size
  // must agree.
  if (pos != cd_end) fail("central directory size mismatch");
  check_apart(spans);
}

const ZipArchive::Entry* ZipArchive::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

ZipArchive::Bytes ZipArchive::read(const Entry& e, std::uint64_t max_size) const {
  // Comes before the allocation, so a declared size above the caller's bound costs no memory.
  if (e.size > max_size) fail("entry too large");
  Bytes out{std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(e.size)),
            static_cast<std::size_t>(e.size)};
  if (e.stored) {
    if (e.size != 0) std::memcpy(out.bytes.get(), bytes_ + e.data_offset, out.size);
  } else {
    z_stream z{};
    // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) fail("inflate unavailable");
    std::uint64_t in_left = e.compressed_size, out_left = e.size;
    const Bytef* in = reinterpret_cast<const Bytef*>(bytes_ + e.data_offset);
    Bytef* dst = reinterpret_cast<Bytef*>(out.bytes.get());
    // One spare byte beyond the declared size shows a stream that is longer; the first
    // byte written there ends the read, however much input is left.
    Bytef spare;
    bool spare_given = false;
    int rc = Z_OK;
    // zlib counts its buffers in uInt, so larger inputs and outputs are handed over in pieces.
    constexpr std::uint64_t kChunk = std::numeric_limits<uInt>::max();
    while (rc == Z_OK) {
      if (z.avail_in == 0 && in_left > 0) {
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(std::min(in_left, kChunk));
        in += z.avail_in;
        in_left -= z.avail_in;
      }
      if (z.avail_out == 0) {
        // An empty entry gets the spare byte at once, which gives inflate room to reach the end of
        // the stream.
        if (out_left == 0) {
          if (spare_given) break;
          spare_given = true;
          z.next_out = &spare;
          z.avail_out = 1;
        } else {
          z.next_out = dst;
          z.avail_out = static_cast<uInt>(std::min(out_left, kChunk));
          dst += z.avail_out;
          out_left -= z.avail_out;
        }
      }
      const uInt before_in = z.avail_in, before_out = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      // A call that consumes and produces nothing would repeat forever on truncated input, so it
      // is turned into an error that ends the loop.
      if (rc == Z_OK && z.avail_in == before_in && z.avail_out == before_out) rc = Z_BUF_ERROR;
    }
    // total_out also counts the spare byte: a stream of 6 bytes declared as 5 ends with 6 and is
    // refused.
    const bool whole = rc == Z_STREAM_END && out_left == 0 && z.total_out == e.size;
    // Frees zlib's state before fail can throw.
    inflateEnd(&z);
    if (!whole) fail("deflated data is corrupt or of the wrong size");
  }
  // Covers stored and inflated content alike, in uInt-sized pieces; for empty content the loop is
  // skipped and the recorded CRC must be 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = reinterpret_cast<const Bytef*>(out.data());
  for (std::size_t left = out.size; left > 0;) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  if (static_cast<std::uint32_t>(crc) != e.crc32) fail("CRC mismatch");
  return out;
}

}  // namespace orv::ner
