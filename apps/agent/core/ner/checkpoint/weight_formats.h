// The weight files a model folder may hold, the one list of them: the loader reads the
// first one a folder has, the cache counts a folder complete with any, the hub fetch takes
// the first one the repository has of those it fetches, and the tests' fake hub serves
// every one of them. A format added here is therefore read, counted and fetched alike.
#pragma once

#include "ner/checkpoint/load_limits.h"
#include "ner/checkpoint/tensor_source.h"

#include <filesystem>
#include <memory>
#include <span>

namespace orv::ner {

struct WeightFormat {
  const char* file_name;  // in a model folder and in a hub repository
  // Reads the file; throws ModelFormatError (LoadStopped when `limits` says stop).
  std::unique_ptr<TensorSource> (*open)(const std::filesystem::path& file, const LoadLimits& limits);
  bool fetched;  // taken from the hub when the repository has it
};

// Every format, the preferred first.
std::span<const WeightFormat> weight_formats();

// The first format whose file `dir` holds as a regular file (links followed); nullptr
// when it holds none.
const WeightFormat* weights_in(const std::filesystem::path& dir);

}  // namespace orv::ner
