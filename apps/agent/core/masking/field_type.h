// The entity types that callers may give their fields. A caller's type becomes part of a
// token that goes to the cloud, so it must read as a token's type and carry nothing the
// detectors would have masked.
#pragma once

#include "masking/detectors.h"

#include <cstddef>
#include <string_view>

namespace orv {

inline constexpr std::size_t kMinFieldTypeLength = 2;
inline constexpr std::size_t kMaxFieldTypeLength = 32;

// True for 2 to 32 characters of capital letters (A-Z and Ç Ğ İ Ö Ş Ü), digits 0-9 and
// underscores, beginning with a letter, in which the rows of `detectors` (without the
// recognizer) find nothing: neither in the type as written, nor with its underscores read
// as blanks, nor with its runs of digits apart from the letters around them. Every type
// detection makes passes. Thread-safe.
bool is_field_type(std::string_view type, const DetectorSet& detectors = {});

}  // namespace orv
