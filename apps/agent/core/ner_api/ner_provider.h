// Named-entity recognizer as the masking engine sees it.
//
// A component is created once per process from a model identifier (a folder, or a
// model-hub identifier) and called with a whole text; it returns one record per entity
// group. Components must be safe to call from several threads at once. Calls may throw;
// the masking engine then ends its NER step and reports that names were not searched.
// The agent's RecognizerService (ner/recognizer_service.h) fetches and loads the
// component and provides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// One entity group; members mirror the records of a token-classification pipeline with
// "simple" aggregation. An absent member is nullopt. What is masked is the text on the
// span (trimmed); `word`, rebuilt from vocabulary pieces, only where there is no span.
struct NerRecord {
  std::optional<std::string> entity_group;  // "PER", "ORG", "LOC", ...
  std::optional<std::string> entity;        // fallback label
  std::optional<std::string> word;          // the group's text as the pieces spell it
  std::optional<double> score;              // mean probability of the group's pieces
  std::optional<std::size_t> start;         // code-point span of the group in the text
  std::optional<std::size_t> end;           // (one past its last code point)
};

// The entity type of a group label: "KISI", "KURUM" or "YER" for the short and the long
// names of the three kinds (many Turkish models use the long ones), none for any other
// label (a position prefix such as "B-" included).
inline std::optional<std::string_view> ner_label_type(std::string_view label) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"PER", "KISI"},    {"PERSON", "KISI"},        {"ORG", "KURUM"},   {"ORGANIZATION", "KURUM"},
      {"ORGANISATION", "KURUM"}, {"LOC", "YER"}, {"LOCATION", "YER"},
  };
  for (const auto& [name, type] : kLabels) {
    if (label == name) return type;
  }
  return std::nullopt;
}

// The arithmetic a component runs in, for the status: its precision ("fp32", "bf16",
// "int8") and, of the windows it ran, how many its guard gave to FP32 (run again, or run
// in FP32 alone while most windows needed it).
struct NerPrecisionStats {
  std::string precision;
  std::uint64_t windows = 0;
  std::uint64_t rerun_windows = 0;
};

class NerComponent {
 public:
  virtual ~NerComponent() = default;
  virtual std::vector<NerRecord> run(const std::string& text) const = 0;
  // The records of each of `texts` in one call, each exactly what run() gives for that
  // text alone (its spans counted from the text's own start), so that a model can take
  // the many short texts of one request without a run's fixed costs for each. nullopt
  // when the component has no such form: the caller may then join the texts with line
  // breaks into one run(), which suits a component whose records of a line do not depend
  // on the lines around it.
  virtual std::optional<std::vector<std::vector<NerRecord>>> run_each(std::span<const std::string_view> texts) const {
    (void)texts;
    return std::nullopt;
  }
  virtual std::optional<NerPrecisionStats> precision_stats() const { return std::nullopt; }
};

// What a masking request can learn of the recognizer.
enum class NerState {
  kReady,    // the component is there: names are searched
  kOff,      // no recognizer is wanted (NER_MODEL_PATH set empty)
  kFailed,   // it could not be had: names are not searched
  kPending,  // not there yet (not asked, or still fetched or loaded)
};

struct NerLookup {
  NerState state = NerState::kFailed;
  std::shared_ptr<const NerComponent> component;  // set exactly when kReady
  // The text must not be masked at all (nothing may be recorded): the recognizer is on
  // its way but the wait is over, the agent is stopping, or names are required and
  // cannot be searched. `refusal` then says why (Turkish) and `retry_after` when asking
  // again makes sense, in whole seconds, when that is known.
  bool refused = false;
  bool required = false;  // a failure to search names must refuse the request
  std::string refusal;
  std::optional<std::int64_t> retry_after;
};

// Thrown by detection and masking when the provider refuses; nothing was recorded.
// `detail` is the Turkish sentence for the user (the provider's refusal).
struct NerUnavailable : std::runtime_error {
  NerUnavailable(const std::string& why, std::optional<std::int64_t> retry)
      : std::runtime_error(why), detail(why), retry_after(retry) {}
  std::string detail;
  std::optional<std::int64_t> retry_after;
};

// Where the masking engine gets its recognizer from. Thread-safe; never throws.
class NerProvider {
 public:
  virtual ~NerProvider() = default;
  // The component, or nullptr when there is none now.
  virtual std::shared_ptr<const NerComponent> component() = 0;
  // With `wait`: what a text about to be detected gets; a component that is on its way
  // is waited for, for a bounded time, so that no text is scanned without a recognizer
  // that is about to arrive. Without: the state as it is, starting and waiting for
  // nothing. The default serves providers whose component() never waits.
  virtual NerLookup lookup(bool wait) {
    (void)wait;
    NerLookup l;
    l.component = component();
    l.state = l.component ? NerState::kReady : NerState::kFailed;
    return l;
  }
};

// Identifier used when NER_MODEL_PATH is not set.
inline constexpr const char* kDefaultNerModel = "akdeniz27/bert-base-turkish-cased-ner";

}  // namespace orv
