// A user's own terms, compiled for masking: mask terms (always masked, one token per
// term whatever its case and suffix in the text) and keep terms (never masked), with the
// built-in public bodies of ORV_KEEP=kamu among the keep terms when asked for. One
// automaton holds all of them, so a text is read once whatever their number.
//
// Thread safety: a TermSet is immutable; scan may run on several threads at once.
#pragma once

#include "masking/term_matcher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

class PhraseGrammar;

// The entity type of a mask term added without one.
inline constexpr std::string_view kTypeOzel = "OZEL";

// The rules a term must meet to be stored: 2 to 200 characters once trimmed, valid
// UTF-8, no control character (C0, DEL, C1) anywhere.
inline constexpr std::size_t kMinTermChars = 2;
inline constexpr std::size_t kMaxTermChars = 200;
bool is_term_text(std::string_view term);
// The type of a mask term follows the rule of the types that /mask/fields takes
// (is_field_type, with the always-on detectors): it goes to the cloud inside tokens, so it
// must read as a token's type and carry no value; empty means kTypeOzel.
bool is_term_type(std::string_view type);

struct MaskTerm {
  std::string term;  // as the user entered it: the value its token stands for
  std::string type;
};

class TermSet {
 public:
  // `public_bodies`: the grammar of ORV_KEEP=kamu, or nullptr; it must outlive the set.
  TermSet(std::vector<MaskTerm> mask, const std::vector<std::string>& keep, const PhraseGrammar* public_bodies);

  // No terms of either kind and no public bodies: masking goes as without a set.
  bool empty() const { return mask_.empty() && keep_count_ == 0 && grammar_ == nullptr; }
  const MaskTerm& mask_term(std::size_t i) const { return mask_[i]; }
  std::size_t state_count() const { return matcher_.state_count(); }

  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  struct MaskHit {
    std::size_t begin;
    std::size_t end;  // the suffix after it stays in clear
    std::int32_t term;
  };
  struct Scan {
    // Occurrences of mask terms that take a token: leftmost, then longest, in text order.
    std::vector<MaskHit> mask;
    // Occurrences of keep terms and public bodies (their suffix included), by begin.
    std::vector<Span> keep;
    // True when [begin, end) lies wholly inside one keep occurrence.
    bool kept(std::size_t begin, std::size_t end) const;

   private:
    friend class TermSet;
    std::vector<std::size_t> reach_;  // the largest end among keep[0..i]
  };
  Scan scan(std::string_view text) const;

 private:
  std::vector<MaskTerm> mask_;
  std::size_t keep_count_ = 0;
  const PhraseGrammar* grammar_ = nullptr;
  TermMatcher matcher_;  // mask terms, then keep terms, then the grammar's phrases
};

}  // namespace orv
