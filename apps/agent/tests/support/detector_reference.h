// The detectors written as PCRE2 patterns, with explicit Unicode classes (PCRE2's own
// character tables, not ICU's) and Turkish case spelt out letter by letter: the
// independent formulation that the pattern tests and the fuzz target compare the
// hand-written scanners with. One pattern per row of the detector table, by row id, plus
// the token pattern. A pattern's value is its first capture group that took part in the
// match, else the whole match; a row's validator is applied to the values afterwards.
#pragma once

// Assembles pattern text from small string pieces, compiles it and returns matches as byte ranges.
// source() turns a row id into a pattern using the shared character classes, turkish_phrase and
// labelled; Regex takes that text, and find_values or find_all runs it. The string constants are
// initialised in the order written, so one built from another must stay below it. The code unit
// width has to be defined before pcre2.h, which picks its type and function names by it; 8 makes
// offsets count bytes of UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::reference {

// A half-open range [begin, end) of byte offsets into the searched text.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// Kept without brackets so that it can be joined with other characters inside one class, or
// negated.
inline const std::string kW = "\\p{L}\\p{Nd}\\p{Nl}\\p{No}_";  // \w, inside a class
inline const std::string kD = "\\p{Nd}";
inline const std::string kSpaceSet =
    "\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";
inline const std::string kS = "[" + kSpaceSet + "]";
// A word boundary spelt out as a word character on exactly one side. The patterns are compiled
// without PCRE2_UCP, so \b would not count a letter such as ş as part of a word.
inline const std::string kB = "(?:(?<=[" + kW + "])(?![" + kW + "])|(?<![" + kW + "])(?=[" + kW + "]))";
inline const std::string kNotW = "(?![" + kW + "])";
inline const std::string kNoWBefore = "(?<![" + kW + "])";

// A folded phrase as a pattern: each letter in both Turkish cases (i/İ, ı/I, and the
// Kelvin sign, whose lower case is k), a blank as one or more white-space characters
// (or none after a dot). Letters that end the phrase take a suffix: letters, or an
// apostrophe and letters.
inline std::string turkish_phrase(std::string_view phrase, bool suffix = true) {
  struct Pair {
    const char* lower;
    const char* cls;
  };
  // Tried before the a to z branch, so i and k get their special classes and two-byte letters are
  // consumed whole.
  static const Pair kPairs[] = {{"i", "[iİ]"}, {"ı", "[ıI]"}, {"k", "[kK\\x{212A}]"}, {"ç", "[çÇ]"},
                                {"ğ", "[ğĞ]"}, {"ö", "[öÖ]"}, {"ş", "[şŞ]"}, {"ü", "[üÜ]"}};
  std::string out;
  bool last_letter = false;
  char last = 0;
  for (std::size_t i = 0; i < phrase.size();) {
    bool done = false;
    for (const Pair& p : kPairs) {
      const std::string_view l = p.lower;
      if (phrase.substr(i, l.size()) == l) {
        out += p.cls;
        i += l.size();
        last_letter = true;
        done = true;
        break;
      }
    }
    if (done) continue;
    const char c = phrase[i++];
    if (c >= 'a' && c <= 'z') {
      out += '[';
      out += c;
      out += static_cast<char>(c - 0x20);
      out += ']';
      last_letter = true;
    } else if (c == ' ') {
      // "d. iş" therefore also matches "D.İş", while "vergi no" needs at least one blank.
      out += last == '.' ? kS + "*" : kS + "+";
      last_letter = false;
    } else if (c == '.') {
      out += "\\.";
      last_letter = false;
    } else {
      // Copied unescaped: a pattern metacharacter other than the dot would act as one if a phrase
      // contained it.
      out += c;
      last_letter = false;
    }
    last = c;
  }
  // The group is atomic, so a suffix once taken is not shortened to make the rest of a pattern
  // fit. "esas" takes in "esasın" and "esas'ın" whole; a phrase ending in a dot gets no suffix.
  if (suffix && last_letter) out += "(?>['\\x{2019}]\\p{L}+|\\p{L}*)";
  return out;
}

