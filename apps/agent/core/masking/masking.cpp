#include "masking/masking.h"
#include "masking/masking_internal.h"

#include "ner_api/ner_provider.h"
#include "masking/pii_patterns.h"
#include "masking/term_masking.h"
#include "masking/terms.h"
#include "text/messages.h"
#include "text/text_arena.h"
#include "text/unicode_text.h"
#include "masking/value_matcher.h"
#include "vault/vault.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <functional>
#include <unordered_set>

namespace orv {
namespace {

using masking_internal::add_names;
using masking_internal::add_names_batch;
using masking_internal::ask;
using masking_internal::kNamesBatchBytes;
using masking_internal::names_cut;

// "\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]", scanned by pii_patterns.
constexpr pii::Pattern kTokenPattern = pii::Pattern::kToken;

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

// Inserts into an open-addressing set of keys held as indexes (slots: hash tag << 32 |
// index + 1, 0 free) the key of `index`, whose hash is `hash`, unless `same_at(k)` says
// that an index k already in the set holds the same key. True when it was inserted.
template <class SameAt>
bool insert_distinct_hashed(std::vector<std::uint64_t>& slots, std::size_t& used, std::size_t hash,
                            std::uint32_t index, const SameAt& same_at) {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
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
    if ((v >> 32) == tag && same_at(static_cast<std::uint32_t>(v) - 1)) return false;
  }
  slots[i] = std::uint64_t{tag} << 32 | (std::uint64_t{index} + 1);
  ++used;
  return true;
}

// The same for texts: `text_at` gives the text of an index already in the set.
template <class TextAt>
bool insert_distinct(std::vector<std::uint64_t>& slots, std::size_t& used, std::string_view text,
                     std::uint32_t index, const TextAt& text_at) {
  return insert_distinct_hashed(slots, used, std::hash<std::string_view>{}(text), index,
                                [&](std::uint32_t k) { return text_at(k) == text; });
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
  ValueSet& seen = seen_[i];
  const auto text_at = [&](std::uint32_t k) { return std::string_view(values[k]); };
  // A few values are compared one by one: most texts hold a few of a type, and a set for
  // each would cost more than the values.
  if (seen.slots.empty()) {
    if (std::find(values.begin(), values.end(), trimmed) != values.end()) return;
    if (values.size() < kValuesWithoutSet) {
      values.emplace_back(trimmed);
      return;
    }
    for (std::uint32_t k = 0; k < values.size(); ++k) insert_distinct(seen.slots, seen.used, values[k], k, text_at);
  }
  if (insert_distinct(seen.slots, seen.used, trimmed, static_cast<std::uint32_t>(values.size()), text_at)) {
    values.emplace_back(trimmed);
  }
}

// Null when no value of the type was added. The result points into `entries_`, so don't hold it
// across a later add.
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

namespace {

class SpanInputs final : public MaskInputs {
 public:
  explicit SpanInputs(std::span<const MaskInput> inputs) : inputs_(inputs) {}
  std::size_t size() const override { return inputs_.size(); }
  MaskInput at(std::size_t i) const override { return inputs_[i]; }

 private:
  std::span<const MaskInput> inputs_;
};

// A plan's place among the call's values is kept in 32 bits: a request of many small texts
// holds one plan per text, and 4 billion values are far beyond any body.
std::uint32_t narrow(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("text too long to mask");
  return static_cast<std::uint32_t>(n);
}

// One mask_texts call. Texts are detected in order (the recognizer over them in
// batches), and each is planned as soon as its detection is complete: its distinct
// values, in the order they take tokens (the first type in detection order wins), and
// the occurrences the tokens will replace, all found before any token is recorded. A
// planned text keeps only its occurrences and, per value, its place among the distinct
// asks of the whole call (a value that many texts hold is asked of the vault once, the
// first time); its detection result is given back. Then, with the tokens, the
// replacement.
class MaskRun {
 public:
  MaskRun(const MaskInputs& inputs, NerProvider* ner, const DetectorSet& detectors, const TermSet* terms)
      : inputs_(inputs), ner_(ner), detectors_(detectors), terms_(terms), plans_(inputs.size()) {}

