// A detection result as (type, values) pairs in detection order, for comparing in tests.
#pragma once

#include "masking/masking.h"

#include <string>
#include <utility>
#include <vector>

namespace orv::test_support {

using Values = std::vector<std::string>;
using Result = std::vector<std::pair<std::string, Values>>;

inline Result as_result(const DetectionResult& d) {
  Result out;
  for (const auto& e : d.entries()) out.emplace_back(e.type, e.values);
  return out;
}

}  // namespace orv::test_support
