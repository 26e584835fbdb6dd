#include "json_text.h"

#include "unicode_text.h"

#include <cstdint>
#include <cstring>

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

// ---- fast path of parse_json --------------------------------------------------------
//
// Request bodies are mostly one object of texts ({"text": "..."}), and the full parser
// reads such a text a character at a time. This path reads exactly that shape: an object
// whose members are texts, true, false or null. It either gives what the full parser
// gives or declines, and the full parser then reads the text (and reports any fault) as
// before.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four hex digits after `p` (which is at the "u" of an escape); `p` ends on the
// last of them.
bool read_hex4(const char*& p, const char* end, char32_t& value) {
  if (end - p < 5) return false;
  value = 0;
  for (int i = 1; i <= 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<char32_t>(digit);
  }
  p += 4;
  return true;
}

// A string literal at `p` into `out`, escapes decoded; false for anything this path
// leaves to the full parser (every fault among them).
bool read_plain_string(const char*& p, const char* end, std::string& out) {
  if (p == end || *p != '"') return false;
  ++p;
  out.clear();
  const char* run = p;
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, p);
      ++p;
      // An escape gives one whole character, which neither completes nor is completed by
      // the raw bytes around it: the decoded text is valid exactly when the raw runs are.
      return is_valid_utf8(out);
    }
    if (c == '\\') {
      out.append(run, p);
      if (++p == end) return false;
      switch (*p) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!read_hex4(p, end, cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (end - p < 3 || p[1] != '\\' || p[2] != 'u') return false;
            p += 2;
            if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;  // a fault: the full parser reports it
      }
      run = ++p;
      continue;
    }
    if (c < 0x20) return false;
    ++p;
  }
  return false;
}

std::optional<Json> parse_flat_object(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto skip_space = [&] {
    while (p != end && is_json_space(*p)) ++p;
  };
  skip_space();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  skip_space();
  Json object = Json::object();
  if (p != end && *p == '}') {
    ++p;
    skip_space();
    return p == end ? std::optional<Json>(std::move(object)) : std::nullopt;
  }
  std::string key, value;
  for (;;) {
    if (!read_plain_string(p, end, key)) return std::nullopt;
    skip_space();
    if (p == end || *p != ':') return std::nullopt;
    ++p;
    skip_space();
    if (p == end) return std::nullopt;
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    // A repeated name keeps its first place and takes the later value, as in the DOM
    // parser.
    if (*p == '"') {
      if (!read_plain_string(p, end, value)) return std::nullopt;
      object[key] = std::move(value);
    } else if (rest.starts_with("true")) {
      object[key] = true;
      p += 4;
    } else if (rest.starts_with("false")) {
      object[key] = false;
      p += 5;
    } else if (rest.starts_with("null")) {
      object[key] = nullptr;
      p += 4;
    } else {
      return std::nullopt;
    }
    skip_space();
    if (p == end) return std::nullopt;
    if (*p == ',') {
      ++p;
      skip_space();
      continue;
    }
    if (*p != '}') return std::nullopt;
    ++p;
    skip_space();
    return p == end ? std::optional<Json>(std::move(object)) : std::nullopt;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw JsonError("invalid UTF-8 in JSON string");
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none is below 0x20, a quotation mark or a solidus.
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t solidus = w ^ (kOnes * '\\');
      // Flags a byte below 0x20 or equal to one of the two (bytes >= 0x80 never flag).
      const std::uint64_t flagged = ((w - kOnes * 0x20) | (quote - kOnes) | (solidus - kOnes)) & ~w & kHigh;
      if (flagged != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

std::string to_ascii_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Json parse_json(std::string_view text) {
  if (std::optional<Json> flat = parse_flat_object(text)) return std::move(*flat);
  Json root;
  Builder builder(root);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.is_errored()) throw JsonError("malformed JSON text");
  return root;
}

bool is_falsy_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();  // Json::empty() is false for texts
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    case Json::value_t::binary: return !is_big_integer(v) && v.get_binary().empty();
    case Json::value_t::discarded: return true;
  }
  return true;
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
