// Leftmost-longest matching of many literal values in one text, for the replacement pass
// of masking.
//
// Thread safety: one matcher belongs to one thread; matchers on different threads share
// nothing (each thread keeps its own scratch memory between matchers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace orv {

class ValueMatcher {
 public:
  // `values[i]` is reported as i; empty values and values that are not valid UTF-8 (they
  // could match inside a character) are left out. Equal values: the first index wins.
  // `walk_budget`: bytes that failed walks from candidate starts may read before the
  // matcher turns into an automaton (0: at once); the result is the same for every budget.
  // `values` must outlive the matcher.
  ValueMatcher(const std::vector<std::string_view>& values, std::size_t walk_budget);
  ~ValueMatcher();
  ValueMatcher(const ValueMatcher&) = delete;
  ValueMatcher& operator=(const ValueMatcher&) = delete;

  struct Hit {
    std::size_t begin;
    std::size_t end;
    std::int32_t value;
  };

  // The leftmost, then longest, value occurrence starting at `from` or later. Calls for
  // one text go from left to right.
  std::optional<Hit> find(std::string_view text, std::size_t from);

 private:
  class Automaton;
  std::unique_ptr<Automaton> impl_;
};

}  // namespace orv
