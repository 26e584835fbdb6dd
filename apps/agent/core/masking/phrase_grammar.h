// Names built from parts, such as "İstanbul Anadolu 5. Asliye Hukuk Mahkemesi": lists of
// phrases (places, kinds of court, chambers) and rules that join them, with numbers, into
// names. The phrases are found by a TermMatcher (they are handed to the caller's one
// automaton); the rules then join the occurrences that stand one after the other,
// separated by white space. Only the last part of a name may carry a suffix
// ("Mahkemesi'nin", "Başsavcılığına").
//
// Thread safety: immutable after construction; match may run on several threads at once.
#pragma once

#include "masking/term_matcher.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv {

struct PhraseElement {
  enum class Kind : std::uint8_t {
    kList,      // a phrase of list `list`
    kOrdinal,   // digits and a full stop ("5."), or a phrase of list `list` ("Beşinci")
    kCardinal,  // digits without a full stop ("6698")
  };
  Kind kind = Kind::kList;
  std::uint8_t list = 0;
  bool optional = false;
};

using PhraseRule = std::vector<PhraseElement>;

class PhraseGrammar {
 public:
  // `lists[i]` holds the phrases of list i (at most 32 lists). A phrase written with a
  // circumflex (â, î, û) is also found without it, as it is often written.
  PhraseGrammar(const std::vector<std::vector<std::string_view>>& lists, std::vector<PhraseRule> rules);

  // Every distinct phrase once, for the caller's matcher.
  const std::vector<std::string>& phrases() const { return phrases_; }

  // The names that the rules make of `found` (occurrences of phrases(), `term` relative to
  // it, in any order): [begin, end of the last part's suffix) for each start where a rule
  // matches, the longest there. Appended to `out`.
  void match(std::string_view text, std::vector<TermMatcher::Occurrence> found,
             std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  struct Rule {
    PhraseRule elements;
    std::vector<std::uint8_t> may_end;  // all elements after this one are optional
    std::uint32_t first_lists = 0;      // lists a match may begin with
    bool first_number = false;          // or a number
  };
  // The phrases found, by start, and where each start's run of them begins.
  struct Found {
    std::vector<TermMatcher::Occurrence> all;
    std::unordered_map<std::size_t, std::size_t> first;
    std::vector<TermMatcher::Occurrence>::const_iterator at(std::size_t pos) const {
      const auto it = first.find(pos);
      return it == first.end() ? all.end() : all.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
  };
  std::size_t extend(std::string_view text, const Found& found, const Rule& rule, std::size_t element,
                     std::size_t pos) const;

  std::vector<std::string> phrases_;
  std::vector<std::uint32_t> lists_of_;  // bit i: the phrase is in list i
  std::vector<Rule> rules_;
};

}  // namespace orv
