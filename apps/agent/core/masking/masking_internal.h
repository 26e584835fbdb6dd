// Pieces of the masking engine that tests reach directly.
#pragma once

#include "masking/value_matcher.h"
#include "ner_api/ner_provider.h"

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class DetectionResult;

namespace masking_internal {

// Untyped texts of one request go to the recognizer together, up to about this many
// bytes a run (a longer text in pieces of it): short fields then fill whole windows
// instead of taking one run and one window each, and the recognizer's own memory, many
// times its text, stays that of a text of this size.
inline constexpr std::size_t kNamesBatchBytes = std::size_t{64} << 10;

// The recognizer's step for one text (names_step.cpp); false when names were not searched
// in it. A failing recognizer ends its own step only: what was found so far stays.
bool add_names(std::string_view text, const NerComponent* ner, DetectionResult& result);

// The same for `texts` at once, each with its own result; false when the recognizer failed
// on the batch (then names were searched in none of them).
bool add_names_batch(const NerComponent* ner, std::span<const std::string_view> texts,
                     std::span<DetectionResult* const> results);

// Where a text longer than a batch is cut for the recognizer, at most `limit` bytes in.
std::size_t names_cut(std::string_view text, std::size_t limit);

// The provider's recognizer; throws NerUnavailable when it refuses and `wait` is set.
NerLookup ask(NerProvider& provider, bool wait);

// One left-to-right pass over `text`: at each position the longest of `values` that starts
// there is replaced by the token of the same index, and the scan goes on after it; where
// none starts, the character is copied. Matching is exact and byte-wise; values that are
// empty or not valid UTF-8 never match. `tokens` has one entry per value.
std::string replace_values(std::string_view text, const std::vector<std::string_view>& values,
                           const std::vector<std::string>& tokens);

// replace_values with the matcher's walk budget given: the bytes that failed walks from
// candidate starts may read before the matcher builds its failure links and goes on as an
// automaton (replace_values allows 64 KiB plus the lengths of the text and the values).
// 0 starts as an automaton; a small budget switches part-way through the text. The
// result is the same for every budget.
std::string replace_values_with_budget(std::string_view text, const std::vector<std::string_view>& values,
                                       const std::vector<std::string>& tokens, std::size_t walk_budget);

// The occurrences that one text's replacement will put tokens in place of, left to right.
using Occurrences = std::vector<ValueMatcher::Hit>;

// Where the replacement's plan can be changed from outside, so that a test can make it
// miss an occurrence and see the check before any token is recorded refuse the text.
// Empty in the product.
class ReplacementSeam {
  friend struct MaskingTestAccess;
  static std::atomic<void (*)(Occurrences&, std::size_t)> tamper;

 public:
  // `found` from index `first` on holds one text's occurrences.
  static void apply(Occurrences& found, std::size_t first) {
    if (const auto f = tamper.load(std::memory_order_acquire)) f(found, first);
  }
};

}  // namespace masking_internal
}  // namespace orv
