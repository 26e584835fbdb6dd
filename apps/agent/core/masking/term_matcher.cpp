#include "masking/term_matcher.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <unordered_map>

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
constexpr std::size_t kRowFrom = 8;

bool ascii_word(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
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

TermMatcher::TermMatcher(const std::vector<std::string_view>& terms) {
  std::unordered_map<char32_t, std::uint16_t> ids;
  std::uint16_t next_id = kFirstChar;
  // The trie, first as (parent, symbol) -> child.
  std::unordered_map<std::uint64_t, std::int32_t> children;
  std::vector<std::vector<std::int32_t>> ends(1);  // terms ending at each state
  std::size_t longest = 1;
  term_symbols_.assign(terms.size(), 0);
  term_ends_word_.assign(terms.size(), 0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::string_view term = trim_view(terms[t]);
    if (term.empty() || !is_valid_utf8(term)) continue;
    bool ends_word = false;
    const std::vector<std::uint16_t> symbols = term_symbols(term, ids, next_id, ends_word);
    if (symbols.empty() || symbols.size() > 0xFFFF) continue;
    std::int32_t s = 0;
    for (const std::uint16_t sym : symbols) {
      const std::uint64_t key = (static_cast<std::uint64_t>(s) << 16) | sym;
      auto [it, added] = children.try_emplace(key, static_cast<std::int32_t>(ends.size()));
      if (added) ends.emplace_back();
      s = it->second;
    }
    ends[static_cast<std::size_t>(s)].push_back(static_cast<std::int32_t>(t));
    term_symbols_[t] = static_cast<std::uint16_t>(symbols.size());
    term_ends_word_[t] = ends_word ? 1 : 0;
    longest = std::max(longest, symbols.size());
    ++term_count_;
  }
  symbol_count_ = next_id;
  while (ring_ < longest) ring_ <<= 1;

  direct_.assign(kDirect, kOther);
  for (const auto& [c, id] : ids) {
    if (c < kDirect) {
      direct_[c] = id;
    } else {
      sparse_.emplace_back(c, id);
    }
  }
  std::sort(sparse_.begin(), sparse_.end());

  // Children as sorted edges, one run per state.
  const std::size_t states = ends.size();
  std::vector<std::pair<std::uint64_t, std::int32_t>> flat(children.begin(), children.end());
  children = {};
  std::sort(flat.begin(), flat.end());
  first_edge_.assign(states, 0);
  edge_count_.assign(states, 0);
  edges_.reserve(flat.size());
  for (const auto& [key, child] : flat) {
    const auto parent = static_cast<std::size_t>(key >> 16);
    if (edge_count_[parent] == 0) first_edge_[parent] = static_cast<std::int32_t>(edges_.size());
    ++edge_count_[parent];
    edges_.push_back({static_cast<std::uint16_t>(key & 0xFFFF), child});
  }
  row_of_.assign(states, -1);
  for (std::size_t s = 0; s < states; ++s) {
    if (s != 0 && edge_count_[s] < kRowFrom) continue;
    row_of_[s] = static_cast<std::int32_t>(rows_.size());
    rows_.resize(rows_.size() + symbol_count_, s == 0 ? 0 : -1);
    for (std::size_t e = 0; e < edge_count_[s]; ++e) {
      const Edge& edge = edges_[static_cast<std::size_t>(first_edge_[s]) + e];
      rows_[static_cast<std::size_t>(row_of_[s]) + edge.symbol] = edge.to;
    }
  }

  // Outputs, then failure and dictionary links breadth first.
  first_output_.assign(states, -1);
  for (std::size_t s = 0; s < states; ++s) {
    for (auto it = ends[s].rbegin(); it != ends[s].rend(); ++it) {
      outputs_.push_back({*it, first_output_[s]});
      first_output_[s] = static_cast<std::int32_t>(outputs_.size() - 1);
    }
  }
  fail_.assign(states, 0);
  dict_.assign(states, -1);
  std::vector<std::int32_t> queue;
  queue.reserve(states);
  queue.push_back(0);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const auto u = static_cast<std::size_t>(queue[q]);
    for (std::size_t e = 0; e < edge_count_[u]; ++e) {
      const Edge& edge = edges_[static_cast<std::size_t>(first_edge_[u]) + e];
      const auto v = static_cast<std::size_t>(edge.to);
      const std::int32_t f = u == 0 ? 0 : step(fail_[u], edge.symbol);
      fail_[v] = f;
      dict_[v] = first_output_[static_cast<std::size_t>(f)] >= 0 ? f : dict_[static_cast<std::size_t>(f)];
      queue.push_back(edge.to);
    }
  }
}

