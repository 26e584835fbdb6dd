#include "masking/restore.h"

#include "masking/masking.h"
#include "text/turkish_suffix.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"
#include "vault/token_format.h"
#include "vault/vault.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orv {
namespace restore_internal {
namespace {

// Longer types and numbers than these are no token (a /mask/fields type has at most 64
// characters), which also bounds the work spent on a long run of letters after "[".
constexpr std::size_t kMaxTypeChars = 64;
constexpr std::size_t kMaxNumberChars = 20;

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return c != kInvalidCodePoint && general_category(c) == GeneralCategory::kDecimalNumber;
}

// The blanks a model leaves just inside brackets or for the underscore.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u00a0'; }

// A type's letter read back: Turkish letters to their ASCII base, then capitals.
char32_t fold_type_char(char32_t c) {
  switch (c) {
    case U'\u0130': case U'\u0131': case U'i': return U'I';
    case U'\u015e': case U'\u015f': return U'S';
    case U'\u011e': case U'\u011f': return U'G';
    case U'\u00dc': case U'\u00fc': return U'U';
    case U'\u00d6': case U'\u00f6': return U'O';
    case U'\u00c7': case U'\u00e7': return U'C';
    default: break;
  }
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
  return turkish::upper(c);
}

bool is_canonical_type_char(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  return c == U'\u00c7' || c == U'\u011e' || c == U'\u0130' || c == U'\u00d6' || c == U'\u015e' || c == U'\u00dc';
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done(std::size_t at) const { return at >= s_.size(); }
  // The code point at `at` and the byte after it.
  char32_t peek(std::size_t at, std::size_t* next = nullptr) const {
    if (at >= s_.size()) return 0;
    std::size_t n = at;
    const char32_t c = next_code_point(s_, n);
    if (next != nullptr) *next = n;
    return c;
  }
  // "\" followed by `c`, as markdown escapes brackets and the underscore.
  bool escaped(std::size_t at, char c) const { return at + 1 < s_.size() && s_[at] == '\\' && s_[at + 1] == c; }
  std::size_t skip_blanks(std::size_t at) const {
    std::size_t next = at;
    while (!done(at) && is_blank(peek(at, &next))) at = next;
    return at;
  }

 private:
  std::string_view s_;
};

// The type and number of a run "TYPE_N" (the type may hold "_" itself: the last one
// before the digits separates them). `run` holds code points with "\_" already read as
// "_". False when the run is not of that shape.
struct Parts {
  std::u32string type;
  std::u32string number;
};

bool split_at_last_underscore(const std::u32string& run, Parts& parts) {
  const std::size_t u = run.rfind(U'_');
  if (u == std::u32string::npos || u + 1 >= run.size()) return false;
  for (std::size_t k = u + 1; k < run.size(); ++k) {
    if (!is_digit(run[k])) return false;
  }
  parts.type = run.substr(0, u);
  parts.number = run.substr(u + 1);
  return true;
}

bool valid_parts(const Parts& p, bool need_letter) {
  if (p.type.size() < 2 || p.type.size() > kMaxTypeChars || p.number.empty() || p.number.size() > kMaxNumberChars) {
    return false;
  }
  if (p.type.front() == U'_' || p.type.back() == U'_') return false;
  bool letter = false;
  for (const char32_t c : p.type) letter = letter || turkish::is_letter(c);
  if (need_letter && !letter) return false;
  // A bare form starts with a letter, so that "2023_1" stays ordinary text.
  return true;
}

void fill(Form& f, const Parts& p) {
  std::string type;
  std::string folded_type;
  bool canonical = true;
  for (const char32_t c : p.type) {
    append_utf8(type, c);
    append_utf8(folded_type, fold_type_char(c));
    canonical = canonical && is_canonical_type_char(c);
  }
  std::string number;
  for (const char32_t c : p.number) append_utf8(number, c);
  f.as_written = token_format::compose(type, number);
  f.folded = token_format::compose(folded_type, number);
  f.folded_type = std::move(folded_type);
  f.canonical = canonical;
}

// Reads type characters (letters, digits, "_" and "\_") from `at`; false when there are
// more than a type and a number can hold.
bool read_run(const Cursor& cur, std::size_t& at, std::u32string& run) {
  while (!cur.done(at)) {
    if (cur.escaped(at, '_')) {
      run.push_back(U'_');
      at += 2;
    } else {
      std::size_t next = at;
      const char32_t c = cur.peek(at, &next);
      if (c != U'_' && !turkish::is_letter(c) && !is_digit(c)) break;
      run.push_back(c);
      at = next;
    }
    if (run.size() > kMaxTypeChars + 1 + kMaxNumberChars) return false;
  }
  return true;
}

// A bracketed form starting at `at` ("[" or "\[").
std::optional<Form> read_bracketed(std::string_view s, std::size_t at) {
  const Cursor cur(s);
  const std::size_t begin = at;
  at += s[at] == '\\' ? 2 : 1;
  at = cur.skip_blanks(at);
  std::u32string run;
  if (!read_run(cur, at, run) || run.empty()) return std::nullopt;
  const auto close_at = [&](std::size_t p) -> std::size_t {  // the byte after a close, or 0
    if (cur.done(p)) return 0;
    if (s[p] == ']') return p + 1;
    if (cur.escaped(p, ']')) return p + 2;
    return 0;
  };
  Parts parts;
  std::size_t end = 0;
  const std::size_t after_blanks = cur.skip_blanks(at);
  if (const std::size_t e = close_at(after_blanks); e != 0) {
    if (!split_at_last_underscore(run, parts)) return std::nullopt;
    end = e;
  } else {
    // A blank or a hyphen for the underscore: "[KISI 3]", "[KISI-3]".
    std::size_t p = at;
    if (!cur.done(p) && s[p] == '-') {
      ++p;
    } else if (after_blanks != at) {
      p = after_blanks;
    } else {
      return std::nullopt;
    }
    std::u32string number;
    std::size_t next = p;
    while (!cur.done(p) && is_digit(cur.peek(p, &next))) {
      number.push_back(cur.peek(p));
      p = next;
      if (number.size() > kMaxNumberChars) return std::nullopt;
    }
    end = close_at(cur.skip_blanks(p));
    if (number.empty() || end == 0) return std::nullopt;
    parts.type = run;
    parts.number = std::move(number);
  }
  if (!valid_parts(parts, false)) return std::nullopt;
  Form f;
  f.begin = begin;
  f.end = end;
  fill(f, parts);
  f.canonical = f.canonical && s.substr(begin, end - begin) == f.as_written;
  return f;
}

// Bytes that may belong to a word or a type: ASCII letters, digits and "_", and every
// byte of a character beyond ASCII.
bool may_join_word(unsigned char b) {
  return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// A bare form is a word of its own, not a piece of an address, a path or a name in code
// ("kisi_3@ornek.com", "dosya/KISI_3.txt").
bool standalone(std::string_view s, std::size_t begin, std::size_t end) {
  constexpr std::string_view kJoinsBefore = "@./\\-#&=+%~:";
  constexpr std::string_view kJoinsAfter = ".-/:=+";
  if (begin > 0 && kJoinsBefore.find(s[begin - 1]) != std::string_view::npos) return false;
  if (end < s.size()) {
    if (s[end] == '@') return false;
    if (kJoinsAfter.find(s[end]) != std::string_view::npos && !turkish::at_word_end(s, end + 1)) return false;
  }
  return true;
}

// The end of the stretch of bytes from `at` that may belong to a word ("\_" among them).
std::size_t stretch_end(std::string_view s, const Cursor& cur, std::size_t at) {
  while (at < s.size() && (may_join_word(static_cast<unsigned char>(s[at])) || cur.escaped(at, '_'))) ++at;
  return at;
}

// The end of the word that goes on at `at`.
std::size_t skip_word(const Cursor& cur, std::size_t at) {
  std::size_t next = at;
  while (!cur.done(at) && (turkish::is_word_char(cur.peek(at, &next)) || cur.escaped(at, '_'))) {
    at = cur.escaped(at, '_') ? at + 2 : next;
  }
  return at;
}

// A bare "TYPE_N": the word at `at`, whose first character is `c`, when it starts with a
// letter and is one as a whole. `at` moves past the word.
std::optional<Form> read_bare(std::string_view s, const Cursor& cur, std::size_t& at, char32_t c) {
  const std::size_t begin = at;
  const bool starts = turkish::is_letter(c) && turkish::at_word_start(s, at) && !(at > 0 && s[at - 1] == '\\');
  std::u32string run;
  // Too long for a token, or a word that goes on with characters a run does not take (a
  // mark, a number sign): no bare token.
  if (!read_run(cur, at, run) || !turkish::at_word_end(s, at)) {
    at = skip_word(cur, at);
    return std::nullopt;
  }
  Parts parts;
  if (!starts || !standalone(s, begin, at) || !split_at_last_underscore(run, parts) || !valid_parts(parts, true)) {
    return std::nullopt;
  }
  Form f;
  f.begin = begin;
  f.end = at;
  f.bare = true;
  fill(f, parts);
  f.canonical = false;
  return f;
}

}  // namespace

std::vector<Form> find_forms(std::string_view s) {
  std::vector<Form> forms;
  const Cursor cur(s);
  std::size_t at = 0;
  while (at < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[at]);
    if (b == '[' || cur.escaped(at, '[')) {
      if (std::optional<Form> f = read_bracketed(s, at)) {
        at = f->end;
        forms.push_back(std::move(*f));
      } else {
        ++at;
      }
      continue;
    }
    if (!may_join_word(b)) {
      ++at;
      continue;
    }
    // A bare form holds "_" within a stretch of such bytes; most words hold none and are
    // passed over without decoding them.
    const std::size_t stretch = stretch_end(s, cur, at);
    if (s.substr(at, stretch - at).find('_') == std::string_view::npos) {
      at = stretch;
      continue;
    }
    std::size_t next = at;
    const char32_t c = cur.peek(at, &next);
    if (!turkish::is_word_char(c)) {
      at = next;
      continue;
    }
    if (std::optional<Form> f = read_bare(s, cur, at, c)) forms.push_back(std::move(*f));
  }
  return forms;
}

