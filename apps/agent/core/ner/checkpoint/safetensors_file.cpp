/*
 * Turns a safetensors image into a map of named tensor views, or throws. Construction from a path
 * and from bytes in memory both end in parse, which decodes the header length, parses the JSON
 * after it, turns each tensor entry into a checked view and finally checks that the byte ranges
 * tile the data area. Tensor bytes are not copied: the views point into the mapped file or the
 * caller's buffer, which must therefore outlive them.
 */
#include "ner/checkpoint/safetensors_file.h"

#include "text/json_text.h"
#include "ner/checkpoint/model_format_error.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orv::ner {
namespace {

// A header larger than this is refused before it is parsed; real headers are a few
// hundred kilobytes at most.
constexpr std::uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Matches the exact, case-sensitive spelling; on false `out` is left as it was, so the caller must
// test the result first.
bool parse_dtype(std::string_view name, Dtype& out) {
  static const std::pair<std::string_view, Dtype> kNames[] = {
      {"BOOL", Dtype::kBool}, {"U8", Dtype::kU8},     {"I8", Dtype::kI8},
      {"F8_E5M2", Dtype::kF8E5M2}, {"F8_E4M3", Dtype::kF8E4M3}, {"I16", Dtype::kI16},
      {"U16", Dtype::kU16},   {"F16", Dtype::kF16},   {"BF16", Dtype::kBF16},
      {"I32", Dtype::kI32},   {"U32", Dtype::kU32},   {"F32", Dtype::kF32},
      {"I64", Dtype::kI64},   {"U64", Dtype::kU64},   {"F64", Dtype::kF64},
  };
  for (const auto& [text, dtype] : kNames) {
    if (name == text) {
      out = dtype;
      return true;
    }
  }
  return false;
}

// Dividing the maximum by a detects overflow before multiplying, and a zero a skips the division.
// With a = 2^33 and b = 2^31 the quotient is 2^31 - 1, less than b, so the call throws.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    throw ModelFormatError("safetensors: tensor size overflows");
  }
  return a * b;
}

std::uint64_t unsigned_member(const Json& v, const char* what) {
  if (!v.is_number_unsigned()) {
    // A non-negative integer that fits 63 bits parses as unsigned; anything else
    // (negative, fractional, huge, text) is malformed.
    throw ModelFormatError(std::string("safetensors: bad ") + what);
  }
  return v.get<std::uint64_t>();
}

}  // namespace

