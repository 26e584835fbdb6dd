// Finds many terms (words and phrases) in a text the way a Turkish reader would: without
// regard to Turkish case, as whole words, a run of white space in the text standing for
// a blank of the term, and any suffix glued to the term's last word (directly, or after
// an apostrophe). One Aho-Corasick automaton over all terms reads the text once, on
// folded code points, walking the original text: no folded copy is made.
//
// Thread safety: a built matcher is immutable; find_all may run on several threads at
// once. Building throws std::bad_alloc only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class TermMatcher {
 public:
  // `terms[i]` is reported as i. Each term is trimmed; empty terms and terms that are not
  // valid UTF-8 are left out. Terms that compare equal are all reported.
  explicit TermMatcher(const std::vector<std::string_view>& terms);
  ~TermMatcher();
  TermMatcher(TermMatcher&&) noexcept;
  TermMatcher& operator=(TermMatcher&&) noexcept;

  struct Occurrence {
    std::size_t begin;       // byte offset of the term's first character
    std::size_t end;         // byte offset after the term's last character
    std::size_t suffix_end;  // after the suffix glued to it (`end` when there is none)
    std::int32_t term;
  };

  // Every occurrence of every term, overlapping ones included, appended to `out` in no
  // particular order. A term that begins with a word character starts at a word start;
  // one that ends with a word character is followed by its suffix and then by no word
  // character. `walk_budget`: the characters that walks of the trie from possible starts
  // may read before the automaton takes over (by default 64 Ki plus the text's length;
  // 0: the automaton at once); the result is the same for every budget.
  static constexpr std::size_t kDefaultBudget = static_cast<std::size_t>(-1);
  void find_all(std::string_view text, std::vector<Occurrence>& out, std::size_t walk_budget = kDefaultBudget) const;

  bool empty() const { return term_count_ == 0; }
  std::size_t state_count() const { return states_.size(); }

 private:
  struct Edge {
    std::uint16_t symbol;
    std::int32_t to;
  };
  struct Output {
    std::int32_t term;
    std::int32_t next;  // next output of the same state, -1 at the end
  };

  struct Trie;
  // Building, in this order: the terms into the trie, the tables of symbols, the states
  // laid out with their edges and rows, then their outputs and failure links.
  void add_terms(const std::vector<std::string_view>& terms, Trie& trie);
  void build_symbol_tables(const Trie& trie);
  std::vector<std::vector<std::int32_t>> lay_out_states(Trie& trie);
  void build_rows();
  void link_states(const std::vector<std::vector<std::int32_t>>& ends);

  std::uint16_t symbol_of(char32_t folded) const;
  // The character at `i`, whose table entry (symbol, kWordBit, kSpaceBit) it returns,
  // `i` moved past it; malformed UTF-8 reads as kOther.
  std::uint32_t scan_info(std::string_view text, std::size_t& i) const;
  // From `i`, inside a word, to the next character that is no word character (or the end).
  std::size_t skip_word(std::string_view text, std::size_t i, bool valid) const;
  // Whether some term begins with `symbol` and the symbol of the character at `i`.
  bool pair_may_start(std::uint16_t symbol, std::string_view text, std::size_t i) const;
  // The terms reported by state `t` and down its dictionary links, all ending at `i`.
  void report_ends(std::string_view text, std::size_t i, std::int32_t t, const std::vector<std::size_t>& ring,
                   std::size_t count, std::vector<Occurrence>& out) const;
  // The automaton from byte `from` (a character's start) on; `valid`: the text is UTF-8.
  void scan_automaton(std::string_view text, std::size_t from, bool valid, std::vector<Occurrence>& out) const;
  // The occurrences that start at `p`, by the trie alone; how many characters it read.
  std::size_t walk(std::string_view text, std::size_t p, std::vector<Occurrence>& out) const;
  // The child of `state` on `symbol`, or -1 (no failure links).
  std::int32_t child(std::int32_t state, std::uint16_t symbol) const {
    const State& st = states_[static_cast<std::size_t>(state)];
    if (st.edge_count == 1) return st.only_symbol == symbol ? st.only_child : -1;
    if (st.row >= 0) {
      const std::int32_t to = rows_[static_cast<std::size_t>(st.row) + symbol];
      return to > 0 ? to : -1;
    }
    const Edge* e = edges_.data() + st.first_edge;
    const Edge* end = e + st.edge_count;
    for (; e != end && e->symbol < symbol; ++e) {
    }
    return e != end && e->symbol == symbol ? e->to : -1;
  }
  // Whether a term may start at `p`, by its first two bytes (and three, for a word).
  bool may_start(const std::vector<std::uint64_t>& bits, std::string_view text, std::size_t p) const;
  // The table entry of the character at `at` (kWordBit is all find_all needs of it); `next`
  // is where the next one starts.
  std::uint32_t char_info(std::string_view text, std::size_t at, std::size_t& next) const;
  // A walk from `p` where a term may start there; false once the walks have read more
  // than `budget`, the automaton having gone on from `p`.
  bool try_walk(const std::vector<std::uint64_t>& bits, std::string_view text, std::size_t p, std::size_t budget,
                std::size_t& read, std::vector<Occurrence>& out) const;
  void build_start_filter(const std::vector<std::string_view>& terms);
  void add_triples(std::string_view term);
  std::int32_t step(std::int32_t state, std::uint16_t symbol) const {
    for (;;) {
      const State& st = states_[static_cast<std::size_t>(state)];
      if (st.row >= 0) {
        const std::int32_t to = rows_[static_cast<std::size_t>(st.row) + symbol];
        if (to >= 0) return to;  // the root's row is complete
      } else {
        const Edge* e = edges_.data() + st.first_edge;
        const Edge* end = e + st.edge_count;
        for (; e != end && e->symbol < symbol; ++e) {
        }
        if (e != end && e->symbol == symbol) return e->to;
      }
      state = st.fail;
    }
  }

  std::size_t term_count_ = 0;
  std::size_t symbol_count_ = 0;
  // Folded code point -> symbol: a table below kDirect, a sorted list above.
  std::vector<std::uint16_t> direct_;
  std::vector<std::pair<char32_t, std::uint16_t>> sparse_;
  // Original code point below U+0800 -> its folded symbol, with kWordBit and kSpaceBit.
  std::vector<std::uint32_t> near_;
  // The first two symbols of the terms that begin a word, hashed into bits: a word whose
  // first two do not hit is passed over without the automaton. `any_second_`: a term of
  // one character begins with this symbol.
  std::vector<std::uint64_t> pairs_;
  std::vector<std::uint8_t> any_second_;
  // The first two bytes a term may begin with in the text (any case), one bit each: of
  // the terms that begin with a word character, and of the others.
  std::vector<std::uint64_t> word_pairs_;
  std::vector<std::uint64_t> other_pairs_;
  bool other_starts_ = false;  // some term begins with a character that is no word character
  // The first three bytes of the terms that begin a word (hashed), and the first two after
  // which the third is not tested.
  std::vector<std::uint64_t> word_triples_;
  std::vector<std::uint64_t> open_pairs_;
  // States: children as sorted edges, dense rows for states with many children.
  struct State {
    std::int32_t first_edge = 0;
    std::int32_t edge_count = 0;
    std::int32_t row = -1;        // index into rows_, or -1
    std::int32_t fail = 0;
    std::int32_t first_output = -1;  // -1: none at this state
    std::int32_t dict = -1;          // nearest state down the fail chain with outputs
    std::int32_t report = -1;        // the first state whose outputs end here, or -1
    std::int32_t only_child = -1;    // the child of a state with one child
    std::uint16_t only_symbol = 0;   // and its symbol
  };
  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<std::int32_t> rows_;
  std::vector<Output> outputs_;
  std::vector<std::uint16_t> term_symbols_;  // length of each term in symbols
  std::vector<std::uint8_t> term_ends_word_;
  std::size_t ring_ = 1;  // power of two, at least the longest term in symbols
};

}  // namespace orv
