/*
 * Ties each weight file name to the function that opens it, in one constant table whose order is
 * the order of preference; lookups hand out pointers into that table, which stay valid for the
 * whole program.
 */
#include "ner/checkpoint/weight_formats.h"

#include "ner/checkpoint/pytorch_checkpoint.h"
#include "ner/checkpoint/safetensors_file.h"

#include <system_error>

namespace orv::ner {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<TensorSource> open_safetensors(const fs::path& file, const LoadLimits&) {
  return std::make_unique<SafetensorsFile>(file);
}

std::unique_ptr<TensorSource> open_pytorch(const fs::path& file, const LoadLimits& limits) {
  return std::make_unique<PytorchCheckpoint>(file, limits);
}

// safetensors first: it is mapped in place and holds no code of any kind.
constexpr WeightFormat kWeightFormats[] = {
    {"model.safetensors", open_safetensors, true},
    {"pytorch_model.bin", open_pytorch, true},
};

}  // namespace

std::span<const WeightFormat> weight_formats() { return kWeightFormats; }

const WeightFormat* weights_in(const fs::path& dir) {
  for (const WeightFormat& f : kWeightFormats) {
    // With ec, a failed file check yields false instead of throwing, and the search moves on to
    // the next format.
    std::error_code ec;
    if (fs::is_regular_file(dir / f.file_name, ec)) return &f;
  }
  return nullptr;
}

}  // namespace orv::ner
