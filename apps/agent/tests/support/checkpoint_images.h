// PyTorch checkpoints made in memory for the tests and the refusal benchmark: a ZIP
// writer, the pieces of a state dictionary's pickle, and small hostile files that
// declare or expand to far more than their own size. Deflated streams of one repeated
// byte are built from one compressed chunk repeated (deflate output after a full flush
// does not depend on what came before), so gigabytes cost a few milliseconds to make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::testing::checkpoint {

inline void le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  // An entry whose body is given already deflated, with the size and CRC it declares.
  std::optional<std::string> deflated_body = std::nullopt;
  std::uint64_t declared_size = 0;
  std::uint32_t declared_crc = 0;
};

inline std::string deflate_all(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

// A ZIP archive as PyTorch writes it (stored entries unless asked otherwise).
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    std::string body = e.data;
    std::uint64_t size = e.data.size();
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.deflated_body) {
      body = *e.deflated_body;
      size = e.declared_size;
      crc = e.declared_crc;
    } else if (e.deflate) {
      body = deflate_all(e.data);
    }
    const std::uint64_t offset = out.size();
    const int method = e.deflate || e.deflated_body ? 8 : 0;
    le(out, 0x04034b50, 4); le(out, 20, 2); le(out, 0, 2); le(out, method, 2); le(out, 0, 4);
    le(out, crc, 4); le(out, body.size(), 4); le(out, size, 4);
    le(out, e.name.size(), 2); le(out, 0, 2);
    out += e.name + body;
    le(central, 0x02014b50, 4); le(central, 20, 2); le(central, 20, 2); le(central, 0, 2);
    le(central, method, 2); le(central, 0, 4); le(central, crc, 4); le(central, body.size(), 4);
    le(central, size, 4); le(central, e.name.size(), 2); le(central, 0, 2); le(central, 0, 2);
    le(central, 0, 2); le(central, 0, 2); le(central, 0, 4); le(central, offset, 4);
    central += e.name;
  }
  const std::uint64_t cd = out.size();
  out += central;
  le(out, 0x06054b50, 4); le(out, 0, 2); le(out, 0, 2); le(out, entries.size(), 2);
  le(out, entries.size(), 2); le(out, central.size(), 4); le(out, cd, 4); le(out, 0, 2);
  return out;
}

inline std::string text_op(const std::string& s) {
  std::string out = "X";
  le(out, s.size(), 4);
  return out + s;
}
inline std::string int_op(std::uint32_t v) {
  std::string out = "J";
  le(out, v, 4);
  return out;
}
inline std::string tuple_op(const std::vector<std::uint32_t>& items) {
  std::string out = "(";
  for (auto i : items) out += int_op(i);
  return out + "t";
}

struct TensorSpec {
  std::string name = "w";
  std::string storage_class = "FloatStorage";
  std::string key = "0";
  std::uint32_t storage_numel = 6;
  std::uint32_t offset = 0;
  std::vector<std::uint32_t> size = {2, 3};
  std::vector<std::uint32_t> stride = {3, 1};
};

// The pickle torch.save writes for an ordered dictionary of tensors.
inline std::string state_dict_pickle(const std::vector<TensorSpec>& tensors) {
  std::string p = "\x80\x02" "ccollections\nOrderedDict\n)R(";
  for (const TensorSpec& t : tensors) {
    p += text_op(t.name);
    p += "ctorch._utils\n_rebuild_tensor_v2\n(";
    p += "(" + text_op("storage") + "ctorch\n" + t.storage_class + "\n" + text_op(t.key) + text_op("cpu") +
         int_op(t.storage_numel) + "tQ";
    p += int_op(t.offset) + tuple_op(t.size) + tuple_op(t.stride);
    p += "\x89" "ccollections\nOrderedDict\n)RtR";
  }
  return p + "u.";
}

// A raw deflate stream of `head`, then `repeats` MiB of `fill`, then `tail`, with the
// size and CRC of what it inflates to.
struct DeflatedStream {
  std::string body;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

inline DeflatedStream deflate_repeated(const std::string& head, char fill, std::uint64_t repeats,
                                       const std::string& tail) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto put = [&z](const std::string& in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    if (z.avail_in != 0 || z.avail_out == 0) throw std::runtime_error("deflate_repeated: output too small");
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string chunk_in(1u << 20, fill);
  DeflatedStream s;
  s.body = put(head, Z_FULL_FLUSH);
  std::string chunk;
  for (std::uint64_t i = 0; i < repeats; ++i) {
    if (i < 2) {
      const std::string c = put(chunk_in, Z_FULL_FLUSH);
      if (i == 1 && c != chunk) throw std::runtime_error("deflate_repeated: chunks differ");
      chunk = c;
    }
    s.body += chunk;
  }
  s.body += put(tail, Z_FINISH);
  deflateEnd(&z);

  auto crc_of = [](const std::string& d) {
    return crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
  };
  const uLong chunk_crc = crc_of(chunk_in);
  uLong crc = crc_of(head);
  for (std::uint64_t i = 0; i < repeats; ++i) crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(chunk_in.size()));
  crc = crc32_combine(crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
  s.crc = static_cast<std::uint32_t>(crc);
  s.size = head.size() + repeats * chunk_in.size() + tail.size();
  return s;
}

inline ZipEntry deflated_entry(std::string name, const DeflatedStream& s) {
  ZipEntry e;
  e.name = std::move(name);
  e.deflated_body = s.body;
  e.declared_size = s.size;
  e.declared_crc = s.crc;
  return e;
}

// ---- hostile files ---------------------------------------------------------------------

// About 65 KB: a pickle of 61 MiB that memoizes one value 64 million times (just under
// the 64 MiB that an older reader allowed a pickle).
inline std::string memo_flood_checkpoint() {
  return make_zip({deflated_entry("archive/data.pkl", deflate_repeated("\x80\x02N", '\x94', 61, "."))});
}

// About 3 MB: one float storage that declares (and really inflates to) 3 GiB.
inline std::string huge_storage_checkpoint() {
  constexpr std::uint32_t kFloats = 3u << 28;  // 3 GiB of floats
  TensorSpec t;
  t.storage_numel = kFloats;
  t.size = {kFloats};
  t.stride = {1};
  return make_zip({{"archive/data.pkl", state_dict_pickle({t})},
                   {"archive/byteorder", "little"},
                   deflated_entry("archive/data/0", deflate_repeated("", '\0', 3072, ""))});
}

// About 1 MB: a byteorder entry that declares its 6 bytes, "little", and inflates on
// into a gigabyte of zeros.
inline std::string endless_entry_checkpoint() {
  DeflatedStream s = deflate_repeated("little", '\0', 1000, "");
  s.size = 6;
  s.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("little"), 6));
  return make_zip({{"archive/data.pkl", state_dict_pickle({TensorSpec{}})},
                   deflated_entry("archive/byteorder", s),
                   {"archive/data/0", std::string(24, '\0')}});
}

}  // namespace orv::testing::checkpoint
