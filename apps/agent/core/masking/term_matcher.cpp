// Scanning a text for the terms: the automaton, which reads every character once, and the
// walks of the trie from the places where a term may start, which most texts take.
#include "masking/term_matcher.h"
#include "masking/term_matcher_internal.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv {
namespace {

// Eight bytes of valid UTF-8 at once: the high bit of each byte that may belong to a
// character that is no word character. Every such character has one: ASCII other than
// [0-9A-Za-z_]; the lead byte C2 (U+0080-U+00BF) and every lead from C6 on; the bytes 97
// and B7, which end U+00D7 and U+00F7. U+00C0-U+017F (leads C3-C5) are letters otherwise.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// Bytes whose low seven bits are at least `n` (n <= 0x80).
constexpr std::uint64_t low7_at_least(std::uint64_t x, unsigned n) { return ((x & kLow7) + (0x80 - n) * kOnes) & kHigh; }
constexpr std::uint64_t equal_to(std::uint64_t x, unsigned c) {
  const std::uint64_t y = x ^ (c * kOnes);
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}
constexpr std::uint64_t boundary_bytes(std::uint64_t x) {
  const std::uint64_t ascii = ~x & kHigh;
  const std::uint64_t word = (low7_at_least(x, '0') & ~low7_at_least(x, '9' + 1)) |
                             (low7_at_least(x, 'A') & ~low7_at_least(x, 'Z' + 1)) |
                             (low7_at_least(x, 'a') & ~low7_at_least(x, 'z' + 1)) | equal_to(x, '_');
  const std::uint64_t high = x & kHigh;
  return (ascii & ~word) | equal_to(x, 0xC2) | (high & low7_at_least(x, 0x46)) | equal_to(x, 0x97) |
         equal_to(x, 0xB7);
}

// The bytes of `p[0..64)` that boundary_bytes flags, one bit each (bit k: byte k).
std::uint64_t boundary_mask64(const unsigned char* p) {
#if defined(__SSE2__)
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(25)), l);
    const __m128i word = _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    const __m128i c6 = _mm_set1_epi8(static_cast<char>(0xC6));
    const __m128i high = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))), _mm_cmpeq_epi8(_mm_max_epu8(v, c6), v)),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0x97))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xB7)))));
    // ASCII (sign bit clear) that is no word character, or one of the high bytes.
    const auto ascii_other = static_cast<unsigned>(~_mm_movemask_epi8(_mm_or_si128(word, v)) & 0xFFFF);
    const auto flagged = ascii_other | static_cast<unsigned>(_mm_movemask_epi8(high));
    m |= static_cast<std::uint64_t>(flagged) << (16 * k);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 8; ++k) {
    std::uint64_t x;
    std::memcpy(&x, p + 8 * k, 8);
    // The high bit of each byte, gathered into the top byte.
    const std::uint64_t c = boundary_bytes(x) >> 7;
    m |= ((c * 0x0102040810204080ull) >> 56) << (8 * k);
  }
  return m;
#endif
}

}  // namespace

using namespace term_matcher_internal;  // the symbols and hashes the build made

std::uint16_t TermMatcher::symbol_of(char32_t folded) const {
  if (folded < kDirect) return direct_[folded];
  const auto it = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(folded, std::uint16_t{0}));
  return it != sparse_.end() && it->first == folded ? it->second : kOther;
}

inline std::uint32_t TermMatcher::scan_info(std::string_view text, std::size_t& i) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b = bytes[i];
  if (b < 0x80) {
    ++i;
    return near_[b];
  }
  if ((b & 0xE0) == 0xC0 && i + 1 < n && (bytes[i + 1] & 0xC0) == 0x80 &&
      ((static_cast<char32_t>(b & 0x1F) << 6) | (bytes[i + 1] & 0x3F)) >= 0x80) {
    const std::uint32_t info = near_[(static_cast<char32_t>(b & 0x1F) << 6) | (bytes[i + 1] & 0x3F)];
    i += 2;
    return info;
  }
  const char32_t c = next_code_point(text, i);
  if (c == kInvalidCodePoint) return kOther;
  return symbol_of(turkish::fold(c)) | (turkish::is_word_char(c) ? kWordBit : 0) | (is_space_char(c) ? kSpaceBit : 0);
}

