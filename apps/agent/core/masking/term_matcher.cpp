#include "masking/term_matcher.h"

#include "platform/thread_scratch.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv {
namespace {

// The automaton reads symbols, not code points: a run of white space is one blank, and a
// word start is marked by a symbol of its own before the word's first character. A term
// that begins with a word character begins with that mark, so it can only be found
// where a word starts, and the automaton does not wander through the middle of words:
// inside a word it stays at the root.
constexpr std::uint16_t kOther = 0;  // a character that no term holds
constexpr std::uint16_t kBlank = 1;
constexpr std::uint16_t kWordStart = 2;
constexpr std::uint16_t kFirstChar = 3;

// Code points below this have their symbol in a table (Latin letters with Turkish ones).
constexpr char32_t kDirect = 0x250;
// A state with this many children gets a full row.
constexpr std::size_t kRowFrom = 4;
// States this deep and shallower are numbered breadth first (the word-start mark and two
// characters).
constexpr std::size_t kTopDepth = 3;

// Code points below this (one and two bytes of UTF-8) are read through a table.
constexpr char32_t kNear = 0x800;
constexpr std::uint32_t kWordBit = 1u << 16;
constexpr std::uint32_t kSpaceBit = 1u << 17;
constexpr std::size_t kPairBits = std::size_t{1} << 16;
constexpr std::size_t kTripleBits = std::size_t{1} << 18;

std::size_t triple_key(unsigned b0, unsigned b1, unsigned b2) {
  const std::uint32_t x = (b0 << 16) | (b1 << 8) | b2;
  return (x * 0x9E3779B1u) >> (32 - 18);
}

std::size_t pair_key(std::uint32_t first, std::uint32_t second) { return (first * 65599u + second) & (kPairBits - 1); }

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

// The symbols of a trimmed term, the folded characters given symbols from `ids`.
std::vector<std::uint16_t> term_symbols(std::string_view term, std::unordered_map<char32_t, std::uint16_t>& ids,
                                        std::uint16_t& next_id, bool& ends_word) {
  std::vector<std::uint16_t> out;
  bool prev_word = false;
  bool in_space = false;
  ends_word = false;
  for (std::size_t i = 0; i < term.size();) {
    const char32_t c = next_code_point(term, i);
    if (is_space_char(c)) {
      if (!in_space) out.push_back(kBlank);
      in_space = true;
      prev_word = false;
      ends_word = false;
      continue;
    }
    in_space = false;
    const bool w = turkish::is_word_char(c);
    if (w && !prev_word) out.push_back(kWordStart);
    prev_word = w;
    ends_word = w;
    const char32_t f = turkish::fold(c);
    auto [it, added] = ids.try_emplace(f, next_id);
    if (added) {
      if (next_id == 0xFFFF) return {};  // more distinct characters than symbols: left out
      ++next_id;
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

TermMatcher::~TermMatcher() = default;
TermMatcher::TermMatcher(TermMatcher&&) noexcept = default;
TermMatcher& TermMatcher::operator=(TermMatcher&&) noexcept = default;

// The trie as it is first built: (parent, symbol) -> child.
struct TermMatcher::Trie {
  std::unordered_map<char32_t, std::uint16_t> ids;  // folded character -> symbol
  std::uint16_t next_id = kFirstChar;
  std::unordered_map<std::uint64_t, std::int32_t> children;
  std::vector<std::vector<std::int32_t>> ends = std::vector<std::vector<std::int32_t>>(1);  // terms ending at each state
  // The first two symbols after the word-start mark (kNoSecond: the term has one).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> word_starts;
  std::size_t longest = 1;
};

namespace {

constexpr std::uint16_t kNoSecond = 0xFFFF;

// The state the trie reaches on `symbols` from the root, added where it is missing.
std::int32_t insert_path(std::unordered_map<std::uint64_t, std::int32_t>& children,
                         std::vector<std::vector<std::int32_t>>& ends, const std::vector<std::uint16_t>& symbols) {
  std::int32_t s = 0;
  for (const std::uint16_t sym : symbols) {
    const std::uint64_t key = (static_cast<std::uint64_t>(s) << 16) | sym;
    auto [it, added] = children.try_emplace(key, static_cast<std::int32_t>(ends.size()));
    if (added) ends.emplace_back();
    s = it->second;
  }
  return s;
}

// The trie's states in their new order (old ids) and each old id's new one: breadth first
// down to kTopDepth, where most walks end and most text is read; below it each subtree in
// one piece, depth first, so that a long term's own states lie together. `flat`: the
// edges sorted by parent, those of state u from first_child[u] to first_child[u + 1].
void order_states(const std::vector<std::pair<std::uint64_t, std::int32_t>>& flat,
                  const std::vector<std::size_t>& first_child, std::vector<std::int32_t>& order,
                  std::vector<std::int32_t>& new_id) {
  const std::size_t count = new_id.size();
  order.reserve(count);
  const auto place = [&](std::int32_t old) {
    new_id[static_cast<std::size_t>(old)] = static_cast<std::int32_t>(order.size());
    order.push_back(old);
  };
  place(0);
  std::size_t level_begin = 0;
  for (std::size_t depth = 0; depth < kTopDepth; ++depth) {
    const std::size_t level_end = order.size();
    for (std::size_t q = level_begin; q < level_end; ++q) {
      const auto u = static_cast<std::size_t>(order[q]);
      for (std::size_t e = first_child[u]; e < first_child[u + 1]; ++e) place(flat[e].second);
    }
    level_begin = level_end;
  }
  const std::size_t frontier_end = order.size();
  std::vector<std::int32_t> stack;
  for (std::size_t q = level_begin; q < frontier_end; ++q) {
    stack.assign(1, order[q]);
    while (!stack.empty()) {
      const auto u = static_cast<std::size_t>(stack.back());
      stack.pop_back();
      if (new_id[u] < 0) place(static_cast<std::int32_t>(u));
      for (std::size_t e = first_child[u + 1]; e-- > first_child[u];) stack.push_back(flat[e].second);
    }
  }
}

}  // namespace

TermMatcher::TermMatcher(const std::vector<std::string_view>& terms) {
  Trie trie;
  add_terms(terms, trie);
  build_symbol_tables(trie);
  link_states(lay_out_states(trie));
  build_start_filter(terms);
}

void TermMatcher::add_terms(const std::vector<std::string_view>& terms, Trie& trie) {
  term_symbols_.assign(terms.size(), 0);
  term_ends_word_.assign(terms.size(), 0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::string_view term = trim_view(terms[t]);
    if (term.empty() || !is_valid_utf8(term)) continue;
    bool ends_word = false;
    const std::vector<std::uint16_t> symbols = term_symbols(term, trie.ids, trie.next_id, ends_word);
    if (symbols.empty() || symbols.size() > 0xFFFF) continue;
    const std::int32_t s = insert_path(trie.children, trie.ends, symbols);
    trie.ends[static_cast<std::size_t>(s)].push_back(static_cast<std::int32_t>(t));
    if (symbols[0] == kWordStart) {
      trie.word_starts.emplace_back(symbols[1], symbols.size() > 2 ? symbols[2] : kNoSecond);
    }
    term_symbols_[t] = static_cast<std::uint16_t>(symbols.size());
    term_ends_word_[t] = ends_word ? 1 : 0;
    trie.longest = std::max(trie.longest, symbols.size());
    ++term_count_;
  }
}

void TermMatcher::build_symbol_tables(const Trie& trie) {
  symbol_count_ = trie.next_id;
  pairs_.assign(kPairBits / 64, 0);
  any_second_.assign(symbol_count_, 0);
  for (const auto& [first, second] : trie.word_starts) {
    if (second == kNoSecond) {
      any_second_[first] = 1;
    } else {
      const std::size_t k = pair_key(first, second);
      pairs_[k / 64] |= std::uint64_t{1} << (k % 64);
    }
  }
  while (ring_ < trie.longest) ring_ <<= 1;

  direct_.assign(kDirect, kOther);
  for (const auto& [c, id] : trie.ids) {
    if (c < kDirect) {
      direct_[c] = id;
    } else {
      sparse_.emplace_back(c, id);
    }
  }
  std::sort(sparse_.begin(), sparse_.end());
  near_.resize(kNear);
  for (char32_t c = 0; c < kNear; ++c) {
    near_[c] = symbol_of(turkish::fold(c)) | (turkish::is_word_char(c) ? kWordBit : 0) |
               (is_space_char(c) ? kSpaceBit : 0);
  }
}

std::vector<std::vector<std::int32_t>> TermMatcher::lay_out_states(Trie& trie) {
  // Children as sorted edges, one run per state, the states in the order of order_states:
  // the shallow states, where most of the text is read, lie together.
  const std::size_t count = trie.ends.size();
  std::vector<std::pair<std::uint64_t, std::int32_t>> flat(trie.children.begin(), trie.children.end());
  trie.children = {};
  std::sort(flat.begin(), flat.end());
  std::vector<std::size_t> first_child(count + 1, 0);
  for (const auto& f : flat) ++first_child[static_cast<std::size_t>(f.first >> 16) + 1];
  for (std::size_t s = 0; s < count; ++s) first_child[s + 1] += first_child[s];
  std::vector<std::int32_t> new_id(count, -1);
  std::vector<std::int32_t> order;
  order_states(flat, first_child, order, new_id);
  states_.assign(count, State{});
  edges_.reserve(flat.size());
  for (std::size_t q = 0; q < count; ++q) {
    const auto u = static_cast<std::size_t>(order[q]);
    State& st = states_[q];
    st.first_edge = static_cast<std::int32_t>(edges_.size());
    st.edge_count = static_cast<std::int32_t>(first_child[u + 1] - first_child[u]);
    for (std::size_t e = first_child[u]; e < first_child[u + 1]; ++e) {
      edges_.push_back({static_cast<std::uint16_t>(flat[e].first & 0xFFFF), new_id[static_cast<std::size_t>(flat[e].second)]});
    }
  }
  std::vector<std::vector<std::int32_t>> ends(count);
  for (std::size_t s = 0; s < count; ++s) ends[static_cast<std::size_t>(new_id[s])] = std::move(trie.ends[s]);
  build_rows();
  return ends;
}

void TermMatcher::build_rows() {
  for (std::size_t s = 0; s < states_.size(); ++s) {
    State& st = states_[s];
    if (st.edge_count == 1) {
      st.only_child = edges_[static_cast<std::size_t>(st.first_edge)].to;
      st.only_symbol = edges_[static_cast<std::size_t>(st.first_edge)].symbol;
    }
    if (s != 0 && static_cast<std::size_t>(st.edge_count) < kRowFrom) continue;
    st.row = static_cast<std::int32_t>(rows_.size());
    rows_.resize(rows_.size() + symbol_count_, s == 0 ? 0 : -1);
    for (std::int32_t e = 0; e < st.edge_count; ++e) {
      const Edge& edge = edges_[static_cast<std::size_t>(st.first_edge + e)];
      rows_[static_cast<std::size_t>(st.row) + edge.symbol] = edge.to;
    }
  }
}

void TermMatcher::link_states(const std::vector<std::vector<std::int32_t>>& ends) {
  // Outputs, then failure and dictionary links breadth first.
  const std::size_t count = states_.size();
  for (std::size_t s = 0; s < count; ++s) {
    for (auto it = ends[s].rbegin(); it != ends[s].rend(); ++it) {
      outputs_.push_back({*it, states_[s].first_output});
      states_[s].first_output = static_cast<std::int32_t>(outputs_.size() - 1);
    }
  }
  std::vector<std::int32_t> queue;
  queue.reserve(count);
  queue.push_back(0);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const auto u = static_cast<std::size_t>(queue[q]);
    const State& su = states_[u];
    for (std::int32_t e = 0; e < su.edge_count; ++e) {
      const Edge& edge = edges_[static_cast<std::size_t>(su.first_edge + e)];
      State& v = states_[static_cast<std::size_t>(edge.to)];
      const std::int32_t f = u == 0 ? 0 : step(su.fail, edge.symbol);
      const State& sf = states_[static_cast<std::size_t>(f)];
      v.fail = f;
      v.dict = sf.first_output >= 0 ? f : sf.dict;
      v.report = v.first_output >= 0 ? edge.to : v.dict;
      queue.push_back(edge.to);
    }
  }
}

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

// Every code point that folds to `folded`, itself included (the inverse of the fold, made
// once from the whole code space).
const std::vector<char32_t>& unfolded(char32_t folded) {
  static const std::unordered_map<char32_t, std::vector<char32_t>> inverse = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> m;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const char32_t f = turkish::fold(c);
      if (f != c) m[f].push_back(c);
    }
    return m;
  }();
  static ThreadScratch<std::vector<char32_t>> scratch;
  std::vector<char32_t>& out = scratch.get();
  out.assign(1, folded);
  if (const auto it = inverse.find(folded); it != inverse.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The first bytes of the white-space characters.
constexpr unsigned char kSpaceLeads[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0xC2, 0xE1, 0xE2, 0xE3};

// Bytes that failed walks may read beyond the text's length before the matcher goes on
// as an automaton, which reads every character once.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

}  // namespace

void TermMatcher::build_start_filter(const std::vector<std::string_view>& terms) {
  word_pairs_.assign(kPairBits / 64, 0);
  other_pairs_.assign(kPairBits / 64, 0);
  const auto set = [](std::vector<std::uint64_t>& bits, unsigned b0, unsigned b1) {
    const std::size_t k = (b0 << 8) | b1;
    bits[k / 64] |= std::uint64_t{1} << (k % 64);
  };
  for (const std::string_view raw : terms) {
    const std::string_view term = trim_view(raw);
    if (term.empty() || !is_valid_utf8(term)) continue;
    std::size_t i = 0;
    const char32_t c0 = next_code_point(term, i);
    std::vector<std::uint64_t>& bits = turkish::is_word_char(c0) ? word_pairs_ : other_pairs_;
    if (!turkish::is_word_char(c0)) other_starts_ = true;
    std::vector<unsigned> seconds;  // first bytes the character after the first may have
    if (i == term.size()) {
      for (unsigned b = 0; b < 256; ++b) seconds.push_back(b);
    } else {
      const char32_t c1 = next_code_point(term, i);
      if (is_space_char(c1)) {
        seconds.assign(std::begin(kSpaceLeads), std::end(kSpaceLeads));
      } else {
        for (const char32_t v : unfolded(turkish::fold(c1))) seconds.push_back(static_cast<unsigned char>(utf8_of(v)[0]));
      }
    }
    for (const char32_t v : std::vector<char32_t>(unfolded(turkish::fold(c0)))) {
      const std::string u = utf8_of(v);
      if (u.size() >= 2) {
        set(bits, static_cast<unsigned char>(u[0]), static_cast<unsigned char>(u[1]));
      } else {
        for (const unsigned b : seconds) set(bits, static_cast<unsigned char>(u[0]), b);
      }
    }
    if (&bits == &word_pairs_) add_triples(term);
  }
}

void TermMatcher::add_triples(std::string_view term) {
  // The first three bytes the term may have in the text, in any case. Where they are not
  // all fixed (white space, or the term's end, within them) its first two bytes are
  // marked open: no third byte is tested after them.
  if (word_triples_.empty()) {
    word_triples_.assign(kTripleBits / 64, 0);
    open_pairs_.assign(kPairBits / 64, 0);
  }
  const auto open_pair = [&](unsigned b0, int b1) {
    for (unsigned b = b1 < 0 ? 0 : static_cast<unsigned>(b1); b <= (b1 < 0 ? 255u : static_cast<unsigned>(b1)); ++b) {
      const std::size_t k = (b0 << 8) | b;
      open_pairs_[k / 64] |= std::uint64_t{1} << (k % 64);
    }
  };
  std::vector<std::string> prefixes{std::string()};
  bool open = false;
  for (std::size_t i = 0; i < term.size();) {
    if (std::all_of(prefixes.begin(), prefixes.end(), [](const std::string& p) { return p.size() >= 3; })) break;
    const char32_t c = next_code_point(term, i);
    if (is_space_char(c)) {
      open = true;
      break;
    }
    std::vector<std::string> next;
    const std::vector<char32_t> variants = unfolded(turkish::fold(c));
    for (const std::string& p : prefixes) {
      if (p.size() >= 3) {
        next.push_back(p);
        continue;
      }
      for (const char32_t v : variants) next.push_back(p + utf8_of(v));
    }
    prefixes = std::move(next);
    if (prefixes.size() > 4096) {  // a term of unusual letters: its pairs stay open
      open = true;
      break;
    }
  }
  for (const std::string& p : prefixes) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    if (p.size() >= 3 && !open) {
      const std::size_t k = triple_key(b(0), b(1), b(2));
      word_triples_[k / 64] |= std::uint64_t{1} << (k % 64);
    } else if (p.size() >= 2) {
      open_pair(b(0), b(1));
    } else if (!p.empty()) {
      open_pair(b(0), -1);
    }
  }
  if (open) {
    // A prefix that reached three bytes before the blank is still fixed.
    for (const std::string& p : prefixes) {
      if (p.size() >= 3) {
        const std::size_t k = triple_key(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                                         static_cast<unsigned char>(p[2]));
        word_triples_[k / 64] |= std::uint64_t{1} << (k % 64);
      }
    }
  }
}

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