  void detect_and_plan();
  NerState searched() const;
  // Each distinct (scope, type, value) once, in the order of first asking.
  const std::vector<LocalVault::TokenRequest>& asks() const { return distinct_asks_; }
  std::size_t size() const { return plans_.size(); }
  std::int64_t count(std::size_t t) const { return plans_[t].count; }
  // Calls `piece` with the masked text of input `t` in pieces.
  template <class Piece>
  void pieces(std::size_t t, const std::vector<std::string>& tokens, const Piece& piece) const;
  std::vector<MaskResult> replace(const std::vector<std::string>& tokens);

 private:
  // A text's values as a range of slots_, its occurrences as a range of hits_: a request
  // of 100,000 fields holds one of each per field.
  struct Plan {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint64_t first_hit = 0;
  };
  // The bytes of text `t`'s occurrences in hits_.
  std::size_t hits_of(std::size_t t) const {
    return static_cast<std::size_t>((t + 1 < plans_.size() && t + 1 < planned_ ? plans_[t + 1].first_hit : hits_.size()) -
                                    plans_[t].first_hit);
  }
  // Calls `hit(begin, end, value)` for each occurrence of text `t`, left to right.
  template <class Hit>
  void each_hit(std::size_t t, const Hit& hit) const;

  void queue_names(std::string_view text, DetectionResult& found);
  void run_batch();
  void plan_ready();
  void plan_text(std::size_t t);
  void add_distinct(const MaskInput& in, const DetectionResult& found);
  bool leaves_a_value_in(const MaskInput& in, std::optional<term_masking::TermPlan>& with_terms);
  void keep_asks(bool typed);

  const MaskInputs& inputs_;
  NerProvider* ner_;
  const DetectorSet& detectors_;
  const TermSet* terms_;
  std::vector<Plan> plans_;
  // The detection results of the texts [planned_, queued_), in order.
  std::deque<DetectionResult> found_;
  std::vector<LocalVault::TokenRequest> asks_;  // the values of the text being planned
  masking_internal::Occurrences occurrences_;    // and its occurrences
  // Every planned text's occurrences, in blocks: grown a block at a time, never copied
  // into a buffer twice the size.
  // Each occurrence as three variable-length numbers (its start after the previous end,
  // its length, its value): a few bytes, where most of a request's occurrences are
  // short names a few bytes apart.
  std::deque<std::uint8_t> hits_;
  std::vector<std::uint64_t> distinct_;  // set of the values of the current text
  std::vector<std::string_view> values_;
  // The call's distinct asks, their texts kept in the arena, and per value of every
  // planned text the index of its ask.
  std::vector<LocalVault::TokenRequest> distinct_asks_;
  std::vector<std::uint64_t> ask_set_;
  std::size_t ask_set_used_ = 0;
  TextArena kept_;
  std::vector<std::uint32_t> slots_;
  // Texts [0, planned_) are planned; [0, queued_) have all their pieces queued or run.
  std::size_t planned_ = 0;
  std::size_t queued_ = 0;
  // The recognizer, asked at the first text that needs it (and only then waited for).
  std::optional<NerLookup> recognizer_;
  bool names_missed_ = false;
  bool value_left_ = false;
  bool value_left_refused_ = false;
  std::vector<std::string_view> batch_;
  std::vector<DetectionResult*> batch_results_;
  std::size_t batch_bytes_ = 0;
};

void MaskRun::run_batch() {
  if (batch_.empty()) return;
  if (!add_names_batch(recognizer_->component.get(), batch_, batch_results_)) {
    if (recognizer_->required && recognizer_->component) throw NerUnavailable(msg::kNerRunFailed, std::nullopt);
    names_missed_ = true;
  }
  batch_.clear();
  batch_results_.clear();
  batch_bytes_ = 0;
  plan_ready();
}

// A text longer than a batch goes in pieces, so that the recognizer's own memory (its
// pieces and positions, several times the text) stays that of a batch.
void MaskRun::queue_names(std::string_view text, DetectionResult& found) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view piece =
        rest.size() <= kNamesBatchBytes ? rest : rest.substr(0, names_cut(rest, kNamesBatchBytes));
    if (!batch_.empty() && batch_bytes_ + piece.size() > kNamesBatchBytes) run_batch();
    batch_.push_back(piece);
    batch_results_.push_back(&found);
    batch_bytes_ += piece.size() + 1;
    rest.remove_prefix(piece.size());
  }
}

