#include "json_text.h"

#include "unicode_text.h"

namespace orv {
namespace {

void append_hex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_code_point(s, pos);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      default: break;
    }
    if (c == kInvalidCodePoint) throw JsonError("invalid UTF-8 in JSON string");
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c <= 0xFFFF) {
      append_hex4(out, c);
    } else {
      const char32_t v = c - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); return;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out.append(v.dump()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        const auto& b = v.get_binary();
        out.append(b.begin(), b.end());
        return;
      }
      throw JsonError("binary value has no JSON text");
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        write_string(out, key);
        out.append(": ");
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::discarded: break;
  }
  throw JsonError("value has no JSON text");
}

// DOM builder that keeps over-long integer literals exactly and bounds nesting, so a
// hostile body can neither lose digits nor exhaust the stack of later recursive walks.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit Builder(Json& target) : Base(target, false) {}

  bool number_float(Json::number_float_t value, const std::string& text) {
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral) {
      Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
      return Base::binary(digits);
    }
    return Base::number_float(value, text);
  }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Base::start_object(n); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Base::start_array(n); }
  bool end_object() { --depth_; return Base::end_object(); }
  bool end_array() { --depth_; return Base::end_array(); }

 private:
  int depth_ = 0;
};

}  // namespace

std::string to_ascii_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Json parse_json(std::string_view text) {
  Json root;
  Builder builder(root);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.is_errored()) throw JsonError("malformed JSON text");
  return root;
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::optional<std::string> integer_text(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  if (is_big_integer(value)) {
    const auto& b = value.get_binary();
    return std::string(b.begin(), b.end());
  }
  return std::nullopt;
}

}  // namespace orv
