#include "masking/pii_patterns.h"

#include "text/unicode_text.h"
#include "vault/token_format.h"

#include "unicode_tables.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

// The scanners below follow the patterns' backtracking behaviour step by step; where a
// pattern leaves no choice (every optional white space is followed by a digit, every
// repeated class is followed by a character outside it) the scan is deterministic, which
// is what makes one forward pass exact. The property test compares them with the pattern
// form run by PCRE2.

namespace orv::pii {
namespace {

// Per-code-point flags.
enum : std::uint8_t {
  kDigit = 1,       // \d
  kWord = 2,        // \w
  kSpace = 4,       // \s
  kLocal = 8,       // [\w.+-]
  kLabel = 16,      // [\w-]
  kDomain = 32,     // [\w.-]
  kTokenType = 64,  // [A-Z0-9ÇĞİÖŞÜ]
};

// The flags of every code point, made at build time (tools/gen_unicode_tables.cpp) from
// the ICU character database: nothing is built when the agent starts.
class CharTable {
 public:
  std::uint8_t operator()(char32_t c) const {
    if (c < 0x80) return unicode_tables::kPiiStage2[c];  // block 0 is stored first
    if (c > 0x10FFFF) return 0;
    constexpr int kBits = unicode_tables::kBlockBits;
    return unicode_tables::kPiiStage2[(std::size_t{unicode_tables::kPiiStage1[c >> kBits]} << kBits) |
                                      (c & ((char32_t{1} << kBits) - 1))];
  }
  std::uint8_t ascii(unsigned char b) const { return unicode_tables::kPiiStage2[b]; }
};

// The generator numbers blocks in the order it meets them, so the ASCII block is block 0.
static_assert(unicode_tables::kPiiStage1[0] == 0);
static_assert(unicode_tables::kPiiStage2[static_cast<unsigned char>('7')] == (kDigit | kWord | kLocal | kLabel | kDomain | kTokenType));
static_assert(unicode_tables::kPiiStage2[static_cast<unsigned char>(' ')] == kSpace);

constexpr CharTable kTable;
const CharTable& table() { return kTable; }

// One text being scanned; positions are byte offsets.
class Text {
 public:
  Text(std::string_view s, const CharTable& t)
      : s_(s), p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()), t_(t) {}

  std::size_t size() const { return n_; }
  unsigned char byte(std::size_t i) const { return p_[i]; }

  // Flags of the character at `i` (0 at the end); `i` moves past it.
  std::uint8_t next(std::size_t& i) const {
    if (i >= n_) return 0;
    const unsigned char b = p_[i];
    if (b < 0x80) {
      ++i;
      return t_.ascii(b);
    }
    return t_(next_code_point(s_, i));
  }
  // Flags of the character at `i` without moving (0 at the end).
  std::uint8_t at(std::size_t i) const { return next(i); }
  // Flags of the character that ends at `i` (0 at the start of the text).
  std::uint8_t before(std::size_t i) const {
    if (i == 0) return 0;
    const unsigned char b = p_[i - 1];
    if (b < 0x80) return t_.ascii(b);
    return t_(prev_code_point(s_, i));
  }
  // Start of the character that ends at `i` (> 0).
  std::size_t back(std::size_t i) const {
    if (p_[i - 1] < 0x80) return i - 1;
    prev_code_point(s_, i);
    return i;
  }
  // The eight bytes at `i` (i + 8 <= size()), for tests that look at all of them at once.
  std::uint64_t word(std::size_t i) const {
    std::uint64_t w;
    std::memcpy(&w, p_ + i, 8);
    return w;
  }
  bool starts_with(std::size_t i, std::string_view lit) const {
    return i <= n_ && n_ - i >= lit.size() && std::memcmp(p_ + i, lit.data(), lit.size()) == 0;
  }
  // Moves `i` over `count` characters that all have `flag`; false if one lacks it.
  bool take(std::size_t& i, int count, std::uint8_t flag) const {
    for (int k = 0; k < count; ++k) {
      if (!(next(i) & flag)) return false;
    }
    return true;
  }
  // Moves `i` over one white-space character if there is one.
  void skip_one_space(std::size_t& i) const {
    std::size_t j = i;
    if (next(j) & kSpace) i = j;
  }
  std::size_t find_byte(std::size_t from, char c) const {
    if (from >= n_) return n_;
    const void* hit = std::memchr(p_ + from, c, n_ - from);
    return hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p_) : n_;
  }