std::string folded_token(std::string_view token) {
  if (token.size() < 5 || token.front() != '[' || token.back() != ']') return {};
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::u32string run;
  std::size_t i = 0;
  while (i < inner.size()) run.push_back(next_code_point(inner, i));
  Parts parts;
  if (!split_at_last_underscore(run, parts) || parts.type.empty()) return {};
  std::string out = "[";
  for (const char32_t c : parts.type) {
    if (c == kInvalidCodePoint) return {};
    append_utf8(out, fold_type_char(c));
  }
  out += '_';
  for (const char32_t c : parts.number) append_utf8(out, c);
  out += ']';
  return out;
}

}  // namespace restore_internal

namespace {

using restore_internal::Form;

// The user's tokens read back in folded form: each folded token with its one value, or
// none where tokens (or scopes) that read alike hold different values.
struct FoldedIndex {
  std::unordered_map<std::string, std::optional<std::string>> values;
  std::unordered_set<std::string> types;  // folded types the user has
};

FoldedIndex fold_tokens(LocalVault& vault, const std::string& user_id, const std::optional<std::string>& scope) {
  FoldedIndex index;
  for (TokenEntry& e : vault.all_tokens(user_id)) {
    if (scope && e.scope != *scope) continue;
    std::string key = restore_internal::folded_token(e.token);
    if (key.empty()) continue;
    index.types.insert(key.substr(1, key.rfind('_') - 1));
    auto [it, inserted] = index.values.try_emplace(std::move(key), std::move(e.value));
    if (!inserted && it->second && *it->second != e.value) it->second.reset();
  }
  return index;
}

bool detection_type(std::string_view folded_type) {
  for (const std::string_view t : {kTypeTckn, kTypeIban, kTypeEposta, kTypeTel, kTypeKisi, kTypeKurum, kTypeYer}) {
    if (folded_type == t) return true;
  }
  return false;
}

}  // namespace

