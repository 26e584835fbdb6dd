// Pieces of the JSON text readers that json_text.cpp and json_reader.cpp share.
#pragma once

#include <cstddef>

namespace orv::json_internal {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from `p` up to the first quotation mark, reverse solidus or byte below 0x20 (the
// bytes that end a run of a JSON string as written or as read), or up to `end`. Sixteen
// bytes a step: the long texts of the masking routes are runs of thousands of bytes.
std::size_t plain_run(const char* p, const char* end);

// The four hex digits after `p` (which is at the "u" of an escape); `p` ends on the
// last of them.
bool read_hex4(const char*& p, const char* end, char32_t& value);

}  // namespace orv::json_internal