void MaskRun::plan_ready() {
  while (planned_ < queued_) plan_text(planned_++);
}

void MaskRun::detect_and_plan() {
  for (std::size_t t = 0; t < plans_.size(); ++t) {
    const MaskInput in = inputs_.at(t);
    DetectionResult& found = found_.emplace_back();
    if (in.type.empty() && !in.text.empty()) {
      if (ner_ != nullptr && !recognizer_) recognizer_ = ask(*ner_, true);
      add_detected(in.text, detectors_, found);
      if (recognizer_ && recognizer_->state != NerState::kOff) queue_names(in.text, found);
    }
    queued_ = t + 1;
    if (batch_.empty()) plan_ready();
  }
  run_batch();
  plan_ready();
  // Refused only now, so that a failed run of the recognizer on a later text is what the
  // refusal says, as when every text was detected before any was planned.
  if (value_left_refused_) throw NerUnavailable(msg::kNerValueLeft, std::nullopt);
}

void MaskRun::add_distinct(const MaskInput& in, const DetectionResult& found) {
  distinct_.clear();
  std::size_t used = 0;
  for (const DetectionResult::Entry& entry : found.entries()) {
    for (const std::string& value : entry.values) {
      if (insert_distinct(distinct_, used, value, static_cast<std::uint32_t>(asks_.size()),
                          [&](std::uint32_t k) { return asks_[k].real_value; })) {
        asks_.push_back({in.scope, entry.type, value});
      }
    }
  }
}

// Finds the text's occurrences; true when a value it counts would still stand in it.
bool MaskRun::leaves_a_value_in(const MaskInput& in, std::optional<term_masking::TermPlan>& with_terms) {
  values_.clear();
  for (const LocalVault::TokenRequest& a : asks_) values_.push_back(a.real_value);
  if (with_terms) {
    with_terms->place(values_, occurrences_);
    masking_internal::ReplacementSeam::apply(occurrences_, 0);
    return with_terms->leaves_a_value(in.text, occurrences_);
  }
  ValueMatcher matcher(values_, walk_budget(in.text, values_));
  find_occurrences(matcher, in.text, occurrences_);
  masking_internal::ReplacementSeam::apply(occurrences_, 0);
  return leaves_a_value(matcher, in.text, occurrences_);
}

// The current text's asks into the call's distinct ones. A typed text's views point into
// the request, which outlives the call; detected values and their types are kept, since
// the detection result that holds them is given back.
void MaskRun::keep_asks(bool typed) {
  for (const LocalVault::TokenRequest& a : asks_) {
    const std::size_t hash = std::hash<std::string_view>{}(a.real_value) ^
                             (std::hash<std::string_view>{}(a.entity_type) * 31 + std::hash<std::string_view>{}(a.scope));
    const auto index = static_cast<std::uint32_t>(distinct_asks_.size());
    std::uint32_t at = index;
    insert_distinct_hashed(ask_set_, ask_set_used_, hash, index, [&](std::uint32_t k) {
      const LocalVault::TokenRequest& d = distinct_asks_[k];
      if (d.real_value != a.real_value || d.entity_type != a.entity_type || d.scope != a.scope) return false;
      at = k;
      return true;
    });
    if (at == index) {
      distinct_asks_.push_back(typed ? a
                                     : LocalVault::TokenRequest{a.scope, kept_.keep(a.entity_type),
                                                                kept_.keep(a.real_value)});
    }
    slots_.push_back(at);
  }
}

