// Reader of the weight file "pytorch_model.bin" as PyTorch (1.6 and later) saves a
// state dictionary: a ZIP archive holding "<name>/data.pkl", a pickle of a dictionary
// from tensor names to tensors, and one entry "<name>/data/<key>" per storage.
//
// The pickle is read by a restricted unpickler that never runs anything: it knows the
// opcodes a state dictionary needs and five kinds of global (ordered dictionaries, the
// tensor and parameter rebuild functions, the float, half and bfloat16 storages and the
// integer and bool storages of buffers); any other global, opcode or shape is refused.
// Tensors must be contiguous and lie inside their storage, storages must have exactly
// the size their entries hold, and all storages together within LoadLimits. Stored
// entries are read in place from the mapped file; deflated ones are inflated into memory
// the object owns. The pickle machine's memo, stack and references are capped, so a
// hostile pickle costs a few tens of megabytes at most before it is refused.
//
// Throws ModelFormatError on anything malformed, LegacyCheckpointError for the older
// format that was not a ZIP archive, LoadStopped when the limits' stop says so. Immutable after construction; thread-safe to read.
#pragma once

#include "ner/checkpoint/load_limits.h"
#include "ner/checkpoint/mapped_file.h"
#include "ner/checkpoint/model_format_error.h"
#include "ner/checkpoint/tensor_source.h"
#include "ner/checkpoint/zip_archive.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ner {

struct LegacyCheckpointError : ModelFormatError {
  using ModelFormatError::ModelFormatError;
};

class PytorchCheckpoint final : public TensorSource {
 public:
  explicit PytorchCheckpoint(const std::filesystem::path& path, const LoadLimits& limits = {});

  // Reads an in-memory image; `bytes` must outlive the object (tests, fuzzing).
  static std::unique_ptr<PytorchCheckpoint> from_bytes(const std::byte* bytes, std::size_t size,
                                                       const LoadLimits& limits = {});

  const TensorView* find(std::string_view name) const override;
  std::size_t tensor_count() const override { return tensors_.size(); }

 private:
  PytorchCheckpoint() = default;
  void parse(const std::byte* bytes, std::size_t size, const LoadLimits& limits);

  MappedFile file_;
  std::vector<ZipArchive::Bytes> inflated_;  // storages of deflated entries
  std::map<std::string, TensorView, std::less<>> tensors_;
};

}  // namespace orv::ner
