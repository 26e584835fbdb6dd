#include "masking/masking.h"
#include "masking/masking_internal.h"

#include "ner_api/ner_provider.h"
#include "masking/pii_patterns.h"
#include "masking/term_masking.h"
#include "masking/terms.h"
#include "text/messages.h"
#include "text/unicode_text.h"
#include "masking/value_matcher.h"
#include "vault/vault.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <functional>
#include <unordered_set>

namespace orv {
namespace {

// "\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]", scanned by pii_patterns.
constexpr pii::Pattern kTokenPattern = pii::Pattern::kToken;

// Byte offsets of code-point positions in one text, for the recognizer's spans. Records
// come mostly in text order, so the cursor walks forward and starts over only when a
// span lies before it.
class CodePointCursor {
 public:
  explicit CodePointCursor(std::string_view text) : text_(text) {}
  // Throws std::out_of_range for a position beyond the text.
  std::size_t byte_at(std::size_t code_point) {
    if (code_point < cp_) cp_ = byte_ = 0;
    while (cp_ < code_point) {
      if (byte_ >= text_.size()) throw std::out_of_range("span beyond the text");
      next_code_point(text_, byte_);
      ++cp_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  std::size_t cp_ = 0;
  std::size_t byte_ = 0;
};

// The value of a group is the text on its span: the group's rebuilt text (pieces joined
// by blanks, lower-cased by an uncased model) is often not in the text at all. A record
// without a span gives its text. A broken span is the recognizer's failure.
void add_ner_values(const NerComponent& ner, std::string_view text, DetectionResult& result) {
  const std::vector<NerRecord> records = ner.run(std::string(text));
  CodePointCursor at(text);
  for (const NerRecord& record : records) {
    std::string_view label;
    if (record.entity_group && !record.entity_group->empty()) {
      label = *record.entity_group;
    } else if (record.entity) {
      label = *record.entity;
    }
    const std::optional<std::string_view> type = ner_label_type(label);
    if (!type) continue;
    if (record.start || record.end) {
      if (!record.start || !record.end || *record.start > *record.end) throw std::out_of_range("broken span");
      const std::size_t begin = at.byte_at(*record.start);
      const std::size_t end = at.byte_at(*record.end);
      result.add(*type, text.substr(begin, end - begin));
    } else if (record.word) {
      result.add(*type, *record.word);
    }
  }
}

// Bytes that failed walks may read, beyond the text's length and the values' bytes,
// before the matcher below turns into an automaton: far more than ordinary texts need,
// and still linear.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

std::size_t walk_budget(std::string_view text, const std::vector<std::string_view>& values) {
  std::size_t budget = kWalkBudget + text.size();
  for (const std::string_view v : values) budget += v.size();
  return budget;
}

// Appends to `found` the occurrences of one left-to-right pass over `text`: at each
// position the longest value that starts there, the scan going on after it.
void find_occurrences(ValueMatcher& matcher, std::string_view text, masking_internal::Occurrences& found) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<ValueMatcher::Hit> hit = matcher.find(text, pos);
    if (!hit) break;
    found.push_back(*hit);
    pos = hit->end;
  }
}

// Whether a value still stands in the text that the tokens leave: one scan of the
// stretches between `found`, each on its own, so that no occurrence is made of text on
// both sides of a token. An occurrence inside a longer value (the identity number that
// is an e-mail address's local part) is under that value's token, not left.
bool leaves_a_value(ValueMatcher& matcher, std::string_view text, std::span<const ValueMatcher::Hit> found) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i <= found.size(); ++i) {
    const std::size_t end = i < found.size() ? found[i].begin : text.size();
    if (end > pos && matcher.find(text.substr(pos, end - pos), 0)) return true;
    if (i < found.size()) pos = found[i].end;
  }
  return false;
}