std::size_t dtype_size(Dtype dtype) {
  switch (dtype) {
    case Dtype::kBool:
    case Dtype::kU8:
    case Dtype::kI8:
    case Dtype::kF8E5M2:
    case Dtype::kF8E4M3:
      return 1;
    case Dtype::kI16:
    case Dtype::kU16:
    case Dtype::kF16:
    case Dtype::kBF16:
      return 2;
    case Dtype::kI32:
    case Dtype::kU32:
    case Dtype::kF32:
      return 4;
    case Dtype::kI64:
    case Dtype::kU64:
    case Dtype::kF64:
      return 8;
  }
  return 0;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : file_(path) {
  parse(file_.data(), file_.size());
}

// The views refer to the caller's bytes, not to anything inside f, so returning f by value leaves
// them valid.
SafetensorsFile SafetensorsFile::from_bytes(const std::byte* bytes, std::size_t size) {
  SafetensorsFile f;
  f.parse(bytes, size);
  return f;
}

const TensorView* SafetensorsFile::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

namespace {

void check_metadata(const Json& entry) {
  if (!entry.is_object()) throw ModelFormatError("safetensors: bad __metadata__");
  for (const auto& [key, value] : entry.items()) {
    if (!value.is_string()) throw ModelFormatError("safetensors: bad __metadata__ value");
  }
}

// The tensor a header entry describes, inside the data area.
TensorView tensor_entry(const std::string& name, const Json& entry, const std::byte* data_start,
                        std::uint64_t data_len) {
  if (!entry.is_object()) throw ModelFormatError("safetensors: bad tensor entry " + name);
  const auto dtype_it = entry.find("dtype");
  const auto shape_it = entry.find("shape");
  const auto offsets_it = entry.find("data_offsets");
  if (dtype_it == entry.end() || shape_it == entry.end() || offsets_it == entry.end()) {
    throw ModelFormatError("safetensors: incomplete tensor entry " + name);
  }
  Dtype dtype{};
  if (!dtype_it->is_string() || !parse_dtype(dtype_it->get_ref<const std::string&>(), dtype)) {
    throw ModelFormatError("safetensors: unknown dtype for " + name);
  }
  if (!shape_it->is_array()) throw ModelFormatError("safetensors: bad shape for " + name);
  std::vector<std::uint64_t> shape;
  // Starting at 1 gives an empty shape, a scalar, one element; a zero dimension makes the count 0
  // and so demands an empty byte range.
  std::uint64_t count = 1;
  for (const auto& dim : *shape_it) {
    shape.push_back(unsigned_member(dim, "shape"));
    count = checked_mul(count, shape.back());
  }
  if (!offsets_it->is_array() || offsets_it->size() != 2) {
    throw ModelFormatError("safetensors: bad data_offsets for " + name);
  }
  const std::uint64_t begin = unsigned_member((*offsets_it)[0], "data_offsets");
  const std::uint64_t end = unsigned_member((*offsets_it)[1], "data_offsets");
  const std::uint64_t nbytes = checked_mul(count, dtype_size(dtype));
  // begin > end is tested first so that end - begin cannot wrap. An F32 tensor of shape [2, 3] has
  // 6 elements and 24 bytes, so offsets [8, 32] pass when the data area holds at least 32 bytes,
  // while [8, 30] are refused.
  if (begin > end || end > data_len || end - begin != nbytes) {
    throw ModelFormatError("safetensors: data range of " + name + " does not fit");
  }
  return TensorView{dtype, std::move(shape), data_start + begin, static_cast<std::size_t>(nbytes), count};
}

struct Range {
  std::uint64_t begin, end;
};

// The ranges must cover the data area exactly, without gaps or overlaps.
void check_coverage(std::vector<Range>& ranges, std::uint64_t data_len) {
  // The tie on begin matters for empty tensors: [0, 0) has to come before [0, 8), taking expected
  // from 0 to 0 and then to 8. The other way round, the empty range would meet expected at 8 and
  // be refused.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t expected = 0;
  for (const Range& r : ranges) {
    if (r.begin != expected) throw ModelFormatError("safetensors: data ranges overlap or leave gaps");
    expected = r.end;
  }
  if (expected != data_len) throw ModelFormatError("safetensors: data area size mismatch");
}

}  // namespace

void SafetensorsFile::parse(const std::byte* bytes, std::size_t size) {
  if (size < 8) throw ModelFormatError("safetensors: file too short");
  std::uint64_t header_len = 0;
  // Byte 7 is the most significant, so the loop runs from it down to byte 0: 10 01 followed by six
  // zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<std::uint8_t>(bytes[i]);
  // size - 8 cannot wrap after the check above, and comparing with it avoids the sum header_len +
  // 8.
  if (header_len > kMaxHeaderBytes || header_len > size - 8) {
    throw ModelFormatError("safetensors: header length out of range");
  }
  const std::string_view header_text(reinterpret_cast<const char*>(bytes + 8),
                                     static_cast<std::size_t>(header_len));
  Json header;
  try {
    header = parse_json(header_text);
  } catch (const std::exception&) {
    throw ModelFormatError("safetensors: header is not valid JSON");
  }
  if (!header.is_object()) throw ModelFormatError("safetensors: header is not an object");

  const std::byte* data_start = bytes + 8 + header_len;
  const std::uint64_t data_len = size - 8 - header_len;

  std::vector<Range> ranges;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      check_metadata(entry);
      continue;
    }
    TensorView view = tensor_entry(name, entry, data_start, data_len);
    const auto begin = static_cast<std::uint64_t>(view.data - data_start);
    ranges.push_back({begin, begin + view.byte_size});
    if (!tensors_.emplace(name, std::move(view)).second) {
      throw ModelFormatError("safetensors: duplicate tensor " + name);
    }
  }
  // Runs once all ranges are known. Without tensors the expected end stays 0, so any bytes after
  // the header are refused.
  check_coverage(ranges, data_len);
}

}  // namespace orv::ner
