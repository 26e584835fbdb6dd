/*
 * Builds place and court style names out of phrase occurrences that a matcher has already found in
 * a text. The constructor folds the phrase lists into one table with a bit mask of lists per
 * phrase, and works out for each rule where it may begin and end. The match step indexes the
 * occurrences by start, adds starts at numbers standing before a phrase, and lets a recursive walk
 * try each fitting rule from there. An occurrence's term is used as an index into the phrase
 * table, so it must count from this grammar's first phrase.
 */
#include "masking/phrase_grammar.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <unordered_map>

namespace orv {
namespace {

// The largest size_t, which stands for "no match" and is no position in a text.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Chamber and court numbers are short; a longer run of digits is no ordinal.
constexpr std::size_t kMaxOrdinalDigits = 3;

// The phrase with â, î, û (either case) written without the circumflex, or "" when it
// has none (TDK Yazım Kılavuzu, "Düzeltme İşareti": often left out in practice).
std::string without_circumflex(std::string_view s) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    switch (c) {
      case U'\u00E2': c = U'a'; changed = true; break;
      case U'\u00EE': c = U'i'; changed = true; break;
      case U'\u00FB': c = U'u'; changed = true; break;
      case U'\u00C2': c = U'A'; changed = true; break;
      case U'\u00CE': c = U'\u0130'; changed = true; break;
      case U'\u00DB': c = U'U'; changed = true; break;
      default: break;
    }
    append_utf8(out, c);
  }
  return changed ? out : std::string();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After a run of white space starting at `pos`: the position after it, or kNone when
// fewer than `at_least` characters of white space stand there.
std::size_t skip_blanks(std::string_view text, std::size_t pos, std::size_t at_least) {
  std::size_t n = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_space_char(next_code_point(text, next))) break;
    pos = next;
    ++n;
  }
  // With `at_least` 0 this is never kNone: `pos` itself comes back when no white space stands
  // there.
  return n >= at_least ? pos : kNone;
}

// The end of a run of ASCII digits at `pos` (pos itself when none).
std::size_t digits_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// kNone is tested first because std::max would take it for the longest end.
std::size_t longer(std::size_t a, std::size_t b) {
  if (a == kNone) return b;
  if (b == kNone) return a;
  return std::max(a, b);
}

bool by_begin(const TermMatcher::Occurrence& a, const TermMatcher::Occurrence& b) {
  return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
}

}  // namespace

PhraseGrammar::PhraseGrammar(const std::vector<std::vector<std::string_view>>& lists, std::vector<PhraseRule> rules) {
  for (PhraseRule& elements : rules) {
    Rule r;
    r.may_end.assign(elements.size(), 0);
    // Runs backwards because each flag depends on the next one. For elements A, B optional, C
    // required the flags are 0, 0, 1; with C optional too they are 1, 1, 1.
    for (std::size_t e = elements.size(); e-- > 0;) {
      r.may_end[e] = e + 1 == elements.size() || (r.may_end[e + 1] != 0 && elements[e + 1].optional);
    }
    // Collects what a match can start with: the leading optional elements and the first required
    // one, after which the loop stops.
    for (const PhraseElement& el : elements) {
      if (el.kind != PhraseElement::Kind::kCardinal) r.first_lists |= std::uint32_t{1} << el.list;
      if (el.kind != PhraseElement::Kind::kList) r.first_number = true;
      if (!el.optional) break;
    }
    r.elements = std::move(elements);
    rules_.push_back(std::move(r));
  }
  std::unordered_map<std::string, std::size_t> index;  // folded phrase -> its place
  const auto add = [&](const std::string& phrase, std::size_t list) {
    // Phrases that fold alike share one place, so a phrase in lists 0 and 2 gets the mask 5; the
    // first spelling is the one kept.
    auto [it, added] = index.try_emplace(turkish::fold_words(phrase), phrases_.size());
    if (added) {
      phrases_.push_back(phrase);
      lists_of_.push_back(0);
    }
    lists_of_[it->second] |= std::uint32_t{1} << list;
  };
  // Each list needs a bit in a 32-bit mask, so lists past the 32nd are not read.
  for (std::size_t l = 0; l < lists.size() && l < 32; ++l) {
    for (const std::string_view phrase : lists[l]) {
      add(std::string(phrase), l);
      if (std::string plain = without_circumflex(phrase); !plain.empty()) add(plain, l);
    }
  }
}