// The group does not capture, so callers' group numbers stay put. Order counts: the first
// alternative that lets the whole pattern succeed wins.
inline std::string alternatives(const std::vector<std::string>& items) {
  std::string out = "(?:";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "|";
    out += items[i];
  }
  return out + ")";
}

// Labels at the start of a word, then at most a colon, "No", "no.", "numarası" and blanks.
inline std::string labelled(const std::vector<std::string>& phrases) {
  std::vector<std::string> alts;
  for (const std::string& p : phrases) alts.push_back(turkish_phrase(p));
  // No part of this captures, so the value a caller appends is the first group. In "Vergi No:
  // 1234567890" the phrase takes "Vergi No", the optional "no" part is skipped, and the colon and
  // blank are consumed before the digits.
  return kNoWBefore + alternatives(alts) + "\\.?" + kS + "*(?:(?:" + turkish_phrase("no", false) + "(?:\\.|" +
         kNotW + ")|" + turkish_phrase("numarası", false) + kNotW + ")" + kS + "*)?(?::" + kS + "*)?";
}

// Returns nullopt for an id without a pattern. Where context surrounds the value, the value is
// captured, so find_values leaves the label out.
inline std::optional<std::string> source(std::string_view id) {
  const std::string sep = "(?:" + kS + "|[\\-.])?";
  const std::string areas =
      "(?:5[0-9]{2}|212|216|222|224|226|228|232|236|242|246|248|252|256|258|262|264|266|272|274|276|282|284|"
      "286|288|312|318|322|324|326|328|332|338|342|344|346|348|352|354|356|358|362|364|366|368|370|372|374|"
      "376|378|380|382|384|386|388|412|414|416|422|424|426|428|432|434|436|438|442|446|452|454|456|458|462|"
      "464|466|472|474|476|478|482|484|486|488)";
  const std::string card_sep = "[" + kSpaceSet + "\\-]";
  const std::string year = "(?:19[5-9][0-9]|20[0-9]{2})";
  const std::string day = "(?:0?[1-9]|[12][0-9]|3[01])";
  const std::string month = "(?:0?[1-9]|1[0-2])";
  const std::string birth_year = "(?:19|20)[0-9]{2}";
  auto phrases = [](std::initializer_list<const char*> list, bool suffix_then_word_end) {
    std::vector<std::string> out;
    for (const char* p : list) {
      std::string alt = turkish_phrase(p);
      const std::string_view sv = p;
      // The suffix already takes every letter, so this refuses a digit or underscore straight
      // after the word, as in "karar2".
      if (suffix_then_word_end && sv.back() != '.') alt += "(?![" + kW + "])";
      out.push_back(alt);
    }
    return alternatives(out);
  };
  // Eleven digits, the first an ASCII 1 to 9; the boundaries keep a run of twelve from matching in
  // part.
  if (id == "TCKN") return kB + "[1-9]" + kD + "{10}" + kB;
  if (id == "IBAN") return kB + "(?i:TR)" + kD + "{24}" + kB;
  if (id == "EPOSTA") return kB + "[" + kW + ".+\\-]+@[" + kW + "\\-]+\\.[" + kW + ".\\-]+" + kB;
  if (id == "TEL") {
    return "(?<!" + kD + ")(?:\\+90|0)?" + kS + "?5" + kD + "{2}" + kS + "?" + kD + "{3}" + kS + "?" + kD +
           "{2}" + kS + "?" + kD + "{2}(?!" + kD + ")";
  }
  if (id == "TEL+") {
    // The second lookahead refuses ten unbroken digits starting with 2, 3 or 4: 2123456789 is no
    // match, but 02123456789 and 212 345 67 89 are.
    return "(?<!" + kD + ")(?![2-4][0-9]{9}(?!" + kD + "))(?:(?:\\+90|0)" + kS + "?)?(?:" + areas + "|\\(0?" +
           areas + "\\))" + sep + "[0-9]{3}" + sep + "[0-9]{2}" + sep + "[0-9]{2}(?!" + kD + ")";
  }
  // The grouped form only: 2 + 5 x 4 + 2 makes 24 digits, with a blank required before each later
  // group.
  if (id == "IBAN+") return kNoWBefore + "[tT][rR][0-9]{2}(?:" + kS + "[0-9]{4}){5}" + kS + "[0-9]{2}" + kNotW;
  if (id == "VKN") {
    return labelled({"vergi kimlik numarası", "vergi kimlik no", "vergi no", "vergi numarası", "vkn", "v.k.n.",
                     "vergi dairesi", "v.d."}) +
           "([0-9]{10})(?!" + kD + ")";
  }
  if (id == "KART") {
    // Either 15 or 16 unbroken digits, or groups of 4-4-4-4 or 4-6-5. The checks for a digit
    // beyond a separator stop a match inside a longer series: 1234 5678 9012 3456 7890 gives
    // nothing from the first group or the second.
    return "(?<!" + kD + ")(?:[0-9]{15,16}(?!" + kD + ")|(?<!" + kD + card_sep + ")[0-9]{4}(?:(?:" + card_sep +
           "[0-9]{4}){3}|" + card_sep + "[0-9]{6}" + card_sep + "[0-9]{5})(?!" + kD + ")(?!" + card_sep + kD +
           "))";
  }
  if (id == "PLAKA") {
    const std::string l = "[A-PR-VYZ]";
    // The more letters, the fewer digits: one letter takes 4 or 5, two take 3 or 4, three take 2
    // or 3.
    return kNoWBefore + "(?:0[1-9]|[1-7][0-9]|8[01])" + kS + "?(?:" + l + kS + "?[1-9][0-9]{3,4}|" + l + "{2}" +
           kS + "?[1-9][0-9]{2,3}|" + l + "{3}" + kS + "?[1-9][0-9]{1,2})" + kNotW;
  }
  if (id == "DOSYA") {
    const std::string number = "(" + year + "/[0-9]{1,6})(?![" + kW + "/])";
    const std::string types = phrases({"e.", "k.", "esas", "karar", "d. iş", "değişik iş", "talimat", "tk.",
                                       "soruşturma", "hazırlık"},
                                      true);
    // Each branch has its own capture and only one takes part: "2023/145 Esas" fills group 1,
    // "Esas No: 2023/145" group 2.
    return kNoWBefore + number + "(?=" + kS + "*" + types + ")|" +
           labelled({"esas no", "karar no", "dosya no", "soruşturma no", "esas numarası", "e.", "k."}) + number;
  }
  // Both spellings are needed because i pairs only with İ and ı only with I: "MERSIS" is found
  // through the second.
  if (id == "MERSIS") return labelled({"mersis", "mersıs"}) + "([0-9]{16})(?!" + kD + ")";
  if (id == "UETS") {
    return "(?<!" + kD + ")(?<!" + kD + "-)([0-9]{5}-[0-9]{5}-[0-9]{5})(?!" + kD + ")(?!-" + kD + ")";
  }
  if (id == "DOGUM") {
    std::vector<std::string> month_names;
    for (const char* m : {"ocak", "şubat", "mart", "nisan", "mayıs", "haziran", "temmuz", "ağustos", "eylül",
                          "ekim", "kasım", "aralık"}) {
      month_names.push_back(turkish_phrase(m, false));
    }
    const std::string plain_months = alternatives(month_names);
    // The back reference is relative because this text is pasted in twice, under different group
    // numbers. It demands the same separator again: 12.05.1980 matches, 12.05/1980 does not.
    const std::string date = "(?:" + day + "([./\\-])" + month + "\\g{-1}" + birth_year + "|" + day + kS + "+" +
                             plain_months + kNotW + kS + "+" + birth_year + ")" + kNotW;
    // The group around the date opens before the separator's group, so find_values returns the
    // whole date.
    return labelled({"doğum tarihi", "doğum t.", "d.t.", "doğ. tar."}) + "(" + date + ")|" + kNoWBefore + "(" +
           date + ")(?=" + kS + "+" + turkish_phrase("doğumlu", false) + ")";
  }
  if (id == "ADRES") {
    const std::string sep = "[" + kSpaceSet + ",]";
    const std::string mark = "(?:" + kS + "*[:.])?";
    const std::string door = "[nN][oO]" + mark + kS + "*[0-9]+";
    // A name is never a door number, nor the word "No" alone.
    const std::string name = "(?!" + door + ")(?!N[oO]\\.?" + kS + ")[\\p{Lu}0-9][\\p{L}0-9]*\\.?";
    std::vector<std::string> kws;
    for (const char* w : {"mah.", "mahallesi", "mh.", "cad.", "caddesi", "cd.", "sok.", "sokak", "sk.", "bulvarı",
                          "blv."}) {
      const std::string_view sv = w;
      kws.push_back(turkish_phrase(w, false) + (sv.back() == '.' ? "" : "(?![" + kW + "])"));
    }
    // The single letters k and d need a colon or dot before the number; the full words do not.
    const std::string item = "(?:(?:" + turkish_phrase("kat", false) + mark + "|" + turkish_phrase("k", false) + kS +
                             "*[:.])" + kS + "*[0-9]+|(?:" + turkish_phrase("daire", false) + mark + "|" +
                             turkish_phrase("d", false) + kS + "*[:.])" + kS + "*[0-9]+|[0-9]{5}(?!" + kD +
                             ")|\\p{Lu}\\p{L}*" + kS + "?/" + kS + "?\\p{Lu}\\p{L}*)";
    // The door number is required. In "Atatürk Mah. Gül Sok. No: 5/3 Daire 2" one name precedes
    // "Mah.", "Gül" and "Sok." are filler words, of which up to eight are allowed, then come the
    // door, "/3" and one item.
    return kNoWBefore + "(?:" + name + kS + "+){1,3}" + alternatives(kws) + "(?:" + sep + "+[^" + kSpaceSet +
           ",]+(?=" + sep + ")){0,8}?" + sep + "+" + door + "(?:/[0-9]+)?(?:" + sep + "*" +
           item + ")*";
  }
  return std::nullopt;
}

