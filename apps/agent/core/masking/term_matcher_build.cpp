// Building the automaton: the terms' symbols into a trie, the tables of symbols, the
// states laid out with their edges and rows, then their outputs and failure links.
#include "masking/term_matcher.h"
#include "masking/term_matcher_internal.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <unordered_map>

namespace orv {

using namespace term_matcher_internal;  // the symbols and hashes the scan reads too

namespace {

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

}  // namespace orv
