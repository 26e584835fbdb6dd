// Masking with a user's terms: the mask terms are the first detector and the keep terms
// the last filter. Used by mask_texts when the user has terms or ORV_KEEP is set; without
// either, masking goes its old way and nothing here runs.
#pragma once

#include "masking/masking.h"
#include "masking/terms.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::term_masking {

// One replacement of the final pass: a value detected elsewhere, replaced wherever it
// stands, or an occurrence of a mask term.
struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::int32_t index;  // into TermPlan::literal, or the mask term
  bool term;
};

struct TermPlan {
  // What takes tokens, in order: the mask terms found (their values as entered, in the
  // order of their first occurrence), then what the other detectors found, without the
  // values that stand in the text only inside occurrences of keep terms.
  DetectionResult found;
  // The other detectors' values that take part in the replacement, and its steps.
  std::vector<std::string> literal;
  std::vector<Replacement> steps;
};

// Scans `text` for the set's terms and joins its occurrences with `detected` (the other
// detectors' result for the same text).
TermPlan plan(const TermSet& terms, std::string_view text, const DetectionResult& detected);

// The masked text: each step's occurrence replaced by the token of its value; `token_of`
// gives the token of a value of `found`.
template <class TokenOf>
std::string assemble(std::string_view text, const TermSet& terms, const TermPlan& p, const TokenOf& token_of) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Replacement& r : p.steps) {
    out.append(text, pos, r.begin - pos);
    out += r.term ? token_of(terms.mask_term(static_cast<std::size_t>(r.index)).term)
                  : token_of(p.literal[static_cast<std::size_t>(r.index)]);
    pos = r.end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace orv::term_masking
