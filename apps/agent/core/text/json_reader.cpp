#include "text/json_reader.h"

#include "text/json_text_internal.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <cstring>

namespace orv {

using json_internal::is_json_space;
using json_internal::plain_run;
using json_internal::read_hex4;

namespace {

// The full parser takes a NUL byte where a token may begin for the end of the text, and
// reads nothing after it; anywhere else (in a string or a literal) it is a fault there too.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

JsonReader::JsonReader(std::string_view whole, Arena& arena)
    : p_(whole.data()), end_(whole.data() + up_to_nul(whole).size()), arena_(arena) {
  const std::string_view text = up_to_nul(whole);
  // The whole text at once: an escape gives one whole character, which neither completes
  // nor is completed by the raw bytes around it, so every decoded string is valid exactly
  // when the text is.
  if (!is_valid_utf8(text)) fail();
  // The full parser takes a byte order mark at the very start.
  if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  skip_space();
}

void JsonReader::fail() { throw JsonError("malformed JSON text"); }

void JsonReader::skip_space() {
  while (p_ != end_ && is_json_space(*p_)) ++p_;
}

char JsonReader::peek() {
  if (p_ == end_) fail();
  return *p_;
}

JsonReader::Kind JsonReader::kind() {
  switch (peek()) {
    case 'n': return Kind::kNull;
    case 'f': return Kind::kFalse;
    case 't': return Kind::kTrue;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::kNumber;
      fail();
  }
}

void JsonReader::begin_object() {
  if (peek() != '{' || ++depth_ > kMaxJsonDepth) fail();
  ++p_;
  first_.push_back(true);
}

bool JsonReader::next_member(std::string_view& name) {
  skip_space();
  if (peek() == '}') {
    ++p_;
    first_.pop_back();
    --depth_;
    skip_space();
    return false;
  }
  if (!first_.back()) {
    if (*p_ != ',') fail();
    ++p_;
    skip_space();
  }
  first_.back() = false;
  if (peek() != '"') fail();
  name = string_view_of(true);
  skip_space();
  if (peek() != ':') fail();
  ++p_;
  skip_space();
  return true;
}

std::string_view JsonReader::string() {
  if (peek() != '"') fail();
  const std::string_view s = string_view_of(true);
  skip_space();
  return s;
}

std::string_view JsonReader::string_view_of(bool keep) {
  ++p_;  // the opening quotation mark
  const char* const begin = p_;
  p_ += plain_run(p_, end_);
  if (p_ != end_ && *p_ == '"') {  // no escape: the text's own bytes
    ++p_;
    return {begin, static_cast<std::size_t>(p_ - 1 - begin)};
  }
  decoded_.assign(begin, p_);
  for (;;) {
    if (p_ == end_ || *p_ != '\\') {
      if (p_ == end_ || *p_ != '"') fail();  // the end of the text, or a control byte
      break;
    }
    if (end_ - p_ < 2) fail();
    ++p_;
    switch (*p_) {
      case '"': decoded_.push_back('"'); break;
      case '\\': decoded_.push_back('\\'); break;
      case '/': decoded_.push_back('/'); break;
      case 'b': decoded_.push_back('\b'); break;
      case 'f': decoded_.push_back('\f'); break;
      case 'n': decoded_.push_back('\n'); break;
      case 'r': decoded_.push_back('\r'); break;
      case 't': decoded_.push_back('\t'); break;
      case 'u': {
        char32_t cp = 0;
        if (!read_hex4(p_, end_, cp)) fail();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail();  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t low = 0;
          if (end_ - p_ < 3 || p_[1] != '\\' || p_[2] != 'u') fail();
          p_ += 2;
          if (!read_hex4(p_, end_, low) || low < 0xDC00 || low > 0xDFFF) fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(decoded_, cp);
        break;
      }
      default: fail();
    }
    const char* run = ++p_;
    p_ += plain_run(p_, end_);
    decoded_.append(run, p_);
  }
  ++p_;  // the closing quotation mark
  return keep ? arena_.keep(decoded_) : std::string_view(decoded_);
}

// The literal by the grammar of a JSON number; `integral_short` when it is an integer of
// at most 18 digits, which every reader takes as a 64-bit integer.
std::string_view JsonReader::number_literal(bool& integral_short) {
  const char* const begin = p_;
  const auto digits = [&] {
    const char* const from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<std::size_t>(p_ - from);
  };
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) fail();
  std::size_t n = 0;
  if (*p_ == '0') {
    ++p_;
    n = 1;
  } else {
    n = digits();
    if (n == 0) fail();
  }
  integral_short = n <= 18;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (digits() == 0) fail();
    integral_short = false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (digits() == 0) fail();
    integral_short = false;
  }
  return {begin, static_cast<std::size_t>(p_ - begin)};
}

Json JsonReader::number() {
  bool integral_short = false;
  const std::string_view literal = number_literal(integral_short);
  skip_space();
  // The full parser's own reading: its limits (an overflowing number is a fault) and its
  // forms (integers beyond 64 bits kept exactly).
  return parse_json(literal);
}

bool JsonReader::skip() {
  switch (kind()) {
    case Kind::kNull:
    case Kind::kFalse:
    case Kind::kTrue: {
      const Kind k = kind();
      const std::string_view word = k == Kind::kNull ? "null" : k == Kind::kFalse ? "false" : "true";
      if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) fail();
      p_ += word.size();
      skip_space();
      return k != Kind::kTrue;
    }
    case Kind::kNumber: {
      bool integral_short = false;
      const std::string_view literal = number_literal(integral_short);
      skip_space();
      if (integral_short) return literal == "0" || literal == "-0";
      return is_falsy_json(parse_json(literal));
    }
    case Kind::kString: {
      const std::string_view s = string_view_of(false);
      skip_space();
      return s.empty();
    }
    case Kind::kArray: {
      if (++depth_ > kMaxJsonDepth) fail();
      ++p_;
      skip_space();
      bool empty = true;
      if (peek() != ']') {
        empty = false;
        for (;;) {
          skip();
          if (peek() == ']') break;
          if (*p_ != ',') fail();
          ++p_;
          skip_space();
        }
      }
      ++p_;
      --depth_;
      skip_space();
      return empty;
    }
    case Kind::kObject: {
      begin_object();
      bool empty = true;
      for (std::string_view name; next_member(name);) {
        empty = false;
        skip();
      }
      return empty;
    }
  }
  fail();
}

void JsonReader::finish() {
  skip_space();
  if (p_ != end_) fail();
}

}  // namespace orv
