// The recognizer's step of masking: its records made into each text's values.
#include "masking/masking_internal.h"

#include "masking/masking.h"
#include "ner_api/ner_provider.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {
namespace {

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

// A record's label: its group's, else its piece's.
std::string_view record_label(const NerRecord& record) {
  if (record.entity_group && !record.entity_group->empty()) return *record.entity_group;
  if (record.entity) return *record.entity;
  return {};
}

// The value of a group is the text on its span: the group's rebuilt text (pieces joined
// by blanks, lower-cased by an uncased model) is often not in the text at all. A record
// without a span gives its text. A broken span is the recognizer's failure.
void add_ner_records(const std::vector<NerRecord>& records, std::string_view text, DetectionResult& result) {
  CodePointCursor at(text);
  for (const NerRecord& record : records) {
    const std::optional<std::string_view> type = ner_label_type(record_label(record));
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

void add_ner_values(const NerComponent& ner, std::string_view text, DetectionResult& result) {
  add_ner_records(ner.run(std::string(text)), text, result);
}

// A record of the joined texts, given to each text its span falls in (a name the model
// groups across a text's end counts in each text with its own part).
void add_joined_record(const NerRecord& record, std::string_view type, std::string_view joined, CodePointCursor& at,
                       std::span<const std::size_t> starts, std::span<const std::string_view> texts,
                       std::span<DetectionResult* const> results) {
  if (record.start || record.end) {
    if (!record.start || !record.end || *record.start > *record.end) throw std::out_of_range("broken span");
    const std::size_t begin = at.byte_at(*record.start);
    const std::size_t end = at.byte_at(*record.end);
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin());
    for (k = k == 0 ? 0 : k - 1; k < texts.size() && starts[k] < end; ++k) {
      const std::size_t lo = std::max(begin, starts[k]);
      const std::size_t hi = std::min(end, starts[k] + texts[k].size());
      if (lo < hi) results[k]->add(type, joined.substr(lo, hi - lo));
    }
  } else if (record.word) {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (texts[k].find(*record.word) != std::string_view::npos) results[k]->add(type, *record.word);
    }
  }
}

}  // namespace

namespace masking_internal {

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

// The recognizer's step for `texts` at once. A component that takes a batch gives each
// text the records of a run on it alone. Any other gets one run over them joined by line
// breaks, which the tokenizer makes into no piece: a group that reaches over a break
// counts in each text with its own part, and a record without a span goes to each text
// that holds its text. A single text is run as it is. False when the recognizer failed
// on the batch: then names were not searched in any of its texts (what was found so far
// stays).
bool add_names_batch(const NerComponent* ner, std::span<const std::string_view> texts,
                     std::span<DetectionResult* const> results) {
  if (ner == nullptr) return false;
  if (texts.size() == 1) return add_names(texts[0], ner, *results[0]);
  try {
    if (const std::optional<std::vector<std::vector<NerRecord>>> each = ner->run_each(texts)) {
      if (each->size() != texts.size()) return false;
      for (std::size_t k = 0; k < texts.size(); ++k) add_ner_records((*each)[k], texts[k], *results[k]);
      return true;
    }
  } catch (...) {
    return false;
  }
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
      const std::optional<std::string_view> type = ner_label_type(record_label(record));
      if (!type) continue;
      add_joined_record(record, *type, joined, at, starts, texts, results);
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

}  // namespace masking_internal
}  // namespace orv