std::uint16_t TermMatcher::symbol_of(char32_t folded) const {
  if (folded < kDirect) return direct_[folded];
  const auto it = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(folded, std::uint16_t{0}));
  return it != sparse_.end() && it->first == folded ? it->second : kOther;
}

std::int32_t TermMatcher::step(std::int32_t state, std::uint16_t symbol) const {
  for (;;) {
    const auto s = static_cast<std::size_t>(state);
    if (const std::int32_t row = row_of_[s]; row >= 0) {
      const std::int32_t to = rows_[static_cast<std::size_t>(row) + symbol];
      if (to >= 0) return to;  // the root's row is complete
    } else {
      const Edge* e = edges_.data() + first_edge_[s];
      const Edge* end = e + edge_count_[s];
      for (; e != end && e->symbol < symbol; ++e) {
      }
      if (e != end && e->symbol == symbol) return e->to;
    }
    state = fail_[s];
  }
}

void TermMatcher::find_all(std::string_view text, std::vector<Occurrence>& out) const {
  if (term_count_ == 0) return;
  // Where each of the last ring_ symbols began, so a match's start is known from its
  // length in symbols although a blank stands for any run of white space.
  std::vector<std::size_t> ring(ring_, 0);
  const std::size_t mask = ring_ - 1;
  std::size_t count = 0;
  std::int32_t state = 0;
  bool prev_word = false;
  bool in_space = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t at = i;
    const unsigned char b = bytes[i];
    char32_t c;
    bool word;
    std::uint16_t symbol;
    if (b < 0x80) {
      ++i;
      if (b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F)) {
        if (!in_space) {
          ring[count++ & mask] = at;
          state = step(state, kBlank);
        }
        in_space = true;
        prev_word = false;
        continue;
      }
      word = ascii_word(b);
      symbol = direct_[b == 'I' ? 0x131 : (b >= 'A' && b <= 'Z' ? b + 0x20 : b)];
    } else {
      c = next_code_point(text, i);
      if (is_space_char(c)) {
        if (!in_space) {
          ring[count++ & mask] = at;
          state = step(state, kBlank);
        }
        in_space = true;
        prev_word = false;
        continue;
      }
      word = turkish::is_word_char(c);
      symbol = c == kInvalidCodePoint ? kOther : symbol_of(turkish::fold(c));
    }
    in_space = false;
    if (word && !prev_word) {
      ring[count++ & mask] = at;
      state = step(state, kWordStart);
    }
    prev_word = word;
    ring[count++ & mask] = at;
    state = step(state, symbol);
    const auto s = static_cast<std::size_t>(state);
    std::int32_t t = first_output_[s] >= 0 ? state : dict_[s];
    for (; t >= 0; t = dict_[static_cast<std::size_t>(t)]) {
      for (std::int32_t o = first_output_[static_cast<std::size_t>(t)]; o >= 0;
           o = outputs_[static_cast<std::size_t>(o)].next) {
        const std::int32_t term = outputs_[static_cast<std::size_t>(o)].term;
        const std::size_t begin = ring[(count - term_symbols_[static_cast<std::size_t>(term)]) & mask];
        std::size_t suffix = i;
        if (term_ends_word_[static_cast<std::size_t>(term)] != 0) {
          suffix = turkish::suffix_end(text, i);
          if (!turkish::at_word_end(text, suffix)) continue;  // inside a longer word
        }
        out.push_back({begin, i, suffix, term});
      }
    }
  }
}

}  // namespace orv
