#include "masking/term_masking.h"

#include "text/unicode_text.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace orv::term_masking {
namespace {

// As in the plain replacement pass: walks from candidate starts may read this much more
// than the text and the values before the matcher links itself into an automaton.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

}  // namespace

struct TermPlan::Literal {
  DetectionResult detected;  // owns the values
  std::vector<std::string_view> values;
  std::optional<ValueMatcher> matcher;

  // The leftmost-longest occurrence at `from` or later that does not lie wholly inside a
  // keep occurrence; one that does is passed over by one character, so that it takes
  // nothing from the others. `kept` marks the values passed over.
  std::optional<ValueMatcher::Hit> next(std::string_view text, std::size_t from, const TermSet::Scan& scan,
                                        std::vector<std::uint8_t>* kept) {
    if (values.empty()) return std::nullopt;
    for (;;) {
      const std::optional<ValueMatcher::Hit> h = matcher->find(text, from);
      if (!h || !scan.kept(h->begin, h->end)) return h;
      if (kept) (*kept)[static_cast<std::size_t>(h->value)] = 1;
      from = h->begin;
      next_code_point(text, from);
    }
  }
};

TermPlan::~TermPlan() = default;

TermPlan::TermPlan(const TermSet& terms, std::string_view text, DetectionResult detected_values)
    : terms_(terms), scan_(terms.scan(text)), literal_(std::make_unique<Literal>()) {
  literal_->detected = std::move(detected_values);
  const DetectionResult& detected = literal_->detected;
  // The first detector: a mask term's value is the term as entered, whatever the text
  // made of its case and suffix.
  // Each term once, however often it stands in the text.
  std::vector<std::uint8_t> added;
  for (const TermSet::MaskHit& h : scan_.mask) {
    const auto term = static_cast<std::size_t>(h.term);
    if (term >= added.size()) added.resize(term + 1, 0);
    if (added[term] != 0) continue;
    added[term] = 1;
    const MaskTerm& t = terms.mask_term(term);
    found.add(t.type, t.term);
  }
  Literal& lit = *literal_;
  // A value under two types stands here twice; the matcher reports the first.
  for (const DetectionResult::Entry& e : detected.entries()) {
    for (const std::string& v : e.values) lit.values.emplace_back(v);
  }
  std::size_t budget = kWalkBudget + text.size();
  for (const std::string_view v : lit.values) budget += v.size();
  lit.matcher.emplace(lit.values, budget);

  // One pass, left to right, as without terms: the leftmost occurrence wins, then the
  // longest, a mask term winning a tie.
  std::vector<std::uint8_t> taken(lit.values.size(), 0);
  std::vector<std::uint8_t> kept(lit.values.size(), 0);
  std::optional<ValueMatcher::Hit> hit;
  bool hit_known = false;
  std::size_t pos = 0;
  std::size_t k = 0;
  for (;;) {
    while (k < scan_.mask.size() && scan_.mask[k].begin < pos) ++k;
    if (!hit_known || (hit && hit->begin < pos)) {
      hit = lit.next(text, pos, scan_, &kept);
      hit_known = true;
    }
    const TermSet::MaskHit* m = k < scan_.mask.size() ? &scan_.mask[k] : nullptr;
    if (m == nullptr && !hit) break;
    if (m != nullptr && (!hit || m->begin < hit->begin || (m->begin == hit->begin && m->end >= hit->end))) {
      steps_.push_back({m->begin, m->end, m->term, true});
      pos = m->end;
      ++k;
    } else {
      steps_.push_back({hit->begin, hit->end, hit->value, false});
      taken[static_cast<std::size_t>(hit->value)] = 1;
      pos = hit->end;
    }
  }

  // A value that stands only inside keep occurrences is no value of this text.
  std::unordered_set<std::string_view> dropped;
  for (std::size_t i = 0; i < lit.values.size(); ++i) {
    if (kept[i] != 0 && taken[i] == 0) dropped.insert(lit.values[i]);
  }
  for (const DetectionResult::Entry& e : detected.entries()) {
    for (const std::string& v : e.values) {
      if (dropped.empty() || !dropped.contains(v)) found.add(e.type, v);
    }
  }
}

void TermPlan::place(std::span<const std::string_view> values, std::vector<ValueMatcher::Hit>& out) const {
  std::unordered_map<std::string_view, std::int32_t> index;
  index.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) index.emplace(values[i], static_cast<std::int32_t>(i));
  // Each literal and each mask term looked up once, however often it stands in the text.
  std::vector<std::int32_t> of_literal(literal_->values.size(), -1);
  std::vector<std::int32_t> of_term;
  for (const Step& s : steps_) {
    std::int32_t v;
    if (s.term) {
      const auto term = static_cast<std::size_t>(s.index);
      if (term >= of_term.size()) of_term.resize(term + 1, -1);
      if (of_term[term] < 0) of_term[term] = index.at(terms_.mask_term(term).term);
      v = of_term[term];
    } else {
      std::int32_t& known = of_literal[static_cast<std::size_t>(s.index)];
      if (known < 0) known = index.at(literal_->values[static_cast<std::size_t>(s.index)]);
      v = known;
    }
    out.push_back({s.begin, s.end, v});
  }
}

bool TermPlan::leaves_a_value(std::string_view text, std::span<const ValueMatcher::Hit> placed) const {
  // Each stretch between tokens on its own, so that no occurrence is made of text on both
  // sides of a token.
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= placed.size(); ++i) {
    const std::size_t end = i < placed.size() ? placed[i].begin : text.size();
    if (end > pos) {
      // Positions inside the stretch are the text's, for the keep occurrences.
      const std::string_view stretch = text.substr(0, end);
      if (const auto h = literal_->next(stretch, pos, scan_, nullptr); h && h->begin >= pos) return true;
    }
    if (i < placed.size()) pos = placed[i].end;
  }
  return false;
}

}  // namespace orv::term_masking
