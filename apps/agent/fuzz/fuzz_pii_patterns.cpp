// The hand-written scanners behind detect (every row of the detector table, and the token
// pattern), against the same patterns run by PCRE2 with explicit Unicode classes
// (tests/support/detector_reference.h, which the pattern tests use too). Any text where
// the two differ in a single match is a finding.
//
// PCRE2 and ICU each bring their own Unicode tables; a text holding a code point on which
// the two tables disagree about "digit" or "word character" is left out, since the engines
// would then differ by data, not by logic (letters and capitals too, for labels and names). Texts that are not UTF-8 (PCRE2 refuses them)
// are still scanned, for the scanners' own sake, and their spans checked for shape.
#include "fuzz_support.h"
#include "masking/detectors.h"
#include "masking/pii_patterns.h"
#include "support/detector_reference.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

using orv::pii::Span;
using orv::reference::Regex;

namespace {

// Every row of the detector table by its reference pattern, then the token pattern.
struct Checked {
  const orv::DetectorRow* row;  // nullptr: the token pattern
  std::unique_ptr<Regex> regex;
};

const std::vector<Checked>& checked() {
  static const std::vector<Checked> all = [] {
    std::vector<Checked> out;
    for (const orv::DetectorRow& row : orv::detector_table()) {
      const std::optional<std::string> src = orv::reference::source(row.id);
      if (!src) orv::fuzz::fail("a row without a reference pattern", __FILE__, __LINE__);
      out.push_back({&row, std::make_unique<Regex>(*src)});
    }
    out.push_back({nullptr, std::make_unique<Regex>(orv::reference::token_source())});
    return out;
  }();
  return all;
}

std::vector<Span> ours(const Checked& c, std::string_view text) {
  if (c.row == nullptr) return orv::pii::find_all(orv::pii::Pattern::kToken, text);
  return orv::scan_row(*c.row, text);
}

std::vector<Span> theirs(const Checked& c, std::string_view text) {
  std::vector<Span> out;
  if (c.row == nullptr) {
    for (const orv::reference::Match& m : c.regex->find_all(text)) out.push_back({m.begin, m.end});
    return out;
  }
  for (const orv::reference::Match& m : c.regex->find_values(text)) {
    const std::string_view value = text.substr(m.begin, m.end - m.begin);
    if (c.row->validate == nullptr || c.row->validate(value)) out.push_back({m.begin, m.end});
  }
  return out;
}

// True when both Unicode tables put `c` in the same digit, word and letter classes.
bool tables_agree(char32_t c) {
  static std::unordered_map<char32_t, bool> known;
  const auto it = known.find(c);
  if (it != known.end()) return it->second;
  static const Regex digit(orv::reference::kD);
  static const Regex word("[" + orv::reference::kW + "]");
  static const Regex letter("\\p{L}");
  static const Regex upper("\\p{Lu}");
  std::string ch;
  orv::append_utf8(ch, c);
  const bool agree = digit.whole(ch) == orv::pii::is_digit_char(c) && word.whole(ch) == orv::pii::is_word_char(c) &&
                     letter.whole(ch) == orv::turkish::is_letter(c) &&
                     upper.whole(ch) == (orv::general_category(c) == orv::GeneralCategory::kUppercaseLetter);
  known.emplace(c, agree);
  return agree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orv::fuzz::as_text(data, size);
  const bool utf8 = orv::is_valid_utf8(text);
  if (utf8) {
    for (std::size_t pos = 0; pos < text.size();) {
      if (!tables_agree(orv::next_code_point(text, pos))) return -1;
    }
  }
  for (const Checked& c : checked()) {
    const std::vector<Span> found = ours(c, text);
    std::size_t last = 0;
    for (const Span& s : found) {
      FUZZ_CHECK(s.begin >= last && s.begin < s.end && s.end <= text.size());
      last = s.end;
    }
    if (utf8) FUZZ_CHECK(found == theirs(c, text));
  }
  return 0;
}
