#include "masking/term_masking.h"

#include "masking/value_matcher.h"
#include "text/unicode_text.h"

#include <optional>
#include <unordered_set>

namespace orv::term_masking {
namespace {

// As in the plain replacement pass: walks from candidate starts may read this much more
// than the text and the values before the matcher links itself into an automaton.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

}  // namespace

TermPlan plan(const TermSet& terms, std::string_view text, const DetectionResult& detected) {
  TermPlan p;
  const TermSet::Scan scan = terms.scan(text);
  // The first detector: a mask term's value is the term as entered, whatever the text
  // made of its case and suffix.
  for (const TermSet::MaskHit& h : scan.mask) {
    const MaskTerm& t = terms.mask_term(static_cast<std::size_t>(h.term));
    p.found.add(t.type, t.term);
  }

  std::unordered_set<std::string_view> distinct;
  for (const DetectionResult::Entry& e : detected.entries()) {
    for (const std::string& v : e.values) {
      if (distinct.insert(v).second) p.literal.push_back(v);
    }
  }
  std::vector<std::string_view> values(p.literal.begin(), p.literal.end());
  std::size_t budget = kWalkBudget + text.size();
  for (const std::string_view v : values) budget += v.size();
  ValueMatcher matcher(values, budget);

  // One pass, left to right, as without terms (the leftmost occurrence wins, then the
  // longest; a mask term wins a tie), except that an occurrence lying wholly inside a keep
  // occurrence is passed over by one character, so that it takes nothing from the others.
  std::vector<std::uint8_t> taken(values.size(), 0);
  std::vector<std::uint8_t> kept(values.size(), 0);
  const auto next_value = [&](std::size_t from) -> std::optional<ValueMatcher::Hit> {
    for (;;) {
      const std::optional<ValueMatcher::Hit> h = values.empty() ? std::nullopt : matcher.find(text, from);
      if (!h || !scan.kept(h->begin, h->end)) return h;
      kept[static_cast<std::size_t>(h->value)] = 1;
      from = h->begin;
      next_code_point(text, from);
    }
  };
  std::optional<ValueMatcher::Hit> value_hit;
  bool value_hit_fresh = false;
  std::size_t pos = 0;
  std::size_t k = 0;
  for (;;) {
    while (k < scan.mask.size() && scan.mask[k].begin < pos) ++k;
    if (!value_hit_fresh || (value_hit && value_hit->begin < pos)) {
      value_hit = next_value(pos);
      value_hit_fresh = true;
    }
    const TermSet::MaskHit* m = k < scan.mask.size() ? &scan.mask[k] : nullptr;
    if (m == nullptr && !value_hit) break;
    if (m != nullptr &&
        (!value_hit || m->begin < value_hit->begin || (m->begin == value_hit->begin && m->end >= value_hit->end))) {
      p.steps.push_back({m->begin, m->end, m->term, true});
      pos = m->end;
      ++k;
    } else {
      p.steps.push_back({value_hit->begin, value_hit->end, value_hit->value, false});
      taken[static_cast<std::size_t>(value_hit->value)] = 1;
      pos = value_hit->end;
    }
  }

  // A value that stands only inside keep occurrences is no value of this text.
  std::unordered_set<std::string_view> dropped;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (kept[i] != 0 && taken[i] == 0) dropped.insert(values[i]);
  }
  for (const DetectionResult::Entry& e : detected.entries()) {
    for (const std::string& v : e.values) {
      if (!dropped.contains(v)) p.found.add(e.type, v);
    }
  }
  return p;
}

}  // namespace orv::term_masking
