// Pieces of the masking engine that tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::masking_internal {

// One left-to-right pass over `text`: at each position the longest of `values` that starts
// there is replaced by the token of the same index, and the scan goes on after it; where
// none starts, the character is copied. Matching is exact and byte-wise; values that are
// empty or not valid UTF-8 never match. `tokens` has one entry per value.
std::string replace_values(std::string_view text, const std::vector<std::string_view>& values,
                           const std::vector<std::string>& tokens);

}  // namespace orv::masking_internal
