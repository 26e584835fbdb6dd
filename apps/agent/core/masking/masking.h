// Masking engine: finds personal data in a text (detect), replaces each distinct value by
// its token from the vault (mask_text), and puts real values back (unmask_text,
// unmask_tokens).
//
// Thread safety: every function may run on several threads at once. The engine keeps no
// state between calls besides read-only pattern tables; the recognizer comes from the
// caller's NerProvider (the agent's RecognizerService), which loads it at the first
// detection and makes detections wait a bounded time while it is on its way. Each vault
// call is serialised by the vault itself; a whole mask_text call is not.
//
// Failures: detect never fails on a text (a failing NER component only ends its own
// step); it and the masking calls throw NerUnavailable when the provider refuses, before
// anything is recorded. mask_text, unmask_text and unmask_tokens let a VaultError
// through; tokens recorded before it stay recorded.
#pragma once

#include "masking/detectors.h"
#include "ner_api/ner_provider.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orv {

class LocalVault;
class TermSet;

// Entity types made by detection.
inline constexpr std::string_view kTypeTckn = "TCKN";
inline constexpr std::string_view kTypeIban = "IBAN";
inline constexpr std::string_view kTypeEposta = "EPOSTA";
inline constexpr std::string_view kTypeTel = "TEL";
inline constexpr std::string_view kTypeKisi = "KISI";
inline constexpr std::string_view kTypeKurum = "KURUM";
inline constexpr std::string_view kTypeYer = "YER";

// Insertion-ordered map from entity type to an insertion-ordered set of distinct values.
// Types stand in the order in which each got its first value; every value is non-empty
// and trimmed.
class DetectionResult {
 public:
  struct Entry {
    std::string type;
    std::vector<std::string> values;
  };

  // The add step: trims `value` (the 29 white-space characters), drops it when empty,
  // and appends it to `type` unless that type already holds it.
  void add(std::string_view type, std::string_view value);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Values of `type`, or nullptr when it has none.
  const std::vector<std::string>* values(std::string_view type) const;

 private:
  std::vector<Entry> entries_;
  // The distinct values of an entry as indexes into its list (open addressing: slots hold
  // a hash tag << 32 | index + 1, 0 free), so no value is stored twice; made once an
  // entry has this many values.
  static constexpr std::size_t kValuesWithoutSet = 8;
  struct ValueSet {
    std::vector<std::uint64_t> slots;
    std::size_t used = 0;
  };
  std::vector<ValueSet> seen_;  // parallel to entries_
};

// The rows of the detector table that `detectors` runs (by default the original four:
// TCKN, IBAN, EPOSTA, TEL), then the NER component that `ner` provides (waiting a bounded
// time while it is fetched or loaded); without a provider, or when it has no component,
// the table alone. Reads only `text`. Throws NerUnavailable when the provider refuses.
DetectionResult detect(std::string_view text, NerProvider* ner = nullptr, const DetectorSet& detectors = {});

struct MaskResult {
  std::string masked_text;
  std::int64_t count = 0;  // distinct values that got a token, found in the text or not
};

// Detects, takes a token for each distinct value (the first type in detection order
// decides), and replaces values in one left-to-right pass where the longest value that
// starts at a position wins. All tokens come from one vault call: new values are numbered
// in detection order and recorded in one transaction, committed before this returns. An
// empty text, or one with nothing detected, comes back unchanged without calling the vault.
// `searched`, when given, receives how names were searched (see mask_texts). `terms`: the
// user's terms (see mask_texts).
MaskResult mask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                     const std::string& scope, NerProvider* ner = nullptr, NerState* searched = nullptr,
                     const DetectorSet& detectors = {}, const TermSet* terms = nullptr);

// One text of a mask_texts call. With a non-empty `type`, the whole text stands for one
// token of that type (no detection; the vault trims it); otherwise it is masked as
// mask_text masks it.
struct MaskInput {
  std::string_view text;
  std::string_view scope;
  std::string_view type;
};