template <class TokenOf>
std::string put_tokens(std::string_view text, std::span<const ValueMatcher::Hit> found, const TokenOf& token_of) {
  // Made in one piece of its final length: a text as long as the body is the largest
  // thing a request holds.
  std::size_t length = text.size();
  for (const ValueMatcher::Hit& hit : found) length += token_of(hit.value).size() - (hit.end - hit.begin);
  std::string out;
  out.reserve(length);
  std::size_t pos = 0;
  for (const ValueMatcher::Hit& hit : found) {
    out.append(text, pos, hit.begin - pos);
    out += token_of(hit.value);
    pos = hit.end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

namespace {

// Inserts into an open-addressing set of texts held as indexes (slots: hash tag << 32 |
// index + 1, 0 free) the text of `index`, unless an equal text is there. `text_at` gives
// the text of an index already in the set. True when it was inserted.
template <class TextAt>
bool insert_distinct(std::vector<std::uint64_t>& slots, std::size_t& used, std::string_view text,
                     std::uint32_t index, const TextAt& text_at) {
  const auto tag = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text) >> 32);
  if ((used + 1) * 2 > slots.size()) {
    std::vector<std::uint64_t> old = std::move(slots);
    slots.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t v : old) {
      if (v == 0) continue;
      std::size_t i = (v >> 32) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = v;
    }
  }
  const std::size_t mask = slots.size() - 1;
  std::size_t i = tag & mask;
  for (; slots[i] != 0; i = (i + 1) & mask) {
    const std::uint64_t v = slots[i];
    if ((v >> 32) == tag && text_at(static_cast<std::uint32_t>(v) - 1) == text) return false;
  }
  slots[i] = std::uint64_t{tag} << 32 | (std::uint64_t{index} + 1);
  ++used;
  return true;
}

}  // namespace

void DetectionResult::add(std::string_view type, std::string_view value) {
  const std::string_view trimmed = trim_view(value);
  if (trimmed.empty()) return;
  std::size_t i = 0;
  while (i < entries_.size() && entries_[i].type != type) ++i;
  if (i == entries_.size()) {
    entries_.push_back({std::string(type), {}});
    seen_.emplace_back();
  }
  std::vector<std::string>& values = entries_[i].values;
  const auto index = static_cast<std::uint32_t>(values.size());
  if (insert_distinct(seen_[i].slots, seen_[i].used, trimmed, index,
                      [&](std::uint32_t k) { return std::string_view(values[k]); })) {
    values.emplace_back(trimmed);
  }
}

const std::vector<std::string>* DetectionResult::values(std::string_view type) const {
  for (const Entry& e : entries_) {
    if (e.type == type) return &e.values;
  }
  return nullptr;
}

namespace masking_internal {

std::atomic<void (*)(Occurrences&, std::size_t)> ReplacementSeam::tamper{nullptr};

std::string replace_values(std::string_view text, const std::vector<std::string_view>& values,
                           const std::vector<std::string>& tokens) {
  return replace_values_with_budget(text, values, tokens, walk_budget(text, values));
}

std::string replace_values_with_budget(std::string_view text, const std::vector<std::string_view>& values,
                                       const std::vector<std::string>& tokens, std::size_t walk_budget) {
  ValueMatcher matcher(values, walk_budget);
  Occurrences found;
  find_occurrences(matcher, text, found);
  return put_tokens(text, found, [&](std::int32_t v) -> const std::string& { return tokens[static_cast<std::size_t>(v)]; });
}

}  // namespace masking_internal

