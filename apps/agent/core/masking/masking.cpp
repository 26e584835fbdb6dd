#include "masking/masking.h"
#include "masking/masking_internal.h"

#include "masking/ner.h"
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
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace orv {
namespace {

struct TypedPattern {
  std::string_view type;
  pii::Pattern pattern;
};

// Order matters: the first type that holds a value decides its token.
constexpr TypedPattern kTypedPatterns[] = {
    {kTypeTckn, pii::Pattern::kTckn},
    {kTypeIban, pii::Pattern::kIban},
    {kTypeEposta, pii::Pattern::kEposta},
    {kTypeTel, pii::Pattern::kTel},
};

// "\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]", scanned by pii_patterns.
constexpr pii::Pattern kTokenPattern = pii::Pattern::kToken;

constexpr std::pair<std::string_view, std::string_view> kNerLabelTypes[] = {
    {"PER", kTypeKisi},
    {"ORG", kTypeKurum},
    {"LOC", kTypeYer},
};

std::optional<std::string_view> ner_type(std::string_view label) {
  for (const auto& [ner_label, type] : kNerLabelTypes) {
    if (label == ner_label) return type;
  }
  return std::nullopt;
}

void add_ner_values(const NerComponent& ner, std::string_view text, DetectionResult& result) {
  const std::vector<NerRecord> records = ner.run(std::string(text));
  for (const NerRecord& record : records) {
    std::string_view label;
    if (record.entity_group && !record.entity_group->empty()) {
      label = *record.entity_group;
    } else if (record.entity) {
      label = *record.entity;
    }
    const std::optional<std::string_view> type = ner_type(label);
    if (!type) continue;
    if (record.word) result.add(*type, *record.word);
  }
}

// Bytes that failed walks may read, beyond the text's length and the values' bytes,
// before the matcher below turns into an automaton: far more than ordinary texts need,
// and still linear.
constexpr std::size_t kWalkBudget = std::size_t{1} << 16;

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

std::string replace_values(std::string_view text, const std::vector<std::string_view>& values,
                           const std::vector<std::string>& tokens) {
  std::size_t budget = kWalkBudget + text.size();
  for (const std::string_view v : values) budget += v.size();
  return replace_values_with_budget(text, values, tokens, budget);
}

std::string replace_values_with_budget(std::string_view text, const std::vector<std::string_view>& values,
                                       const std::vector<std::string>& tokens, std::size_t walk_budget) {
  ValueMatcher matcher(values, walk_budget);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<ValueMatcher::Hit> hit = matcher.find(text, pos);
    if (!hit) break;
    out.append(text, pos, hit->begin - pos);
    out += tokens[static_cast<std::size_t>(hit->value)];
    pos = hit->end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace masking_internal

namespace {

void add_pattern_values(std::string_view text, DetectionResult& result) {
  for (const TypedPattern& row : kTypedPatterns) {
    for (const pii::Span& m : pii::find_all(row.pattern, text)) {
      result.add(row.type, text.substr(m.begin, m.end - m.begin));
    }
  }
}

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

// The replacement of a text masked with terms: each value's token is the one its first
// type took.
std::string masked_with_terms(std::string_view text, const TermSet& terms, const term_masking::TermPlan& plan,
                              std::span<const LocalVault::TokenRequest> asks, std::span<const std::string> tokens) {
  std::unordered_map<std::string_view, std::string_view> token_of;
  token_of.reserve(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) token_of.emplace(asks[i].real_value, tokens[i]);
  return term_masking::assemble(text, terms, plan, [&](std::string_view v) { return token_of.at(v); });
}

NerLookup ask(NerProvider& provider, bool wait) {
  NerLookup l = provider.lookup(wait);
  if (wait && l.refused) throw NerUnavailable(l.refusal, l.retry_after);
  return l;
}

}  // namespace

DetectionResult detect(std::string_view text, NerProvider* ner_provider) {
  DetectionResult result;
  add_pattern_values(text, result);
  if (ner_provider == nullptr) return result;
  const NerLookup ner = ask(*ner_provider, true);
  add_names(text, ner.component.get(), result);
  return result;
}

MaskResult mask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                     const std::string& scope, NerProvider* ner, NerState* searched, const TermSet* terms) {
  const MaskInput input{text, scope, {}};
  return std::move(mask_texts(std::span(&input, 1), vault, user_id, ner, searched, terms).front());
}

std::vector<MaskResult> mask_texts(std::span<const MaskInput> inputs, LocalVault& vault,
                                   const std::string& user_id, NerProvider* ner, NerState* searched,
                                   const TermSet* terms) {
  if (terms != nullptr && terms->empty()) terms = nullptr;
  // Per text: its distinct values in the order they take tokens (the first type in
  // detection order wins), as a range of `asks`; with terms, the replacement's steps.
  struct Plan {
    DetectionResult found;
    std::size_t first = 0;
    std::size_t count = 0;
    std::optional<term_masking::TermPlan> with_terms;
  };
  std::vector<Plan> plans(inputs.size());
  std::vector<LocalVault::TokenRequest> asks;
  std::vector<std::uint64_t> distinct;  // set of the values of the current text
  // The recognizer, asked at the first text that needs it (and only then waited for).
  std::optional<NerLookup> recognizer;
  bool names_missed = false;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const MaskInput& in = inputs[t];
    Plan& plan = plans[t];
    plan.first = asks.size();
    if (!in.type.empty()) {
      asks.push_back({in.scope, in.type, in.text});
    } else if (!in.text.empty()) {
      if (ner != nullptr && !recognizer) recognizer = ask(*ner, true);
      add_pattern_values(in.text, plan.found);
      if (recognizer && recognizer->state != NerState::kOff &&
          !add_names(in.text, recognizer->component.get(), plan.found)) {
        if (recognizer->required && recognizer->component) throw NerUnavailable(msg::kNerRunFailed, std::nullopt);
        names_missed = true;
      }
      if (terms != nullptr) {
        plan.with_terms = term_masking::plan(*terms, in.text, plan.found);
        plan.found = std::move(plan.with_terms->found);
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
    }
    plan.count = asks.size() - plan.first;
  }
  if (searched != nullptr) {
    if (ner == nullptr) {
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
  std::vector<std::string_view> values;
  std::vector<std::string> text_tokens;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    const Plan& plan = plans[t];
    MaskResult& r = results[t];
    r.count = static_cast<std::int64_t>(plan.count);
    if (!inputs[t].type.empty()) {
      r.masked_text = tokens[plan.first];
      continue;
    }
    if (plan.count == 0) {
      r.masked_text = std::string(inputs[t].text);
      continue;
    }
    if (plan.with_terms) {
      r.masked_text = masked_with_terms(inputs[t].text, *terms, *plan.with_terms,
                                        std::span(asks).subspan(plan.first, plan.count),
                                        std::span(tokens).subspan(plan.first, plan.count));
      continue;
    }
    values.clear();
    text_tokens.clear();
    for (std::size_t i = plan.first; i < plan.first + plan.count; ++i) {
      values.push_back(asks[i].real_value);
      text_tokens.push_back(tokens[i]);
    }
    r.masked_text = masking_internal::replace_values(inputs[t].text, values, text_tokens);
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
