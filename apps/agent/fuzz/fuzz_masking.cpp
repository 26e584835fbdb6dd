// detect, mask_text and unmask_text with a temporary vault, and the replacement pass
// against a plain reference.
//
// Input: the text, then NUL-separated records of a stand-in recognizer (first byte picks
// the label, the rest is the group's word), so the engine's handling of recognizer output
// is fuzzed along with the patterns; the same words also serve as the value list of the
// replacement pass.
//
// Properties: pattern values are trimmed, non-empty pieces of the text; the count is the
// number of distinct values; a text without "[" comes back unchanged from unmask_text;
// the replacement pass equals a naive leftmost-longest scan.
#include "fuzz_support.h"
#include "masking/masking.h"
#include "masking/masking_internal.h"
#include "ner_api/ner_provider.h"
#include "text/unicode_text.h"
#include "vault/vault.h"

#include <memory>
#include <unordered_set>

namespace {

constexpr const char* kUser = "fuzz-user";
constexpr const char* kScope = "clients";

// Records for the current input; the engine calls run() on this thread.
std::vector<orv::NerRecord> g_records;

class StandInRecognizer : public orv::NerComponent {
 public:
  std::vector<orv::NerRecord> run(const std::string&) const override { return g_records; }
};

orv::NerRecord record_from(std::string_view piece) {
  orv::NerRecord r;
  if (piece.empty()) return r;
  const auto pick = static_cast<unsigned char>(piece[0]);
  const std::string word(piece.substr(1));
  static const char* const kLabels[] = {"PER", "ORG", "LOC", "MISC", "", "B-PER"};
  const char* label = kLabels[pick % 6];
  if (pick & 0x40) {
    r.entity = label;  // only the fallback label
    if (pick & 0x80) r.entity_group = "";
  } else {
    r.entity_group = label;
  }
  if (!(pick & 0x20)) r.word = word;
  r.score = 0.5;
  r.start = pick;
  r.end = pick / 2;  // spans are never trusted by the engine
  return r;
}

class StandInProvider : public orv::NerProvider {
 public:
  std::shared_ptr<const orv::NerComponent> component() override { return component_; }

 private:
  std::shared_ptr<const orv::NerComponent> component_ = std::make_shared<StandInRecognizer>();
} g_provider;

orv::LocalVault& vault() {
  static orv::LocalVault* v = [] {
    return new orv::LocalVault(orv::fuzz::scratch_dir() / "masking.db");
  }();
  return *v;
}

std::string naive_replace(std::string_view text, const std::vector<std::string_view>& values,
                          const std::vector<std::string>& tokens) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = values.size();
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string_view v = values[i];
      if (v.size() > best_len && orv::is_valid_utf8(v) && text.substr(pos, v.size()) == v) {
        best = i;
        best_len = v.size();
      }
    }
    if (best == values.size()) {
      out.push_back(text[pos++]);
    } else {
      out += tokens[best];
      pos += best_len;
    }
  }
  return out;
}

bool is_pattern_type(std::string_view type) {
  return type == orv::kTypeTckn || type == orv::kTypeIban || type == orv::kTypeEposta ||
         type == orv::kTypeTel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::LocalVault& v = vault();
  const std::vector<std::string_view> parts = orv::fuzz::split(orv::fuzz::as_text(data, size), '\0');
  const std::string_view text = parts[0];
  g_records.clear();
  for (std::size_t i = 1; i < parts.size(); ++i) g_records.push_back(record_from(parts[i]));

  const orv::DetectionResult found = orv::detect(text, &g_provider);
  std::unordered_set<std::string> distinct;
  for (const auto& entry : found.entries()) {
    FUZZ_CHECK(!entry.values.empty());
    for (const std::string& value : entry.values) {
      FUZZ_CHECK(!value.empty() && orv::trim_view(value) == value);
      if (is_pattern_type(entry.type)) FUZZ_CHECK(text.find(value) != std::string_view::npos);
      distinct.insert(value);
    }
  }

  const orv::MaskResult masked = orv::mask_text(text, v, kUser, kScope, &g_provider);
  // An empty text is returned before detection, whatever a recognizer would say.
  FUZZ_CHECK(masked.count == (text.empty() ? 0 : static_cast<std::int64_t>(distinct.size())));
  if (text.find('[') == std::string_view::npos) {
    FUZZ_CHECK(orv::unmask_text(masked.masked_text, v, kUser, kScope) == text);
  }
  // Masking is stable: the same text gives the same result while the vault keeps its rows.
  FUZZ_CHECK(orv::mask_text(text, v, kUser, kScope, &g_provider).masked_text == masked.masked_text);
  v.wipe_user(kUser);

  std::vector<std::string_view> values(parts.begin() + 1, parts.end());
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < values.size(); ++i) tokens.push_back("<" + std::to_string(i) + ">");
  FUZZ_CHECK(orv::masking_internal::replace_values(text, values, tokens) ==
             naive_replace(text, values, tokens));
  return 0;
}
