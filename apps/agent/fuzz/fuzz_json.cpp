// Request bodies and stored settings are read by parse_json and written by to_ascii_json.
// Any text the parser accepts must have an ASCII form that reads back to the same value,
// and writing that value again must give the same text. parse_json also has a fast path
// of its own for flat objects, so for texts without numbers (where the two readers mean
// the same thing) it must agree with the JSON library's own parser, acceptance included.
// The value-by-value reader of large bodies accepts exactly what parse_json accepts, and
// finds the same top value falsy.
#include "fuzz_support.h"
#include "text/json_reader.h"
#include "text/json_text.h"

#include <algorithm>
#include <cmath>
#include <optional>

using orv::Json;

namespace {

struct Walk {
  bool numbers = false;
  int depth = 0;
};

// `depth`: containers enclosing `v`, itself included.
void walk(const Json& v, int depth, Walk& w) {
  w.depth = std::max(w.depth, depth);
  if (v.is_number() || v.is_binary()) w.numbers = true;
  if (v.is_number_float()) FUZZ_CHECK(std::isfinite(v.get<double>()));  // 1e400 is refused
  if (v.is_binary()) {
    // The only binary values the parser makes are over-long integer literals.
    FUZZ_CHECK(orv::is_big_integer(v));
    const auto digits = orv::integer_text(v);
    FUZZ_CHECK(digits && !digits->empty());
    const std::size_t first = (*digits)[0] == '-' ? 1 : 0;
    FUZZ_CHECK(digits->size() > first);
    FUZZ_CHECK(digits->find_first_not_of("0123456789", first) == std::string::npos);
  }
  if (v.is_number_integer()) FUZZ_CHECK(orv::integer_text(v).has_value());
  if (v.is_structured()) {
    for (const auto& item : v) walk(item, depth + (item.is_structured() ? 1 : 0), w);
  }
}

// The library's own reading, or nullopt when it refuses the text.
std::optional<Json> library_parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The value-by-value reader's falsiness of the text's value, or nullopt when it refuses it.
std::optional<bool> reader_falsy(std::string_view text) {
  try {
    orv::JsonReader::Arena arena;
    orv::JsonReader r(text, arena);
    const bool falsy = r.skip();
    r.finish();
    return falsy;
  } catch (const orv::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orv::fuzz::as_text(data, size);
  Json value;
  bool accepted = true;
  try {
    value = orv::parse_json(text);
  } catch (const orv::JsonError&) {
    accepted = false;
  }
  const std::optional<bool> read = reader_falsy(text);
  FUZZ_CHECK(read.has_value() == accepted);
  if (read) FUZZ_CHECK(*read == orv::is_falsy_json(value));
  const std::optional<Json> lib = library_parse(text);
  if (lib) {
    Walk lw;
    walk(*lib, lib->is_structured() ? 1 : 0, lw);
    if (!lw.numbers && lw.depth <= orv::kMaxJsonDepth) {
      FUZZ_CHECK(accepted);
      FUZZ_CHECK(value == *lib);
    }
  } else {
    FUZZ_CHECK(!accepted);
  }
  if (!accepted) return 0;
  Walk w;
  walk(value, value.is_structured() ? 1 : 0, w);
  FUZZ_CHECK(w.depth <= orv::kMaxJsonDepth);

  // Accepted text is valid UTF-8 throughout, so writing cannot fail.
  const std::string ascii = orv::to_ascii_json(value);
  for (const char c : ascii) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);

  const Json again = orv::parse_json(ascii);
  FUZZ_CHECK(orv::to_ascii_json(again) == ascii);
  FUZZ_CHECK(again == value);
  return 0;
}
