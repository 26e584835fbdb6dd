// What reading a weight file may cost, and how its caller makes it give up. A hostile
// file is refused before it costs more than a real model of the same config would; a
// load that is told to stop ends at the next tensor.
#pragma once

#include "ner/checkpoint/model_format_error.h"

#include <cstdint>
#include <functional>
#include <limits>

namespace orv::ner {

// Asked between tensors (and between the storages a checkpoint inflates); true ends the
// load with LoadStopped. Called on the loading thread only.
using StopCheck = std::function<bool()>;

// A load given up because its StopCheck said so; nothing of it is kept.
struct LoadStopped : ModelFormatError {
  LoadStopped() : ModelFormatError("load stopped") {}
};

struct LoadLimits {
  // The bytes all storages of a checkpoint may add up to, checked before any is read.
  std::uint64_t max_storage_bytes = std::numeric_limits<std::uint64_t>::max();
  StopCheck stop;

  void check_stop() const {
    if (stop && stop()) throw LoadStopped();
  }
};

}  // namespace orv::ner
