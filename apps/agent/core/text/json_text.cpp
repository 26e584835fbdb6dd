#include "text/json_text.h"
#include "text/json_text_internal.h"

#include "text/unicode_text.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace json_internal {

std::size_t plain_run(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i solidus = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, solidus)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(w, control), control));  // w <= 0x1F
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(
                                                                    static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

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

}  // namespace json_internal

namespace {

using json_internal::is_json_space;
using json_internal::plain_run;
using json_internal::read_hex4;

// ---- fast path of parse_json --------------------------------------------------------
//
// The bodies of the masking routes are objects and lists of texts ({"text": "..."},
// {"tokens": [...]}, {"fields": {"k": {"value": "..."}}}), and the full parser reads a text
// a character at a time. This path reads exactly that shape: objects and arrays whose
// leaves are texts, true, false or null. It either gives what the full parser gives or
// declines, and the full parser then reads the text (and reports any fault) as before.
// Numbers always decline, so that their digits keep the full parser's rules (integers
// beyond 64 bits kept exactly).

// Members of an object up to which the fast path finds a repeated name by the ordered
// object's own search.
constexpr std::size_t kIndexedMembers = 16;

class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    // The whole text at once: an escape gives one whole character, which neither completes
    // nor is completed by the raw bytes around it, so every decoded string is valid exactly
    // when the text is.
    if (!is_valid_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)))) return std::nullopt;
    Json v;
    skip_space();
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_json_space(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      default: return false;  // numbers and faults
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::object();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    // The ordered object is a vector of its members underneath.
    Json::object_t::Container& members = out.get_ref<Json::object_t&>();
    // Names already read, by place, once the object is long enough that looking each new
    // name up in the ordered object (a linear search) would cost the square of its size.
    std::unordered_map<std::string, std::size_t> places;
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A repeated name keeps its first place and takes the later value, as in the DOM
      // parser.
      Json* slot;
      if (members.size() < kIndexedMembers) {
        slot = &out[key];
      } else {
        if (places.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i) places.emplace(members[i].first, i);
        }
        const auto [at, added] = places.emplace(key, members.size());
        if (added) members.emplace_back(key, Json());
        slot = &members[at->second].second;
      }
      if (!value(*slot, depth)) return false;
      bool more = false;
      if (!after_element('}', more)) return false;
      if (!more) return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = Json::array();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth)) return false;
      out.push_back(std::move(item));
      bool more = false;
      if (!after_element(']', more)) return false;
      if (!more) return true;
    }
  }

  // After a member or an item: a comma (more follows) or `close` (the container ends),
  // each consumed with the space after a comma; false on anything else.
  bool after_element(char close, bool& more) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      skip_space();
      more = true;
      return true;
    }
    if (*p_ != close) return false;
    ++p_;
    more = false;
    return true;
  }

  // A string literal at p_ (on its opening quotation mark) into `out`, escapes decoded.
  bool string(std::string& out) {
    ++p_;
    const char* const begin = p_;
    p_ += plain_run(p_, end_);
    if (p_ != end_ && *p_ == '"') {  // no escape: one copy
      out.assign(begin, p_);
      ++p_;
      return true;
    }
    // Escapes: find the end first, so that the text is made in one piece of the raw
    // length (never shorter than the decoded one).
    const char* q = p_;
    for (;;) {
      if (q == end_ || *q != '\\') {
        if (q == end_ || *q != '"') return false;  // the end of the text, or a control byte
        break;
      }
      if (end_ - q < 2) return false;
      q += 2;
      q += plain_run(q, end_);
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(q - begin));
    out.append(begin, p_);
    while (p_ != q) {
      ++p_;  // the reverse solidus
      switch (*p_) {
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
          if (!read_hex4(p_, q, cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (q - p_ < 3 || p_[1] != '\\' || p_[2] != 'u') return false;
            p_ += 2;
            if (!read_hex4(p_, q, low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;  // a fault: the full parser reports it
      }
      const char* run = ++p_;
      p_ += plain_run(p_, q);
      out.append(run, p_);
    }
    ++p_;  // the closing quotation mark
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::size_t json_string_length(std::string_view s) {
  const char* const end = s.data() + s.size();
  std::size_t length = s.size() + 2;
  for (const char* q = s.data();;) {
    q += plain_run(q, end);
    if (q == end) break;
    switch (*q++) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': length += 1; break;
      default: length += 5;
    }
  }
  return length;
}

namespace {

// The escaped characters of `s`, which is valid UTF-8.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const std::size_t run = plain_run(p, end);
    out.append(p, run);
    p += run;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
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
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw JsonError("invalid UTF-8 in JSON string");
  // The written length first: a long text with line breaks would otherwise outgrow a
  // reservation of its own size and stand in memory twice more while the answer grows.
  out.reserve(out.size() + json_string_length(s));
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_json_chars(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) throw JsonError("invalid UTF-8 in JSON string");
  append_escaped(out, s);
}

std::string to_ascii_json(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

Json parse_json(std::string_view text) {
  if (std::optional<Json> flat = FlatReader(text).read()) return std::move(*flat);
  Json root;
  Builder builder(root);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || builder.is_errored()) throw JsonError("malformed JSON text");
  return root;
}

void append_new_member(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().Container::emplace_back(std::move(key), std::move(value));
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