namespace {

// The recognizer's step; false when names were not searched in `text`.
bool add_names(std::string_view text, const NerComponent* ner, DetectionResult& result) {
  if (ner == nullptr) return false;
  try {
    add_ner_values(*ner, text, result);
    return true;
  } catch (...) {
    // A failing recognizer ends its own step only; what was found so far stays.
    return false;
  }
}

using masking_internal::kNamesBatchBytes;

// The recognizer's step for `texts` at once: one run over them joined by line breaks,
// which the tokenizer makes into no piece, so the windows hold the texts' pieces in their
// order. A group that reaches over a break counts in each text with its own part; a
// record without a span goes to each text that holds its text. A single text is run as
// it is. False when the recognizer failed on the run: then names were not searched in
// any of them (what was found so far stays).
bool add_names_batch(const NerComponent* ner, std::span<const std::string_view> texts,
                     std::span<DetectionResult* const> results) {
  if (ner == nullptr) return false;
  if (texts.size() == 1) return add_names(texts[0], ner, *results[0]);
  std::string joined;
  std::size_t length = texts.size();
  for (const std::string_view t : texts) length += t.size();
  joined.reserve(length);
  std::vector<std::size_t> starts;  // byte offset of each text in `joined`
  starts.reserve(texts.size());
  for (const std::string_view t : texts) {
    if (!joined.empty()) joined += '\n';
    starts.push_back(joined.size());
    joined += t;
  }
  try {
    const std::vector<NerRecord> records = ner->run(joined);
    CodePointCursor at(joined);
    for (const NerRecord& record : records) {
      std::string_view label;
      if (record.entity_group && !record.entity_group->empty()) {
        label = *record.entity_group;
      } else if (record.entity) {
        label = *record.entity;
      }
      const std::optional<std::string_view> type = ner_label_type(label);
      if (!type) continue;
      if (record.start || record.end) {
        if (!record.start || !record.end || *record.start > *record.end) throw std::out_of_range("broken span");
        const std::size_t begin = at.byte_at(*record.start);
        const std::size_t end = at.byte_at(*record.end);
        std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin());
        for (k = k == 0 ? 0 : k - 1; k < texts.size() && starts[k] < end; ++k) {
          const std::size_t lo = std::max(begin, starts[k]);
          const std::size_t hi = std::min(end, starts[k] + texts[k].size());
          if (lo < hi) results[k]->add(*type, std::string_view(joined).substr(lo, hi - lo));
        }
      } else if (record.word) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
          if (texts[k].find(*record.word) != std::string_view::npos) results[k]->add(*type, *record.word);
        }
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Where a text longer than a batch is cut for the recognizer: after the last line break
// in the second half of the first `limit` bytes, else after the last blank there (names
// do not run over a line break), else at the last character's start before `limit`.
std::size_t names_cut(std::string_view text, std::size_t limit) {
  const std::string_view head = text.substr(0, limit);
  for (const char* breaks : {"\n", " \t"}) {
    const std::size_t at = head.find_last_of(breaks);
    if (at != std::string_view::npos && at >= limit / 2) return at + 1;
  }
  std::size_t at = limit;
  while (at > 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

NerLookup ask(NerProvider& provider, bool wait) {
  NerLookup l = provider.lookup(wait);
  if (wait && l.refused) throw NerUnavailable(l.refusal, l.retry_after);
  return l;
}

}  // namespace

DetectionResult detect(std::string_view text, NerProvider* ner_provider, const DetectorSet& detectors) {
  DetectionResult result;
  add_detected(text, detectors, result);
  if (ner_provider == nullptr) return result;
  const NerLookup ner = ask(*ner_provider, true);
  add_names(text, ner.component.get(), result);
  return result;
}

MaskResult mask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                     const std::string& scope, NerProvider* ner, NerState* searched,
                     const DetectorSet& detectors, const TermSet* terms) {
  const MaskInput input{text, scope, {}};
  return std::move(mask_texts(std::span(&input, 1), vault, user_id, ner, searched, detectors, terms).front());
}

std::vector<MaskResult> mask_texts(std::span<const MaskInput> inputs, LocalVault& vault,
                                   const std::string& user_id, NerProvider* ner, NerState* searched,
                                   const DetectorSet& detectors, const TermSet* terms) {
  if (terms != nullptr && terms->empty()) terms = nullptr;
  // Per text: its distinct values in the order they take tokens (the first type in
  // detection order wins), as a range of `asks`, and the occurrences the tokens will
  // replace, as a range of `occurrences`.
  struct Plan {
    DetectionResult found;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t first_hit = 0;
    std::size_t hits = 0;
  };
  std::vector<Plan> plans(inputs.size());
  std::vector<LocalVault::TokenRequest> asks;
  masking_internal::Occurrences occurrences;
  std::vector<std::uint64_t> distinct;  // set of the values of the current text
  std::vector<std::string_view> values;
  // The recognizer, asked at the first text that needs it (and only then waited for).
  std::optional<NerLookup> recognizer;
  bool names_missed = false;
  bool value_left = false;
  // Detection first, for every text that needs it; the recognizer then runs over them in
  // batches.
  std::vector<std::string_view> batch;
  std::vector<DetectionResult*> batch_results;
  std::size_t batch_bytes = 0;
  const auto run_batch = [&] {
    if (batch.empty()) return;
    if (!add_names_batch(recognizer->component.get(), batch, batch_results)) {
      if (recognizer->required && recognizer->component) throw NerUnavailable(msg::kNerRunFailed, std::nullopt);
      names_missed = true;
    }
    batch.clear();
    batch_results.clear();
    batch_bytes = 0;
  };
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const MaskInput& in = inputs[t];
    if (!in.type.empty() || in.text.empty()) continue;
    if (ner != nullptr && !recognizer) recognizer = ask(*ner, true);
    add_detected(in.text, detectors, plans[t].found);
    if (!recognizer || recognizer->state == NerState::kOff) continue;
    // A text longer than a batch goes in pieces, so that the recognizer's own memory (its
    // pieces and positions, several times the text) stays that of a batch.
    for (std::string_view rest = in.text; !rest.empty();) {
      const std::string_view piece =
          rest.size() <= kNamesBatchBytes ? rest : rest.substr(0, names_cut(rest, kNamesBatchBytes));
      if (!batch.empty() && batch_bytes + piece.size() > kNamesBatchBytes) run_batch();
      batch.push_back(piece);
      batch_results.push_back(&plans[t].found);
      batch_bytes += piece.size() + 1;
      rest.remove_prefix(piece.size());
    }
  }
  run_batch();
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const MaskInput& in = inputs[t];
    Plan& plan = plans[t];
    plan.first = asks.size();
    plan.first_hit = occurrences.size();
    if (!in.type.empty()) {
      asks.push_back({in.scope, in.type, in.text});
    } else if (!in.text.empty()) {
      // The user's terms: mask terms first, keep terms filtering the rest.
      std::optional<term_masking::TermPlan> with_terms;
      if (terms != nullptr) {
        with_terms.emplace(*terms, in.text, std::move(plan.found));
        plan.found = std::move(with_terms->found);
      }
      distinct.clear();
      std::size_t used = 0;
      for (const DetectionResult::Entry& entry : plan.found.entries()) {
        for (const std::string& value : entry.values) {
          if (insert_distinct(distinct, used, value, static_cast<std::uint32_t>(asks.size() - plan.first),
                              [&](std::uint32_t k) { return asks[plan.first + k].real_value; })) {
            asks.push_back({in.scope, entry.type, value});
          }
        }
      }
      if (asks.size() > plan.first) {
        // The occurrences are found before any token is recorded, so that a text that
        // would still show a value it counts as masked is refused with nothing stored.
        values.clear();
        for (std::size_t i = plan.first; i < asks.size(); ++i) values.push_back(asks[i].real_value);
        bool left = false;
        if (with_terms) {
          with_terms->place(values, occurrences);
          masking_internal::ReplacementSeam::apply(occurrences, plan.first_hit);
          left = with_terms->leaves_a_value(in.text, std::span(occurrences).subspan(plan.first_hit));
        } else {
          ValueMatcher matcher(values, walk_budget(in.text, values));
          find_occurrences(matcher, in.text, occurrences);
          masking_internal::ReplacementSeam::apply(occurrences, plan.first_hit);
          left = leaves_a_value(matcher, in.text, std::span(occurrences).subspan(plan.first_hit));
        }
        if (left) {
          if (recognizer && recognizer->required) throw NerUnavailable(msg::kNerValueLeft, std::nullopt);
          value_left = true;
        }
      }
    }
    plan.count = asks.size() - plan.first;
    plan.hits = occurrences.size() - plan.first_hit;
  }
  if (searched != nullptr) {
    if (value_left) {
      *searched = NerState::kFailed;
    } else if (ner == nullptr) {
      *searched = NerState::kOff;
    } else {
      // Without a text to detect the recognizer is only looked at, never waited for.
      const NerState state = recognizer ? recognizer->state : ner->lookup(false).state;
      *searched = state == NerState::kOff                  ? NerState::kOff
                  : names_missed || state == NerState::kFailed ? NerState::kFailed
                                                            : NerState::kReady;
    }
  }

