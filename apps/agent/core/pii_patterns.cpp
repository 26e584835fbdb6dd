#include "pii_patterns.h"

#include "unicode_text.h"

#include <unicode/uchar.h>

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

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr int kBlockBits = 7;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
constexpr std::size_t kBlockCount = (std::size_t{kMaxCodePoint} + 1) >> kBlockBits;

// Two-stage table: stage1[cp >> 7] names a 128-entry block of stage2. Identical blocks
// are shared, so the table is a few tens of kilobytes.
class CharTable {
 public:
  CharTable() {
    auto flat = std::make_unique<std::uint8_t[]>(kMaxCodePoint + 1);
    std::memset(flat.get(), 0, kMaxCodePoint + 1);
    u_enumCharTypes(&CharTable::on_range, flat.get());
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      if (is_space_char(c)) flat[c] |= kSpace;
    }
    flat['_'] |= kWord;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      if (flat[c] & kWord) flat[c] |= kLocal | kLabel | kDomain;
    }
    flat['.'] |= kLocal | kDomain;
    flat['+'] |= kLocal;
    flat['-'] |= kLocal | kLabel | kDomain;
    for (char32_t c = 'A'; c <= 'Z'; ++c) flat[c] |= kTokenType;
    for (char32_t c = '0'; c <= '9'; ++c) flat[c] |= kTokenType;
    for (char32_t c : {0x00C7, 0x011E, 0x0130, 0x00D6, 0x015E, 0x00DC}) flat[c] |= kTokenType;

    std::map<std::string, std::uint16_t> seen;
    for (std::size_t b = 0; b < stage1_.size(); ++b) {
      std::string block(reinterpret_cast<const char*>(flat.get() + b * kBlockSize), kBlockSize);
      auto [it, inserted] = seen.emplace(block, static_cast<std::uint16_t>(seen.size()));
      if (inserted) stage2_.insert(stage2_.end(), block.begin(), block.end());
      stage1_[b] = it->second;
    }
    std::memcpy(ascii_.data(), flat.get(), ascii_.size());
  }

  std::uint8_t operator()(char32_t c) const {
    if (c < 0x80) return ascii_[c];
    if (c > kMaxCodePoint) return 0;
    return stage2_[(std::size_t{stage1_[c >> kBlockBits]} << kBlockBits) | (c & (kBlockSize - 1))];
  }
  std::uint8_t ascii(unsigned char b) const { return ascii_[b]; }

 private:
  static UBool on_range(const void* context, UChar32 start, UChar32 limit, UCharCategory type) {
    std::uint8_t f = 0;
    switch (type) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
        f = kWord;
        break;
      case U_DECIMAL_DIGIT_NUMBER:
        f = kWord | kDigit;
        break;
      default:
        break;
    }
    if (f != 0) {
      auto* flat = static_cast<std::uint8_t*>(const_cast<void*>(context));
      for (UChar32 c = start; c < limit; ++c) flat[c] |= f;
    }
    return true;
  }

  std::array<std::uint8_t, 128> ascii_{};
  std::array<std::uint16_t, kBlockCount> stage1_{};
  std::vector<std::uint8_t> stage2_;
};

const CharTable& table() {
  static const CharTable t;
  return t;
}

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

void scan_token(const Text& t, std::vector<Span>& out) {
  const std::size_t n = t.size();
  for (std::size_t open = t.find_byte(0, '['); open < n; open = t.find_byte(open + 1, '[')) {
    std::size_t i = open + 1;
    std::size_t type_end = i;
    int type_len = 0;
    while (t.next(i) & kTokenType) {
      type_end = i;
      ++type_len;
    }
    if (type_len < 2 || type_end >= n || t.byte(type_end) != '_') continue;
    i = type_end + 1;
    std::size_t num_end = i;
    while (t.next(i) & kDigit) num_end = i;
    if (num_end == type_end + 1 || num_end >= n || t.byte(num_end) != ']') continue;
    out.push_back({open, num_end + 1});
    open = num_end;
  }
}

}  // namespace

void init_pii_patterns() { (void)table(); }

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
      scan_token(t, out);
      break;
  }
  return out;
}

bool is_digit_char(char32_t c) { return table()(c) & kDigit; }
bool is_word_char(char32_t c) { return table()(c) & kWord; }

}  // namespace orv::pii