// Gives the end of the longest name that the elements from `e` on can make at `pos`, or kNone. All
// branches are tried, since a longer phrase here may leave nothing for the next element while a
// shorter one goes on.
std::size_t PhraseGrammar::extend(std::string_view text, const Found& found, const Rule& rule, std::size_t e,
                                  std::size_t pos) const {
  if (e == rule.elements.size() || pos == kNone || pos >= text.size()) return kNone;
  const PhraseElement& el = rule.elements[e];
  std::size_t best = el.optional ? extend(text, found, rule, e + 1, pos) : kNone;
  const bool may_end = rule.may_end[e] != 0;
  const bool last = e + 1 == rule.elements.size();
  const std::uint32_t bit = std::uint32_t{1} << el.list;
  if (el.kind == PhraseElement::Kind::kList || el.kind == PhraseElement::Kind::kOrdinal) {
    for (auto it = found.at(pos); it != found.all.end() && it->begin == pos; ++it) {
      if ((lists_of_[static_cast<std::size_t>(it->term)] & bit) == 0) continue;
      if (may_end && el.kind == PhraseElement::Kind::kList) best = longer(best, it->suffix_end);
      // A phrase with a suffix cannot be followed by another part, so the walk goes on only when
      // the occurrence ends without one.
      if (!last && it->suffix_end == it->end) {
        best = longer(best, extend(text, found, rule, e + 1, skip_blanks(text, it->end, 1)));
      }
    }
  }
  // Numbers are tried only with an element still to come, so a name ends in a kList phrase and
  // never in a number.
  if (last) return best;
  if (el.kind == PhraseElement::Kind::kOrdinal) {
    const std::size_t d = digits_end(text, pos);
    // "5." passes, also with no blank after it; "1234." has too many digits, and digits inside a
    // word are refused.
    if (d > pos && d - pos <= kMaxOrdinalDigits && d < text.size() && text[d] == '.' &&
        turkish::at_word_start(text, pos)) {
      best = longer(best, extend(text, found, rule, e + 1, skip_blanks(text, d + 1, 0)));
    }
  } else if (el.kind == PhraseElement::Kind::kCardinal) {
    const std::size_t d = digits_end(text, pos);
    if (d > pos && turkish::at_word_start(text, pos)) {
      best = longer(best, extend(text, found, rule, e + 1, skip_blanks(text, d, 1)));
    }
  }
  return best;
}

void PhraseGrammar::match(std::string_view text, std::vector<TermMatcher::Occurrence> occurrences,
                          std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  if (occurrences.empty()) return;
  Found found;
  found.all = std::move(occurrences);
  // Brings occurrences with the same start together, which Found::at and the loops over one start
  // rely on.
  std::sort(found.all.begin(), found.all.end(), by_begin);
  found.first.reserve(found.all.size());
  // try_emplace keeps the first index for a start, so the map points at the beginning of its run.
  for (std::size_t i = 0; i < found.all.size(); ++i) found.first.try_emplace(found.all[i].begin, i);
  // Names start at a phrase, or at a number that stands before one.
  std::vector<std::size_t> starts;
  starts.reserve(found.all.size());
  for (const TermMatcher::Occurrence& o : found.all) {
    if (!starts.empty() && starts.back() == o.begin) continue;
    starts.push_back(o.begin);
    std::size_t j = o.begin;
    std::size_t blanks = 0;
    while (j > 0) {
      std::size_t k = j;
      if (!is_space_char(prev_code_point(text, k))) break;
      j = k;
      ++blanks;
    }
    // In "5. Asliye" the full stop is stepped over and the digits end at 1; in "6698 sayılı" the
    // blank alone is enough. Digits that touch the phrase give no start.
    std::size_t digits_to = j;
    if (j > 0 && text[j - 1] == '.') {
      digits_to = j - 1;
    } else if (blanks == 0) {
      continue;
    }
    std::size_t s = digits_to;
    while (s > 0 && is_digit(text[s - 1])) --s;
    if (s < digits_to) starts.push_back(s);
  }
  // A number's start is pushed after the phrase it precedes, and two phrases at one place push it
  // twice: "5. Asliye" can give 3, 0, 3, 0, which becomes 0, 3.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (const std::size_t s : starts) {
    // Only the rules that can begin with what stands here.
    std::uint32_t lists = 0;
    for (auto it = found.at(s); it != found.all.end() && it->begin == s; ++it) {
      lists |= lists_of_[static_cast<std::size_t>(it->term)];
    }
    const bool number = is_digit(text[s]);
    std::size_t best = kNone;
    for (const Rule& rule : rules_) {
      if ((rule.first_lists & lists) == 0 && !(number && rule.first_number)) continue;
      best = longer(best, extend(text, found, rule, 0, s));
    }
    // Ranges come out by rising start, one per start. Those from different starts may overlap, as
    // when a name also matches without its leading number.
    if (best != kNone) out.emplace_back(s, best);
  }
}

}  // namespace orv
