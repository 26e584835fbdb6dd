// The hand-written scanners behind detect, against the same patterns run by PCRE2 with
// explicit Unicode classes (the formulation of the pattern unit test). Any text where the
// two differ in a single match is a finding.
//
// PCRE2 and ICU each bring their own Unicode tables; a text holding a code point on which
// the two tables disagree about "digit" or "word character" is left out, since the engines
// would then differ by data, not by logic. Texts that are not UTF-8 (PCRE2 refuses them)
// are still scanned, for the scanners' own sake, and their spans checked for shape.
#include "fuzz_support.h"
#include "masking/pii_patterns.h"
#include "text/unicode_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <unordered_map>

using orv::pii::Pattern;
using orv::pii::Span;

namespace {

const std::string kW = "\\p{L}\\p{Nd}\\p{Nl}\\p{No}_";
const std::string kD = "\\p{Nd}";
const std::string kS =
    "[\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";
const std::string kB = "(?:(?<=[" + kW + "])(?![" + kW + "])|(?<![" + kW + "])(?=[" + kW + "]))";

std::string source(Pattern p) {
  switch (p) {
    case Pattern::kTckn: return kB + "[1-9]" + kD + "{10}" + kB;
    case Pattern::kIban: return kB + "(?i:TR)" + kD + "{24}" + kB;
    case Pattern::kEposta: return kB + "[" + kW + ".+\\-]+@[" + kW + "\\-]+\\.[" + kW + ".\\-]+" + kB;
    case Pattern::kTel:
      return "(?<!" + kD + ")(?:\\+90|0)?" + kS + "?5" + kD + "{2}" + kS + "?" + kD + "{3}" + kS +
             "?" + kD + "{2}" + kS + "?" + kD + "{2}(?!" + kD + ")";
    case Pattern::kToken: return "\\[([A-Z0-9\u00c7\u011e\u0130\u00d6\u015e\u00dc]{2,})_(" + kD + "+)\\]";
  }
  return {};
}

class Regex {
 public:
  explicit Regex(const std::string& src) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), PCRE2_UTF, &err, &off, nullptr);
    if (code_ == nullptr) orv::fuzz::fail("pcre2_compile", __FILE__, __LINE__);
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Leftmost matches, each search resuming where the last match ended.
  std::vector<Span> find_all(std::string_view text) const {
    std::vector<Span> out;
    std::size_t off = 0;
    while (off <= text.size()) {
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), off,
                                 PCRE2_NO_UTF_CHECK, data_, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      out.push_back({ov[0], ov[1]});
      off = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return out;
  }
  bool whole(std::string_view text) const {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK, data_, nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

constexpr Pattern kAll[] = {Pattern::kTckn, Pattern::kIban, Pattern::kEposta, Pattern::kTel, Pattern::kToken};

const Regex& regex(Pattern p) {
  static const std::array<std::unique_ptr<Regex>, 5> all = [] {
    std::array<std::unique_ptr<Regex>, 5> r;
    for (Pattern q : kAll) r[static_cast<std::size_t>(q)] = std::make_unique<Regex>(source(q));
    return r;
  }();
  return *all[static_cast<std::size_t>(p)];
}

// True when both Unicode tables put `c` in the same digit and word classes.
bool tables_agree(char32_t c) {
  static std::unordered_map<char32_t, bool> known;
  const auto it = known.find(c);
  if (it != known.end()) return it->second;
  static const Regex digit(kD);
  static const Regex word("[" + kW + "]");
  std::string ch;
  orv::append_utf8(ch, c);
  const bool agree = digit.whole(ch) == orv::pii::is_digit_char(c) && word.whole(ch) == orv::pii::is_word_char(c);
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
  for (Pattern p : kAll) {
    const std::vector<Span> ours = orv::pii::find_all(p, text);
    std::size_t last = 0;
    for (const Span& s : ours) {
      FUZZ_CHECK(s.begin >= last && s.begin < s.end && s.end <= text.size());
      last = s.end;
    }
    if (utf8) FUZZ_CHECK(ours == regex(p).find_all(text));
  }
  return 0;
}