namespace {

// From `i` to the first byte at or after it that boundary_bytes flags, eight bytes at a
// time (n when there is none).
inline std::size_t next_flagged8(const unsigned char* bytes, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    if (const std::uint64_t c = boundary_bytes(x); c != 0) return i + static_cast<std::size_t>(std::countr_zero(c)) / 8;
    i += 8;
  }
  return i;
}

}  // namespace

inline std::size_t TermMatcher::skip_word(std::string_view text, std::size_t i, bool valid) const {
  // Inside a word at the root nothing can match until the next word starts: skipped eight
  // bytes at a time where the text is valid UTF-8.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    if (valid) {
      i = next_flagged8(bytes, i, n);
      if (i >= n) break;
      while ((bytes[i] & 0xC0) == 0x80) --i;  // back to the start of its character
    }
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      if ((near_[b] & kWordBit) == 0) break;
      ++i;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n && (bytes[i + 1] & 0xC0) == 0x80) {
      const char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
      if (c < 0x80 || (near_[c] & kWordBit) == 0) break;
      i += 2;
    } else {
      std::size_t j = i;
      const char32_t c = next_code_point(text, j);
      if (c == kInvalidCodePoint || !turkish::is_word_char(c)) break;
      i = j;
    }
  }
  return i;
}

inline bool TermMatcher::pair_may_start(std::uint16_t symbol, std::string_view text, std::size_t i) const {
  std::uint32_t next = kOther;
  if (i < text.size()) {
    std::size_t j = i;
    next = scan_info(text, j);
    next = (next & kSpaceBit) != 0 ? kBlank : (next & 0xFFFF);
  }
  const std::size_t k = pair_key(symbol, next);
  return (pairs_[k / 64] >> (k % 64) & 1) != 0;
}

inline void TermMatcher::report_ends(std::string_view text, std::size_t i, std::int32_t t,
                                     const std::vector<std::size_t>& ring, std::size_t count,
                                     std::vector<Occurrence>& out) const {
  const std::size_t mask = ring.size() - 1;
  // Every term reported here ends at `i`: the suffix after it is looked for once.
  std::size_t suffix = 0;
  int after = -1;  // -1 not yet looked for, 0 inside a longer word, 1 found
  for (; t >= 0; t = states_[static_cast<std::size_t>(t)].dict) {
    for (std::int32_t o = states_[static_cast<std::size_t>(t)].first_output; o >= 0;
         o = outputs_[static_cast<std::size_t>(o)].next) {
      const std::int32_t term = outputs_[static_cast<std::size_t>(o)].term;
      const std::size_t begin = ring[(count - term_symbols_[static_cast<std::size_t>(term)]) & mask];
      if (term_ends_word_[static_cast<std::size_t>(term)] == 0) {
        out.push_back({begin, i, i, term});
        continue;
      }
      if (after < 0) {
        suffix = turkish::suffix_end(text, i);
        after = turkish::at_word_end(text, suffix) ? 1 : 0;
      }
      if (after != 0) out.push_back({begin, i, suffix, term});
    }
  }
}

void TermMatcher::scan_automaton(std::string_view text, std::size_t from, bool valid,
                                 std::vector<Occurrence>& out) const {
  // Where each of the last ring_ symbols began, so a match's start is known from its
  // length in symbols although a blank stands for any run of white space.
  std::vector<std::size_t> ring(ring_, 0);
  const std::size_t mask = ring_ - 1;
  std::size_t count = 0;
  std::int32_t state = 0;
  bool prev_word = !turkish::at_word_start(text, from);
  bool in_space = false;
  const std::size_t n = text.size();
  for (std::size_t i = from; i < n;) {
    if (state == 0 && prev_word) {
      i = skip_word(text, i, valid);
      if (i == n) break;
    }
    const std::size_t at = i;
    const std::uint32_t info = scan_info(text, i);
    if ((info & kSpaceBit) != 0) {
      if (!in_space) {
        ring[count++ & mask] = at;
        state = step(state, kBlank);
      }
      in_space = true;
      prev_word = false;
      continue;
    }
    const bool word = (info & kWordBit) != 0;
    const auto symbol = static_cast<std::uint16_t>(info & 0xFFFF);
    // A word that starts at the root needs the automaton only when some term begins with
    // its first two symbols.
    if (word && !prev_word && state == 0 && any_second_[symbol] == 0 && !pair_may_start(symbol, text, i)) {
      in_space = false;
      prev_word = true;
      continue;
    }
    in_space = false;
    if (word && !prev_word) {
      ring[count++ & mask] = at;
      state = step(state, kWordStart);
    }
    prev_word = word;
    ring[count++ & mask] = at;
    state = step(state, symbol);
    report_ends(text, i, states_[static_cast<std::size_t>(state)].report, ring, count, out);
  }
}

