// Named-entity recognizer as the masking engine sees it.
//
// A component is created once per process from a model identifier (a folder, or a
// model-hub identifier) and called with a whole text; it returns one record per entity
// group. Components must be safe to call from several threads at once. Calls may throw;
// the masking engine then ends its NER step silently. The agent's RecognizerService
// (ner/recognizer_service.h) fetches and loads the component and provides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

// One entity group; members mirror the records of a token-classification pipeline with
// "simple" aggregation. An absent member is nullopt.
struct NerRecord {
  std::optional<std::string> entity_group;  // "PER", "ORG", "LOC", ...
  std::optional<std::string> entity;        // fallback label
  std::optional<std::string> word;          // the group's text
  std::optional<double> score;              // mean probability of the group's pieces
  std::optional<std::size_t> start;         // code-point span of the group in the text
  std::optional<std::size_t> end;           // (one past its last code point)
};

// The arithmetic a component runs in, for the status: its precision ("fp32", "bf16",
// "int8") and, of the windows it ran, how many it ran again in FP32.
struct NerPrecisionStats {
  std::string precision;
  std::uint64_t windows = 0;
  std::uint64_t rerun_windows = 0;
};

class NerComponent {
 public:
  virtual ~NerComponent() = default;
  virtual std::vector<NerRecord> run(const std::string& text) const = 0;
  virtual std::optional<NerPrecisionStats> precision_stats() const { return std::nullopt; }
};

// Where the masking engine gets its recognizer from. component() gives the component, or
// nullptr when there is none; while one is being fetched or loaded it waits for the
// outcome, so that no text is scanned without a recognizer that is on its way.
// Thread-safe; never throws.
class NerProvider {
 public:
  virtual ~NerProvider() = default;
  virtual std::shared_ptr<const NerComponent> component() = 0;
};

// The recognizer: builds a component for `model_id` (a local folder or "org/name" found
// in the local model-hub cache). Returns nullptr when no usable model is there; never
// throws and never touches the network.
std::unique_ptr<NerComponent> load_ner_component(const std::string& model_id) noexcept;

// Identifier used when NER_MODEL_PATH is not set.
inline constexpr const char* kDefaultNerModel = "akdeniz27/bert-base-turkish-cased-ner";

}  // namespace orv