// Group 1 is the type and group 2 the number, so find_values would give only the type; find_all
// gives the whole token.
inline std::string token_source() { return "\\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(" + kD + "+)\\]"; }

// A compiled pattern and its find-all: leftmost matches, each search resuming where the
// previous match ended.
class Regex {
 public:
  explicit Regex(const std::string& src) {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), PCRE2_UTF, &err, &err_off, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      throw std::runtime_error("pcre2_compile: " + std::string(reinterpret_cast<char*>(buf)) + " at " +
                               std::to_string(err_off));
    }
    // The result can be ignored: without JIT support pcre2_match uses its interpreter.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Regex() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  // A copy would free the same code and match data twice.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whole matches.
  std::vector<Match> find_all(std::string_view text) const { return run(text, false); }
  // The value of each match: its first capture group that took part, else all of it.
  std::vector<Match> find_values(std::string_view text) const { return run(text, true); }
  // Anchored at both ends, so a match inside the text is not enough. The UTF check is off here and
  // in run, so the text must be valid UTF-8.
  bool whole(std::string_view text) const {
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NO_UTF_CHECK, data_, nullptr) >= 0;
  }

 private:
  std::vector<Match> run(std::string_view text, bool values) const {
    std::vector<Match> out;
    std::size_t off = 0;
    while (off <= text.size()) {
      // The whole text is passed with an offset, not a substring, so lookbehinds still see the
      // characters before it.
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), off,
                                 PCRE2_NO_UTF_CHECK, data_, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      Match m{ov[0], ov[1]};
      if (values) {
        // rc is one more than the highest group that took part; lower groups can still be unset,
        // as in the second branch of DOSYA.
        for (int g = 1; g < rc; ++g) {
          if (ov[2 * g] != PCRE2_UNSET) {
            m = {ov[2 * g], ov[2 * g + 1]};
            break;
          }
        }
      }
      out.push_back(m);
      off = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return out;
  }

  pcre2_code* code_ = nullptr;
  // Overwritten by every match, even in const methods, so two threads must not use one Regex at
  // the same time.
  pcre2_match_data* data_ = nullptr;
};

}  // namespace orv::reference