// ---------------------------------------------------------------- anchored walks

namespace {

// Bytes that failed walks may read beyond the text's length before the matcher goes on
// as an automaton, which reads every character once.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

}  // namespace

std::size_t TermMatcher::walk(std::string_view text, std::size_t p, std::vector<Occurrence>& out) const {
  // The terms that start at `p`, which is a word start or a character that is no word
  // character: the trie alone, no failure links.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::int32_t state = 0;
  bool prev_word = false;
  bool in_space = false;
  std::size_t read = 0;
  for (std::size_t i = p; i < n;) {
    const unsigned char b = bytes[i];
    std::uint32_t info;
    if (b < 0x80) {
      info = near_[b];
      ++i;
    } else if ((b & 0xE0) == 0xC0) {
      info = near_[(static_cast<char32_t>(b & 0x1F) << 6) | (bytes[i + 1] & 0x3F)];
      i += 2;
    } else {
      const char32_t c = next_code_point(text, i);
      info = symbol_of(turkish::fold(c)) | (turkish::is_word_char(c) ? kWordBit : 0) |
             (is_space_char(c) ? kSpaceBit : 0);
    }
    ++read;
    if ((info & kSpaceBit) != 0) {
      if (!in_space && (state = child(state, kBlank)) < 0) break;
      in_space = true;
      prev_word = false;
      continue;
    }
    in_space = false;
    const bool word = (info & kWordBit) != 0;
    if (word && !prev_word && (state = child(state, kWordStart)) < 0) break;
    prev_word = word;
    if ((state = child(state, static_cast<std::uint16_t>(info & 0xFFFF))) < 0) break;
    // The suffix after `i` is looked for once, however many equal terms end here.
    std::size_t suffix = 0;
    int after = -1;  // -1 not yet looked for, 0 inside a longer word, 1 found
    for (std::int32_t o = states_[static_cast<std::size_t>(state)].first_output; o >= 0;
         o = outputs_[static_cast<std::size_t>(o)].next) {
      const std::int32_t term = outputs_[static_cast<std::size_t>(o)].term;
      if (term_ends_word_[static_cast<std::size_t>(term)] == 0) {
        out.push_back({p, i, i, term});
        continue;
      }
      if (after < 0) {
        suffix = turkish::suffix_end(text, i);
        after = turkish::at_word_end(text, suffix) ? 1 : 0;
      }
      if (after != 0) out.push_back({p, i, suffix, term});
    }
  }
  return read;
}

inline bool TermMatcher::may_start(const std::vector<std::uint64_t>& bits, std::string_view text,
                                   std::size_t p) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (p + 1 >= n) return true;
  const std::size_t k = (std::size_t{bytes[p]} << 8) | bytes[p + 1];
  if ((bits[k / 64] >> (k % 64) & 1) == 0) return false;
  if (&bits != &word_pairs_ || p + 2 >= n || (open_pairs_[k / 64] >> (k % 64) & 1) != 0) return true;
  const std::size_t t = triple_key(bytes[p], bytes[p + 1], bytes[p + 2]);
  return (word_triples_[t / 64] >> (t % 64) & 1) != 0;
}

inline std::uint32_t TermMatcher::char_info(std::string_view text, std::size_t at, std::size_t& next) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = bytes[at];
  if (b < 0x80) {
    next = at + 1;
    return near_[b];
  }
  if ((b & 0xE0) == 0xC0) {
    next = at + 2;
    return near_[(static_cast<char32_t>(b & 0x1F) << 6) | (bytes[at + 1] & 0x3F)];
  }
  next = at;
  const char32_t c = next_code_point(text, next);
  return turkish::is_word_char(c) ? kWordBit : 0;
}

