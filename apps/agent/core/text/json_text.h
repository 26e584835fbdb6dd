// JSON text in the agent's own forms.
//  - to_ascii_json: the one-line form of stored settings and backups: ", " and ": "
//    separators, members in insertion order, every character outside printable ASCII
//    escaped (lower-case \u, surrogate pairs above U+FFFF), "/" not escaped.
//  - parse_json: strict parser for request bodies and stored text. Integers beyond
//    64 bits keep their exact digits (see is_big_integer); nesting is limited.
// Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

using Json = nlohmann::ordered_json;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr int kMaxJsonDepth = 512;

// Throws JsonError when a string holds invalid UTF-8.
std::string to_ascii_json(const Json& value);

// Throws JsonError on malformed text (trailing data, invalid UTF-8, lone surrogate
// escapes, nesting deeper than kMaxJsonDepth).
Json parse_json(std::string_view text);

// Appends the member `key` to the object `object` without looking for it first, which
// ordered_json's operator[] does by a linear search: for building large answers whose
// keys are known to be distinct (those of a parsed object).
void append_new_member(Json& object, std::string key, Json value);

// The bytes append_json_string writes for `s` (valid UTF-8), quotation marks included.
std::size_t json_string_length(std::string_view s);

// Appends `s` as a JSON string exactly as Json::dump() writes it: quotation mark,
// reverse solidus and the characters below U+0020 escaped (\b \f \n \r \t, the others
// as \u00xx), everything else as it is. For answers built without a DOM. Throws
// JsonError when `s` is not valid UTF-8.
void append_json_string(std::string& out, std::string_view s);
// append_json_string without the quotation marks, for a string written in pieces: the
// pieces of a valid UTF-8 text that are each valid UTF-8 give the text's own bytes.
void append_json_chars(std::string& out, std::string_view s);

// An integer literal too large for 64 bits is held as a binary value with this subtype,
// its decimal digits (with a leading "-" when negative) as the bytes.
inline constexpr std::uint8_t kBigIntegerSubtype = 0x49;
bool is_big_integer(const Json& value);

// Falsy, which the request and backup rules call empty: null, false, zero, "", [] and
// {} (the library's own empty() is false for texts). A big integer is never falsy.
bool is_falsy_json(const Json& value);

// Exact decimal text of a JSON integer (64-bit or big); nullopt for any other value.
std::optional<std::string> integer_text(const Json& value);

}  // namespace orv
