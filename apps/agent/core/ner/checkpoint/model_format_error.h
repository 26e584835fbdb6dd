// The one failure type of the recognizer's loaders: a model folder that is missing a
// file or holds something malformed. The message names the problem for tests and
// debugging; load_ner_component turns every failure into "no component".
#pragma once

#include <stdexcept>

namespace orv::ner {

struct ModelFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace orv::ner