void MaskRun::plan_text(std::size_t t) {
  const MaskInput in = inputs_.at(t);
  Plan& plan = plans_[t];
  plan.first = narrow(slots_.size());
  plan.first_hit = hits_.size();
  DetectionResult found = std::move(found_.front());
  found_.pop_front();
  asks_.clear();
  occurrences_.clear();
  if (!in.type.empty()) {
    asks_.push_back({in.scope, in.type, in.text});
  } else if (!in.text.empty()) {
    // The user's terms: mask terms first, keep terms filtering the rest.
    std::optional<term_masking::TermPlan> with_terms;
    if (terms_ != nullptr) {
      with_terms.emplace(*terms_, in.text, std::move(found));
      found = std::move(with_terms->found);
    }
    add_distinct(in, found);
    // A text that would still show a value it counts as masked is refused with nothing
    // stored, or reported, before any token is recorded.
    if (!asks_.empty() && leaves_a_value_in(in, with_terms)) {
      if (recognizer_ && recognizer_->required) value_left_refused_ = true;
      value_left_ = true;
    }
  }
  keep_asks(!in.type.empty());
  narrow(slots_.size());
  const auto put = [&](std::size_t n) {
    for (; n >= 0x80; n >>= 7) hits_.push_back(static_cast<std::uint8_t>(n | 0x80));
    hits_.push_back(static_cast<std::uint8_t>(n));
  };
  std::size_t pos = 0;
  for (const ValueMatcher::Hit& h : occurrences_) {
    put(h.begin - pos);
    put(h.end - h.begin);
    put(static_cast<std::size_t>(h.value));
    pos = h.end;
  }
  plan.count = static_cast<std::uint32_t>(asks_.size());
}

NerState MaskRun::searched() const {
  if (value_left_) return NerState::kFailed;
  if (ner_ == nullptr) return NerState::kOff;
  // Without a text to detect the recognizer is only looked at, never waited for.
  const NerState state = recognizer_ ? recognizer_->state : ner_->lookup(false).state;
  if (state == NerState::kOff) return NerState::kOff;
  return names_missed_ || state == NerState::kFailed ? NerState::kFailed : NerState::kReady;
}

template <class Hit>
void MaskRun::each_hit(std::size_t t, const Hit& hit) const {
  auto at = hits_.begin() + static_cast<std::ptrdiff_t>(plans_[t].first_hit);
  const auto last = at + static_cast<std::ptrdiff_t>(hits_of(t));
  const auto get = [&] {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *at++;
      n |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return n;
    }
  };
  std::size_t pos = 0;
  while (at != last) {
    const std::size_t begin = pos + get();
    const std::size_t end = begin + get();
    hit(begin, end, static_cast<std::int32_t>(get()));
    pos = end;
  }
}

template <class Piece>
void MaskRun::pieces(std::size_t t, const std::vector<std::string>& tokens, const Piece& piece) const {
  const Plan& plan = plans_[t];
  const MaskInput in = inputs_.at(t);
  if (!in.type.empty()) {
    piece(std::string_view(tokens[slots_[plan.first]]));
    return;
  }
  std::size_t pos = 0;
  each_hit(t, [&](std::size_t begin, std::size_t end, std::int32_t value) {
    if (begin > pos) piece(in.text.substr(pos, begin - pos));
    piece(std::string_view(tokens[slots_[plan.first + static_cast<std::size_t>(value)]]));
    pos = end;
  });
  if (pos < in.text.size()) piece(in.text.substr(pos));
}