 private:
  std::string_view s_;
  const unsigned char* p_;
  std::size_t n_;
  const CharTable& t_;
};

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = kEveryByte * 0x80;

// 0x80 in exactly the bytes of `v` that are zero.
constexpr std::uint64_t zero_bytes(std::uint64_t v) {
  return ~(((v & ~kHighBits) + ~kHighBits) | v) & kHighBits;
}

// Whether eight bytes (as loaded from memory) may hold a byte flagged in `first` followed
// by one flagged in `then`. A flag in the last byte counts too: what follows it is in the
// next word. Where the byte order is not little-endian, any flag in `first` counts.
constexpr bool may_hold_pair(std::uint64_t first, std::uint64_t then) {
  if constexpr (std::endian::native == std::endian::little) {
    return ((first & (then >> 8)) | (first & (std::uint64_t{0x80} << 56))) != 0;
  } else {
    return first != 0;
  }
}

// \b<lead>\d{digits}\b where <lead> is `lead_len` ASCII bytes accepted by `lead_ok`.
// `no_lead_in` tells of eight bytes that none of them can begin a lead (it may miss such
// words, never wrongly claim one), so the scan passes over most of the text a word at a time.
template <class LeadOk, class NoLeadIn>
void scan_fixed_digits(const Text& t, std::size_t lead_len, LeadOk lead_ok, NoLeadIn no_lead_in,
                       int digits, std::vector<Span>& out) {
  const std::size_t n = t.size();
  for (std::size_t i = 0; i + lead_len <= n; ++i) {
    while (n - i >= 8 && no_lead_in(t.word(i))) i += 8;
    if (i + lead_len > n) break;
    if (!lead_ok(i)) continue;
    if (t.before(i) & kWord) continue;
    std::size_t j = i + lead_len;
    if (!t.take(j, digits, kDigit)) continue;
    if (t.at(j) & kWord) continue;
    out.push_back({i, j});
    i = j - 1;
  }
}

void scan_tckn(const Text& t, std::vector<Span>& out) {
  scan_fixed_digits(
      t, 1, [&](std::size_t i) { return static_cast<unsigned char>(t.byte(i) - '1') < 9; },
      // No byte of the form 0x3? ("1" to "9" are) followed by one of that form or one
      // above 0x7F (the first byte of any other digit).
      [](std::uint64_t w) {
        const std::uint64_t nibble3 = zero_bytes((w & (kEveryByte * 0xF0)) ^ (kEveryByte * 0x30));
        return !may_hold_pair(nibble3, nibble3 | (w & kHighBits));
      },
      10, out);
}

void scan_iban(const Text& t, std::vector<Span>& out) {
  scan_fixed_digits(
      t, 2,
      [&](std::size_t i) {
        return (t.byte(i) | 0x20) == 't' && (t.byte(i + 1) | 0x20) == 'r';
      },
      // No "T" or "t" followed by "R" or "r".
      [](std::uint64_t w) {
        const std::uint64_t folded = w | (kEveryByte * 0x20);
        return !may_hold_pair(zero_bytes(folded ^ (kEveryByte * 't')), zero_bytes(folded ^ (kEveryByte * 'r')));
      },
      24, out);
}