  const std::vector<std::string> tokens = asks.empty() ? std::vector<std::string>{}
                                                       : vault.get_or_create_tokens(user_id, asks);

  std::vector<MaskResult> results(inputs.size());
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const Plan& plan = plans[t];
    MaskResult& r = results[t];
    r.count = static_cast<std::int64_t>(plan.count);
    if (!inputs[t].type.empty()) {
      r.masked_text = tokens[plan.first];
      continue;
    }
    r.masked_text = put_tokens(inputs[t].text, std::span(occurrences).subspan(plan.first_hit, plan.hits),
                               [&](std::int32_t v) -> const std::string& {
                                 return tokens[plan.first + static_cast<std::size_t>(v)];
                               });
  }
  return results;
}

std::string unmask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                        const std::string& scope) {
  if (text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const pii::Span& m : pii::find_all(kTokenPattern, text)) {
    const std::string token(text.substr(m.begin, m.end - m.begin));
    const std::optional<std::string> value = vault.get_real_value(user_id, scope, token);
    if (!value) continue;
    out.append(text, pos, m.begin - pos);
    out += *value;
    pos = m.end;
  }
  out.append(text, pos);
  return out;
}

TokenMap unmask_tokens(std::span<const std::string> tokens, LocalVault& vault, const std::string& user_id,
                       const std::optional<std::string>& scope) {
  // Each distinct token once, in the order of its first occurrence; all looked up in one
  // vault call.
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> asked;
  for (const std::string& token : tokens) {
    if (asked.insert(token).second) distinct.push_back(token);
  }
  std::vector<std::optional<std::string>> values = scope ? vault.get_real_values(user_id, *scope, distinct)
                                                         : vault.get_real_values_any_scope(user_id, distinct);
  TokenMap map;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (values[i]) map.emplace_back(std::move(distinct[i]), std::move(*values[i]));
  }
  return map;
}

}  // namespace orv