std::vector<MaskResult> MaskRun::replace(const std::vector<std::string>& tokens) {
  std::vector<MaskResult> results(plans_.size());
  for (std::size_t t = 0; t < plans_.size(); ++t) {
    const Plan& plan = plans_[t];
    MaskResult& r = results[t];
    r.count = static_cast<std::int64_t>(plan.count);
    const MaskInput in = inputs_.at(t);
    if (!in.type.empty()) {
      r.masked_text = tokens[slots_[plan.first]];
      continue;
    }
    occurrences_.clear();
    each_hit(t, [&](std::size_t begin, std::size_t end, std::int32_t value) {
      occurrences_.push_back({begin, end, value});
    });
    r.masked_text = put_tokens(in.text, occurrences_, [&](std::int32_t v) -> const std::string& {
      return tokens[slots_[plan.first + static_cast<std::size_t>(v)]];
    });
  }
  return results;
}

}  // namespace

struct MaskedTexts::Run {
  Run(const MaskInputs& inputs, NerProvider* ner, const DetectorSet& detectors, const TermSet* terms)
      : run(inputs, ner, detectors, terms) {}
  MaskRun run;
  std::vector<std::string> tokens;
};

MaskedTexts::MaskedTexts(std::unique_ptr<Run> run) : run_(std::move(run)) {}
MaskedTexts::MaskedTexts(MaskedTexts&&) noexcept = default;
MaskedTexts& MaskedTexts::operator=(MaskedTexts&&) noexcept = default;
MaskedTexts::~MaskedTexts() = default;

std::size_t MaskedTexts::size() const { return run_->run.size(); }
std::int64_t MaskedTexts::count(std::size_t t) const { return run_->run.count(t); }

void MaskedTexts::for_each_piece(std::size_t t, void (*call)(const void*, std::string_view), const void* piece) const {
  run_->run.pieces(t, run_->tokens, [&](std::string_view s) { call(piece, s); });
}

std::string MaskedTexts::text(std::size_t t) const {
  std::size_t length = 0;
  pieces(t, [&](std::string_view s) { length += s.size(); });
  std::string out;
  out.reserve(length);
  pieces(t, [&](std::string_view s) { out += s; });
  return out;
}

MaskedTexts mask_texts_planned(const MaskInputs& inputs, LocalVault& vault, const std::string& user_id,
                               NerProvider* ner, NerState* searched, const DetectorSet& detectors,
                               const TermSet* terms) {
  if (terms != nullptr && terms->empty()) terms = nullptr;
  auto r = std::make_unique<MaskedTexts::Run>(inputs, ner, detectors, terms);
  r->run.detect_and_plan();
  if (searched != nullptr) *searched = r->run.searched();
  if (!r->run.asks().empty()) r->tokens = vault.get_or_create_tokens(user_id, r->run.asks());
  return MaskedTexts(std::move(r));
}

std::vector<MaskResult> mask_texts(std::span<const MaskInput> inputs, LocalVault& vault,
                                   const std::string& user_id, NerProvider* ner, NerState* searched,
                                   const DetectorSet& detectors, const TermSet* terms) {
  if (terms != nullptr && terms->empty()) terms = nullptr;
  const SpanInputs each(inputs);
  MaskRun run(each, ner, detectors, terms);
  run.detect_and_plan();
  if (searched != nullptr) *searched = run.searched();
  const std::vector<std::string> tokens =
      run.asks().empty() ? std::vector<std::string>{} : vault.get_or_create_tokens(user_id, run.asks());
  return run.replace(tokens);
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
    // `pos` stays put for an unknown token, so the next append copies it unchanged. In "x [AB_1] y
    // [AB_2]" with only the second known, that append copies bytes 0 to 10, first token included.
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
  // The views refer to the caller's `tokens`, not to `distinct`, whose strings may move as it
  // grows and are moved from at the end.
  std::unordered_set<std::string_view> asked;
  for (const std::string& token : tokens) {
    if (asked.insert(token).second) distinct.push_back(token);
  }
  std::vector<std::optional<std::string>> values = scope ? vault.get_real_values(user_id, *scope, distinct)
                                                         : vault.get_real_values_any_scope(user_id, distinct);
  TokenMap map;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    // Answers are matched by position, and a token without a value gets no map entry.
    if (values[i]) map.emplace_back(std::move(distinct[i]), std::move(*values[i]));
  }
  return map;
}

}  // namespace orv