void scan_eposta(const Text& t, std::vector<Span>& out) {
  const std::size_t n = t.size();
  std::size_t from = 0;  // where the current search started
  for (std::size_t at = t.find_byte(0, '@'); at < n; at = t.find_byte(at + 1, '@')) {
    // The local part runs back from "@" over [\w.+-]; greedy matching can end it only at
    // this "@", so every start inside the run shares the same domain. The start is the
    // first position of the run (not before the search start) with a word boundary.
    std::size_t run = at;
    while (run > from) {
      const std::size_t prev = t.back(run);
      std::size_t k = prev;
      if (!(t.next(k) & kLocal)) break;
      run = prev;
    }
    if (run == at) continue;
    bool prev_word = t.before(run) & kWord;
    std::size_t start = at;
    for (std::size_t i = run; i < at;) {
      const std::size_t here = i;
      const bool word = t.next(i) & kWord;
      if (word != prev_word) {
        start = here;
        break;
      }
    }
    if (start == at) continue;
    // Domain: a non-empty [\w-] run, which must stop at a dot, then a [\w.-] run; the
    // match ends after its last word character (the \b that backtracking reaches first).
    std::size_t i = at + 1;
    std::size_t label_end = i;
    while (t.next(i) & kLabel) label_end = i;
    if (label_end == at + 1 || label_end >= n || t.byte(label_end) != '.') continue;
    i = label_end + 1;
    std::size_t end = 0;
    for (;;) {
      const std::uint8_t f = t.next(i);
      if (!(f & kDomain)) break;
      if (f & kWord) end = i;
    }
    if (end == 0) continue;
    out.push_back({start, end});
    from = end;
    at = end - 1;  // the loop resumes the "@" search at `end`
  }
}

void scan_tel(const Text& t, std::vector<Span>& out) {
  const std::size_t n = t.size();
  std::size_t from = 0;
  for (std::size_t five = t.find_byte(0, '5'); five < n; five = t.find_byte(five + 1, '5')) {
    // Everything after the "5" is forced: each optional white space is followed by a digit.
    std::size_t end = five + 1;
    if (!t.take(end, 2, kDigit)) continue;
    t.skip_one_space(end);
    if (!t.take(end, 3, kDigit)) continue;
    t.skip_one_space(end);
    if (!t.take(end, 2, kDigit)) continue;
    t.skip_one_space(end);
    if (!t.take(end, 2, kDigit)) continue;
    if (t.at(end) & kDigit) continue;
    // Starts that lead to this "5", in text order: "+90" or "0", then one white space,
    // then "5"; each may be left out. A start maps to exactly one "5", so the first start
    // that passes the look-behind is the leftmost match.
    std::size_t starts[6];
    int count = 0;
    std::size_t space = five;
    if (five > 0 && (t.before(five) & kSpace)) space = t.back(five);
    auto add_prefixed = [&](std::size_t before) {
      if (before >= 3 && t.starts_with(before - 3, "+90")) starts[count++] = before - 3;
      if (before >= 1 && t.byte(before - 1) == '0') starts[count++] = before - 1;
    };
    if (space != five) {
      add_prefixed(space);
      starts[count++] = space;
    } else {
      add_prefixed(five);
    }
    starts[count++] = five;
    std::size_t best = n;
    for (int k = 0; k < count; ++k) {
      const std::size_t s = starts[k];
      if (s < from || s >= best) continue;
      if (t.before(s) & kDigit) continue;
      best = s;
    }
    if (best == n) continue;
    out.push_back({best, end});
    from = end;
    five = end - 1;
  }
}

void scan_token(std::string_view text, std::vector<Span>& out) {
  for (auto m = token_format::find_next(text, 0); m; m = token_format::find_next(text, m->end)) {
    out.push_back({m->begin, m->end});
  }
}

}  // namespace

std::vector<Span> find_all(Pattern pattern, std::string_view text) {
  std::vector<Span> out;
  const Text t(text, table());
  switch (pattern) {
    case Pattern::kTckn:
      scan_tckn(t, out);
      break;
    case Pattern::kIban:
      scan_iban(t, out);
      break;
    case Pattern::kEposta:
      scan_eposta(t, out);
      break;
    case Pattern::kTel:
      scan_tel(t, out);
      break;
    case Pattern::kToken:
      scan_token(text, out);
      break;
  }
  return out;
}

bool is_digit_char(char32_t c) { return table()(c) & kDigit; }
bool is_word_char(char32_t c) { return table()(c) & kWord; }

}  // namespace orv::pii
