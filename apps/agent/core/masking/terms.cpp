/*
 * Compiles a user's mask and keep terms, plus optional grammar phrases, into one matcher and sorts
 * its occurrences in a text into spans to mask and spans to keep. The position of a term in the
 * list given to the matcher is its id, and scan() splits occurrences by id range alone. Mask hits
 * are then thinned until none overlap, while keep spans may overlap and are sorted for
 * Scan::kept(). scan() does not remove mask hits that lie in a keep span; kept() answers that
 * question separately.
 */
#include "masking/terms.h"

#include "masking/field_type.h"
#include "masking/phrase_grammar.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <span>

namespace orv {
namespace {

// The order mask, keep, phrases is a contract with scan(): with 3 mask and 2 keep terms, ids 0-2
// are mask, 3-4 keep, and 5 is the grammar's phrase 0.
std::vector<std::string_view> all_terms(const std::vector<MaskTerm>& mask, const std::vector<std::string>& keep,
                                        const PhraseGrammar* grammar) {
  std::vector<std::string_view> out;
  out.reserve(mask.size() + keep.size() + (grammar ? grammar->phrases().size() : 0));
  for (const MaskTerm& m : mask) out.emplace_back(m.term);
  for (const std::string& k : keep) out.emplace_back(k);
  if (grammar) {
    for (const std::string& p : grammar->phrases()) out.emplace_back(p);
  }
  return out;
}

// Takes a decoded code point, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_term_text(std::string_view term) {
  const std::string_view t = trim_view(term);
  if (!is_valid_utf8(t)) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++chars) {
    // next_code_point moves `i` on, so the loop counts characters, not bytes: two letters of two
    // bytes each count as 2.
    if (is_control(next_code_point(t, i))) return false;
  }
  return chars >= kMinTermChars && chars <= kMaxTermChars;
}

bool is_term_type(std::string_view type) { return type.empty() || is_field_type(type); }

TermSet::TermSet(std::vector<MaskTerm> mask, const std::vector<std::string>& keep, const PhraseGrammar* public_bodies)
    : mask_(std::move(mask)),
      keep_count_(keep.size()),
      grammar_(public_bodies),
      matcher_(all_terms(mask_, keep, public_bodies)) {}

bool TermSet::Scan::kept(std::size_t begin, std::size_t end) const {
  // The keep occurrences that begin at or before `begin`; one of them covers the span
  // when the farthest end among them reaches `end`.
  const auto it = std::upper_bound(keep.begin(), keep.end(), begin,
                                   [](std::size_t b, const Span& s) { return b < s.begin; });
  if (it == keep.begin()) return false;
  return reach_[static_cast<std::size_t>(it - keep.begin()) - 1] >= end;
}

TermSet::Scan TermSet::scan(std::string_view text) const {
  Scan scan;
  if (empty() || text.empty()) return scan;
  std::vector<TermMatcher::Occurrence> found;
  matcher_.find_all(text, found);
  if (found.empty()) return scan;
  const auto mask_count = static_cast<std::int32_t>(mask_.size());
  const auto keep_end = static_cast<std::int32_t>(mask_.size() + keep_count_);
  // The mask terms' occurrences moved to the front of `found`, in their order: no copy
  // of what may be most of them.
  std::vector<TermMatcher::Occurrence> phrases;
  std::size_t mask_found = 0;
  for (const TermMatcher::Occurrence& o : found) {
    if (o.term < mask_count) {
      // Safe in place: mask_found never passes the element being read.
      found[mask_found++] = o;
    } else if (o.term < keep_end) {
      scan.keep.push_back({o.begin, o.suffix_end});
    } else {
      phrases.push_back({o.begin, o.end, o.suffix_end, o.term - keep_end});
    }
  }
  const std::span<TermMatcher::Occurrence> masks(found.data(), mask_found);
  // Leftmost, then longest; equal terms: the first one entered. The matcher's walks give
  // them by start already (only its automaton does not).
  const auto by_start = [](const TermMatcher::Occurrence& a, const TermMatcher::Occurrence& b) {
    return a.begin < b.begin;
  };
  if (!std::is_sorted(masks.begin(), masks.end(), by_start)) std::stable_sort(masks.begin(), masks.end(), by_start);
  std::size_t taken_to = 0;
  for (std::size_t i = 0; i < masks.size();) {
    std::size_t j = i;
    const TermMatcher::Occurrence* best = &masks[i];
    for (; j < masks.size() && masks[j].begin == masks[i].begin; ++j) {
      const TermMatcher::Occurrence& o = masks[j];
      if (o.end > best->end || (o.end == best->end && o.term < best->term)) best = &o;
    }
    // A start inside the previous hit or its suffix is dropped: after a hit [0, 5) with suffix_end
    // 8, one at 6 goes and one at 8 stays.
    if (best->begin >= taken_to) {
      scan.mask.push_back({best->begin, best->end, best->term});
      taken_to = best->suffix_end;
    }
    i = j;
  }
  if (grammar_ && !phrases.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> names;
    grammar_->match(text, std::move(phrases), names);
    for (const auto& [b, e] : names) scan.keep.push_back({b, e});
  }
  // Grammar names were appended last, and kept() needs order by begin for its binary search.
  std::sort(scan.keep.begin(), scan.keep.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  scan.reach_.reserve(scan.keep.size());
  // Running maximum: ends 10, 4, 12 give 10, 10, 12, so a short span cannot hide a longer earlier
  // one.
  std::size_t reach = 0;
  for (const Span& s : scan.keep) {
    reach = std::max(reach, s.end);
    scan.reach_.push_back(reach);
  }
  return scan;
}

}  // namespace orv
