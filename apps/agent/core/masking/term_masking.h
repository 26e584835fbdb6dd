// Masking with a user's terms: the mask terms are the first detector and the keep terms
// the last filter. Used by mask_texts when the user has terms or ORV_KEEP is set; without
// either, masking goes its old way and nothing here runs.
#pragma once

#include "masking/masking.h"
#include "masking/terms.h"
#include "masking/value_matcher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::term_masking {

class TermPlan {
 public:
  // Scans `text` for the set's terms and joins their occurrences with `detected` (the
  // other detectors' result for the same text), which the plan keeps.
  TermPlan(const TermSet& terms, std::string_view text, DetectionResult detected);
  ~TermPlan();
  TermPlan(const TermPlan&) = delete;
  TermPlan& operator=(const TermPlan&) = delete;

  // What takes tokens, in order: the mask terms found (each value the term as entered, in
  // the order of first occurrence), then what the other detectors found, without the
  // values that stand in the text only inside occurrences of keep terms.
  DetectionResult found;

  // Appends the replacement's occurrences, in text order, each naming its value by its
  // index in `values` (found's distinct values in token order).
  void place(std::span<const std::string_view> values, std::vector<ValueMatcher::Hit>& out) const;

  // Whether a value of another detector still stands in the text that `placed` leaves,
  // outside keep occurrences (the leak check of masking, which a kept value must not trip;
  // mask terms are found through case and suffixes, so their occurrences are what counts).
  bool leaves_a_value(std::string_view text, std::span<const ValueMatcher::Hit> placed) const;

 private:
  struct Step {
    std::size_t begin;
    std::size_t end;
    std::int32_t index;  // into literal_, or the mask term
    bool term;
  };
  const TermSet& terms_;
  TermSet::Scan scan_;
  // The other detectors' values, replaced wherever they stand, and their matcher; held
  // apart so that the matcher's view of them stays put.
  struct Literal;
  std::unique_ptr<Literal> literal_;
  std::vector<Step> steps_;
};

}  // namespace orv::term_masking
