// The recognizer's weight file reader on arbitrary bytes. A file it accepts must be safe
// to read through its views without further checks: every tensor lies inside the data
// area, its size matches dtype and shape, and the bytes can all be read (AddressSanitizer
// sees the input buffer's exact end).
#include "fuzz_support.h"
#include "text/json_text.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/safetensors_file.h"

#include <optional>

using orv::ner::SafetensorsFile;

// Keeps the reads of the tensor bytes from being optimised away.
volatile unsigned g_sink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  std::optional<SafetensorsFile> file;
  try {
    file.emplace(SafetensorsFile::from_bytes(bytes, size));
  } catch (const orv::ner::ModelFormatError&) {
    return 0;
  }

  // Accepted: the header is there and is a JSON object naming the tensors.
  FUZZ_CHECK(size >= 8);
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | data[i];
  const orv::Json header =
      orv::parse_json(std::string_view(reinterpret_cast<const char*>(data + 8), header_len));
  const std::byte* data_start = bytes + 8 + header_len;
  const std::byte* end = bytes + size;

  std::size_t named = 0;
  unsigned sum = 0;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    ++named;
    const orv::ner::TensorView* t = file->find(name);
    FUZZ_CHECK(t != nullptr);
    std::uint64_t count = 1;
    for (const std::uint64_t d : t->shape) count *= d;
    FUZZ_CHECK(count == t->element_count);
    FUZZ_CHECK(t->byte_size == t->element_count * orv::ner::dtype_size(t->dtype));
    FUZZ_CHECK(t->data >= data_start && t->data <= end &&
               t->byte_size <= static_cast<std::size_t>(end - t->data));
    for (std::size_t i = 0; i < t->byte_size; ++i) sum += static_cast<unsigned>(t->data[i]);
  }
  FUZZ_CHECK(named == file->tensor_count());
  if (header.contains("__metadata__")) FUZZ_CHECK(file->find("__metadata__") == nullptr);
  g_sink = sum;
  return 0;
}