RestoreResult restore_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                           const std::optional<std::string>& scope) {
  RestoreResult result;
  const std::vector<Form> forms = restore_internal::find_forms(text);
  if (forms.empty()) {
    result.text = std::string(text);
    return result;
  }

  // Tokens written as recorded: one vault call for the distinct ones.
  std::vector<std::string> asked;
  std::unordered_map<std::string_view, std::size_t> asked_index;  // views into `forms`
  std::vector<std::size_t> form_ask(forms.size());
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const auto [it, inserted] = asked_index.try_emplace(forms[k].as_written, asked.size());
    if (inserted) asked.push_back(forms[k].as_written);
    form_ask[k] = it->second;
  }
  const std::vector<std::optional<std::string>> exact =
      scope ? vault.get_real_values(user_id, *scope, asked) : vault.get_real_values_any_scope(user_id, asked);

  // The rest through the user's tokens read back, fetched once and only when needed.
  std::optional<FoldedIndex> index;
  std::unordered_set<std::string_view> listed;
  // Suffixes written for each value, as many answers repeat a few of them.
  std::unordered_map<std::string, std::optional<std::string>> inflected;

  std::string& out = result.text;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const Form& f = forms[k];
    const std::string_view written = text.substr(f.begin, f.end - f.begin);
    const std::string* value = nullptr;
    bool bent = written != f.as_written;
    if (const std::optional<std::string>& v = exact[form_ask[k]]) {
      value = &*v;
    } else {
      if (!index) index = fold_tokens(vault, user_id, scope);
      const auto it = index->values.find(f.folded);
      if (it != index->values.end() && it->second) {
        value = &*it->second;
        bent = true;
      } else if (it != index->values.end() || f.canonical || index->types.contains(f.folded_type) ||
                 detection_type(f.folded_type)) {
        if (listed.insert(written).second) result.unknown.emplace_back(written);
      }
    }
    if (value == nullptr) continue;

    out.append(text, pos, f.begin - pos);
    out += *value;
    pos = f.end;
    const std::size_t suffix_end = turkish::suffix_end(text, f.end);
    if (suffix_end != f.end) {
      const std::string_view suffix = text.substr(f.end, suffix_end - f.end);
      std::string key = *value;
      key += '\0';
      key += suffix;
      auto [it, inserted] = inflected.try_emplace(std::move(key));
      if (inserted) it->second = turkish::inflect_suffix(*value, suffix);
      out += it->second ? std::string_view(*it->second) : suffix;
      pos = suffix_end;
    }
    ++result.restored;
    if (bent) ++result.bent;
  }
  out.append(text, pos);
  return result;
}

}  // namespace orv