// mask_text for several texts of one user, results in the order given: the tokens of all
// of them come from one vault call, so a request's new values cost one commit. A typed
// text's result is its token with count 1. When the vault fails on a value, the tokens of
// the values before it (in input order, then detection order) stay recorded.
//
// The recognizer is asked once per call, at the first text that needs detection; when
// it refuses, NerUnavailable is thrown before the vault is called. `searched`, when
// given, receives kOff without a provider or when the recognizer is off; kFailed when a
// text was detected without names (no component, or it failed on the text: then, where
// names are required, NerUnavailable instead); else kReady. A call without a text to
// detect waits for nothing: it gets kFailed when the recognizer is failed, else kReady.
//
// `terms`, when given and not empty, adds the user's terms to detection: the mask terms
// are found first (each occurrence, in any case and with its suffix, becomes the token of
// the term as entered, the suffix staying in clear after it), and no occurrence of a keep
// term is replaced by another detector's value; a value found only inside keep
// occurrences takes no token.
std::vector<MaskResult> mask_texts(std::span<const MaskInput> inputs, LocalVault& vault,
                                   const std::string& user_id, NerProvider* ner = nullptr,
                                   NerState* searched = nullptr, const DetectorSet& detectors = {},
                                   const TermSet* terms = nullptr);

// The texts of a mask_texts call read one at a time, for callers that hold many small
// texts in a form more compact than MaskInput. The views an input gives stay valid for
// the call; the same index gives the same input.
class MaskInputs {
 public:
  virtual ~MaskInputs() = default;
  virtual std::size_t size() const = 0;
  virtual MaskInput at(std::size_t i) const = 0;
};

// What a mask_texts call made, kept as the places of the tokens in the inputs rather than
// as masked texts, so that a caller writing them out holds each only as it writes it. The
// inputs must outlive it. Not thread-safe; movable.
class MaskedTexts {
 public:
  MaskedTexts(MaskedTexts&&) noexcept;
  MaskedTexts& operator=(MaskedTexts&&) noexcept;
  ~MaskedTexts();

  std::size_t size() const;
  // MaskResult::count of input `t`.
  std::int64_t count(std::size_t t) const;
  // The masked text of input `t` in pieces, left to right: stretches of the input and the
  // tokens put in place of its values. Pieces are valid UTF-8 when the input is.
  template <class Piece>
  void pieces(std::size_t t, const Piece& piece) const {
    for_each_piece(t, [](const void* p, std::string_view s) { (*static_cast<const Piece*>(p))(s); }, &piece);
  }
  std::string text(std::size_t t) const;

 private:
  struct Run;
  friend MaskedTexts mask_texts_planned(const MaskInputs&, LocalVault&, const std::string&, NerProvider*, NerState*,
                                        const DetectorSet&, const TermSet*);
  explicit MaskedTexts(std::unique_ptr<Run> run);
  void for_each_piece(std::size_t t, void (*call)(const void*, std::string_view), const void* piece) const;
  std::unique_ptr<Run> run_;
};

// mask_texts without the masked texts made: the same detection, vault call, failures and
// `searched`; the results as places of tokens.
MaskedTexts mask_texts_planned(const MaskInputs& inputs, LocalVault& vault, const std::string& user_id,
                               NerProvider* ner = nullptr, NerState* searched = nullptr,
                               const DetectorSet& detectors = {}, const TermSet* terms = nullptr);

// Replaces each match of the token pattern that the vault knows in this user's scope by
// its value; unknown tokens stay. Values put in are not scanned again.
std::string unmask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                        const std::string& scope);

// Token -> value in the order of first occurrence in `tokens`, for every token that has a
// value in `scope` of the user or, without a scope, one value across all the user's scopes
// (a token whose scopes disagree is left out). Each entry is looked up exactly as given.
// An absent list is an empty span.
using TokenMap = std::vector<std::pair<std::string, std::string>>;
TokenMap unmask_tokens(std::span<const std::string> tokens, LocalVault& vault, const std::string& user_id,
                       const std::optional<std::string>& scope = std::nullopt);

}  // namespace orv
