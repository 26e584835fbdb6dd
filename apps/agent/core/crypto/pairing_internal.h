// Inside the pairing primitives, for their tests. Two devices must use the same values;
// changing any of them orphans every pairing made before.
#pragma once

#include <string_view>

namespace orv {

inline constexpr std::string_view kPairSalt{"orv-pair-salt-v1", 16};   // HKDF salt
inline constexpr std::string_view kPairInfo{"orvanta-pair-v1.0", 17};  // HKDF info
inline constexpr std::string_view kVerifyLabel{"vc", 2};  // hashed before the shared key

}  // namespace orv