inline bool TermMatcher::try_walk(const std::vector<std::uint64_t>& bits, std::string_view text, std::size_t p,
                                  std::size_t budget, std::size_t& read, std::vector<Occurrence>& out) const {
  if (!may_start(bits, text, p)) return true;
  if (read > budget) {
    scan_automaton(text, p, true, out);
    return false;
  }
  read += walk(text, p, out);
  return true;
}

namespace {

// The bytes of a text that boundary_bytes flags, found for a window of 64 at once: most
// words are shorter, so the next flagged byte is mostly a shift away.
class FlaggedBytes {
 public:
  FlaggedBytes(const unsigned char* bytes, std::size_t n) : bytes_(bytes), n_(n) { load(0); }

  // The first flagged byte at or after `i`, or n when there is none.
  std::size_t next(std::size_t i) {
    for (;;) {
      if (i >= n_) return n_;
      if (i < window_ || i >= window_ + 64) load(i);
      if (const std::uint64_t c = flags_ >> (i - window_); c != 0) return i + static_cast<std::size_t>(std::countr_zero(c));
      if (window_ + 64 >= n_) return n_;
      i = window_ + 64;
      load(i);
    }
  }

 private:
  void load(std::size_t at) {
    window_ = at;
    if (at + 64 <= n_) {
      flags_ = boundary_mask64(bytes_ + at);
    } else {
      unsigned char tail[64];
      std::memset(tail, 'a', sizeof tail);  // "a": never flagged
      std::memcpy(tail, bytes_ + at, n_ - at);
      flags_ = boundary_mask64(tail);
    }
  }

  const unsigned char* bytes_;
  std::size_t n_;
  std::size_t window_ = 0;
  std::uint64_t flags_ = 0;
};

// Where the character after the one that starts at `at` starts.
inline std::size_t char_start_after(const unsigned char* bytes, std::size_t n, std::size_t at) {
  ++at;
  while (at < n && (bytes[at] & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

void TermMatcher::find_all(std::string_view text, std::vector<Occurrence>& out, std::size_t walk_budget) const {
  if (term_count_ == 0 || text.empty()) return;
  if (walk_budget == 0 || !is_valid_utf8(text)) {
    scan_automaton(text, 0, is_valid_utf8(text), out);
    return;
  }
  // A term starts at a word start or at a character that is no word character, and both
  // follow or are a byte that boundary_bytes flags: from one such byte to the next, with
  // the first two bytes of the place filtered against the terms' beginnings, the trie is
  // walked where a term may start. Walks that read more than a budget go over to the
  // automaton, so that no text costs more than linear time.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t budget = walk_budget == kDefaultBudget ? kWalkBudget + n : walk_budget;
  std::size_t read = 0;
  std::size_t j = 0;
  if ((char_info(text, 0, j) & kWordBit) != 0 && !try_walk(word_pairs_, text, 0, budget, read, out)) return;
  FlaggedBytes flagged(bytes, n);
  for (std::size_t i = 0;;) {
    i = flagged.next(i);
    if (i >= n) return;
    // The common case first: one blank and an ASCII letter after it, where no term begins.
    if (bytes[i] == ' ' && !other_starts_ && i + 3 < n && bytes[i + 1] < 0x80 &&
        (near_[bytes[i + 1]] & kWordBit) != 0 && !may_start(word_pairs_, text, i + 1)) {
      i += 2;
      continue;
    }
    while ((bytes[i] & 0xC0) == 0x80) --i;  // back to the start of its character
    // A run of characters that are no word characters, each a possible start, then the
    // word after it.
    while (i < n && (char_info(text, i, j) & kWordBit) == 0) {
      if (other_starts_ && !try_walk(other_pairs_, text, i, budget, read, out)) return;
      i = j;
    }
    if (i < n) {
      if (!try_walk(word_pairs_, text, i, budget, read, out)) return;
      i = char_start_after(bytes, n, i);
    }
  }
}

}  // namespace orv
