// The detector table: every pattern detection runs, in the order its values are added.
//
// A row names the entity type it produces, the ORV_DETECT name that switches it on (the
// first four rows have none: they always run), its scanner, an optional validator (a
// check digit) and its labels (context phrases that must stand before the value). The
// scanner gives candidate value spans, left to right and without overlap; a candidate
// whose validator refuses it is dropped and the scan goes on after it. A row before
// another wins a value both find: the first type that holds a value decides its token.
//
// Adding a detector: one row here (detectors.cpp), its scanner (detectors_runs.cpp for a
// value read from its digits, detectors_phrases.cpp for one told by the words around it)
// and validator, its reference pattern in tests/support/detector_reference.h (the tests
// and the fuzz target walk the rows by themselves), and its line in docs/detectors.md
// and README's table.
//
// Thread-safe: the table is constant; scanners keep no state.
#pragma once

#include "masking/pii_patterns.h"

#include <bitset>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class DetectionResult;

// A text being scanned, with what several scanners need of it computed once.
class ScanText {
 public:
  explicit ScanText(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  // The runs of ASCII digits, in order (made at the first call).
  const std::vector<pii::Span>& digit_runs() const;

 private:
  std::string_view text_;
  mutable bool runs_made_ = false;
  mutable std::vector<pii::Span> runs_;
};

struct DetectorRow {
  std::string_view id;       // unique among the rows ("TEL" and "TEL+" both make TEL)
  std::string_view type;     // entity type of its values
  std::string_view setting;  // ORV_DETECT name that switches it on; empty: always on
  void (*scan)(const ScanText& text, const DetectorRow& row, std::vector<pii::Span>& out);
  bool (*validate)(std::string_view value);  // nullptr: every candidate counts
  std::span<const std::string_view> labels;   // folded phrases; empty: none needed
  std::string_view rule;     // one line for the README and test names
  std::string_view example;  // a text with one value of the row
};

std::span<const DetectorRow> detector_table();

// Which rows run. Default-constructed: the always-on rows alone.
class DetectorSet {
 public:
  DetectorSet();
  static DetectorSet all();
  bool runs(std::size_t row) const { return rows_.test(row); }
  void add_setting(std::string_view name);  // every row switched on by `name`
  bool wide() const;                         // any row beyond the always-on ones
  friend bool operator==(const DetectorSet&, const DetectorSet&) = default;

 private:
  std::bitset<32> rows_;
};

// The Turkish line that ends the start-up for an ORV_DETECT entry that names no detector.
struct DetectorSettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value of ORV_DETECT: comma-separated names (each trimmed, empty entries dropped,
// ASCII letters compared without regard to case) or "hukuk" for every detector; empty:
// the always-on rows alone. Throws DetectorSettingError naming the first unknown entry
// and the valid names.
DetectorSet parse_detector_setting(std::string_view value);
// The names ORV_DETECT accepts, in table order, then "hukuk".
std::vector<std::string> detector_setting_names();

// Runs the rows of `set` over `text` in table order and adds what they find.
void add_detected(std::string_view text, const DetectorSet& set, DetectionResult& result);

// The validated spans of one row over `text` (what add_detected adds for it, untrimmed).
std::vector<pii::Span> scan_row(const DetectorRow& row, std::string_view text);

// Check digits, as published: the VKN check of the Revenue Administration, ISO 7064
// MOD 97-10 over an IBAN (ISO 13616), the Luhn check of ISO/IEC 7812 with its issuer
// prefixes. Separators (blanks, hyphens) in the value are skipped.
bool vkn_check(std::string_view digits);
bool iban_check(std::string_view iban);
bool card_check(std::string_view number);

}  // namespace orv
