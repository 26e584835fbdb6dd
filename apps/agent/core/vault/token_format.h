// The form of a token, "[<TYPE>_<N>]": making one, reading its number back, and finding
// tokens in a text the way the masking engine restores them.
//
// The vault makes tokens of an entity type and decimal digits; the scan accepts what a
// text can carry back, the pattern \[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\] with \d any Unicode
// decimal digit (Nd). Texts are UTF-8; offsets are bytes. All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::token_format {

// "[" + type + "_" + number + "]".
std::string compose(std::string_view type, std::string_view number);

// "[" + type + "_": every token of the type begins with it, and sorts below the same
// text with its "_" turned into "`" (the next byte).
std::string type_prefix(std::string_view type);

// The number of a token "[<type>_<digits>]" (ASCII digits) as digits without leading
// zeros, or nullopt when the token is not of that form for `type`.
std::optional<std::string_view> number_of(std::string_view token, std::string_view type);

// Whether the number `a` is above `b`, both digits without leading zeros.
bool number_above(std::string_view a, std::string_view b);

// One more than a number held as decimal digits, however many.
std::string next_number(std::string digits);

// Where a token stands in a text: [begin, end) in bytes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The leftmost match of the token pattern whose "[" is at or after byte `from`. Matches
// never overlap when each next search starts at the previous end.
std::optional<Span> find_next(std::string_view text, std::size_t from);

}  // namespace orv::token_format
