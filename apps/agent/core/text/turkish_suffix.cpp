#include "text/turkish_suffix.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace orv::turkish {
namespace {

// ---- sounds ----

// The Turkish vowel a letter (already folded) is read as, or 0: the eight Turkish vowels,
// and the Latin vowels with marks read as their base (â, î, û in Turkish spelling; é, ä,
// ø ... in foreign names).
char32_t vowel_of(char32_t c) {
  switch (c) {
    case U'a': case U'\u00e2': case U'\u00e1': case U'\u00e0': case U'\u00e3': case U'\u00e5': case U'\u0101':
      return U'a';
    case U'e': case U'\u00e9': case U'\u00e8': case U'\u00ea': case U'\u00eb': case U'\u0113': case U'\u0119':
    case U'\u011b': case U'\u00e4': case U'\u00e6':
      return U'e';
    case U'\u0131':
      return U'\u0131';
    case U'i': case U'\u00ee': case U'\u00ed': case U'\u00ec': case U'\u00ef': case U'\u012b':
      return U'i';
    case U'o': case U'\u00f3': case U'\u00f2': case U'\u00f4': case U'\u00f5': case U'\u014d':
      return U'o';
    case U'\u00f6': case U'\u00f8': case U'\u0153': case U'\u0151':
      return U'\u00f6';
    case U'u': case U'\u00fb': case U'\u00fa': case U'\u00f9': case U'\u016b': case U'\u016f':
      return U'u';
    case U'\u00fc': case U'\u0171':
      return U'\u00fc';
    default:
      return 0;
  }
}

bool is_back(char32_t v) { return v == U'a' || v == U'\u0131' || v == U'o' || v == U'u'; }
bool is_rounded(char32_t v) { return v == U'o' || v == U'\u00f6' || v == U'u' || v == U'\u00fc'; }
bool is_high(char32_t v) { return v == U'\u0131' || v == U'i' || v == U'u' || v == U'\u00fc'; }

// The two-way vowel (a/e) and the four-way vowel (ı/i/u/ü) after vowel `v`.
char32_t two_way(char32_t v) { return is_back(v) ? U'a' : U'e'; }
char32_t four_way(char32_t v) {
  if (is_back(v)) return is_rounded(v) ? U'u' : U'\u0131';
  return is_rounded(v) ? U'\u00fc' : U'i';
}

// The hard (voiceless) consonants after which d and c become t and ç: "fıstıkçı şahap".
// x and q end a foreign name in "ks" and "k".
bool is_hard(char32_t c) {
  switch (c) {
    case U'f': case U's': case U't': case U'k': case U'\u00e7': case U'\u015f': case U'h': case U'p':
    case U'x': case U'q':
      return true;
    default:
      return false;
  }
}

// The letters of the Turkish alphabet and q, w, x, by the names they are read with when
// an abbreviation is spelt out ("TBMM" is "te be me me").
std::u32string_view letter_name(char32_t c) {
  switch (c) {
    case U'a': return U"a";
    case U'b': return U"be";
    case U'c': return U"ce";
    case U'\u00e7': return U"\u00e7e";
    case U'd': return U"de";
    case U'e': return U"e";
    case U'f': return U"fe";
    case U'g': return U"ge";
    case U'\u011f': return U"yumu\u015fak ge";
    case U'h': return U"he";
    case U'\u0131': return U"\u0131";
    case U'i': return U"i";
    case U'j': return U"je";
    case U'k': return U"ke";
    case U'l': return U"le";
    case U'm': return U"me";
    case U'n': return U"ne";
    case U'o': return U"o";
    case U'\u00f6': return U"\u00f6";
    case U'p': return U"pe";
    case U'r': return U"re";
    case U's': return U"se";
    case U'\u015f': return U"\u015fe";
    case U't': return U"te";
    case U'u': return U"u";
    case U'\u00fc': return U"\u00fc";
    case U'v': return U"ve";
    case U'y': return U"ye";
    case U'z': return U"ze";
    case U'q': return U"k\u00fc";
    case U'w': return U"\u00e7ift ve";
    case U'x': return U"iks";
    default: return {};
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_code_point(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

// The end of a word that is read as written (folded letters); nullopt without a vowel.
std::optional<SpokenEnd> end_of_word(std::u32string_view word) {
  SpokenEnd end;
  for (const char32_t c : word) {
    if (const char32_t v = vowel_of(c); v != 0) end.vowel = v;
  }
  if (end.vowel == 0 || word.empty()) return std::nullopt;
  const char32_t last = word.back();
  end.open = vowel_of(last) != 0;
  end.hard = !end.open && is_hard(last);
  return end;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// ---- suffix chains ----

enum class Morpheme : std::uint8_t {
  kPlural,        // -lAr
  kPossessive,    // -(s)I, third person
  kGenitive,      // -(n)In
  kAccusative,    // -(y)I
  kDative,        // -(y)A
  kLocative,      // -DA
  kAblative,      // -DAn
  kInstrumental,  // -(y)lA
  kEquative,      // -CA
  kKi,            // -ki
  kCopula,        // -DIr
  kWhile,         // -(y)ken
  kPast,          // -(y)DI
  kConditional,   // -(y)sA
  kReported,      // -(y)mIş
  kWith,          // -lI
  kWithout,       // -sIz
};

// How a morpheme may be written: optional leading buffer letters, then a body in which
// A is a or e, I is ı i u or ü, D is d or t, C is c or ç, and every other letter itself.
struct Form {
  Morpheme kind;
  std::u32string_view buffers;
  std::u32string_view body;
};

constexpr Form kForms[] = {
    {Morpheme::kPlural, U"", U"lAr"},
    {Morpheme::kPossessive, U"s", U"I"},
    {Morpheme::kGenitive, U"n", U"In"},
    {Morpheme::kAccusative, U"yn", U"I"},
    {Morpheme::kDative, U"yn", U"A"},
    {Morpheme::kLocative, U"n", U"DA"},
    {Morpheme::kAblative, U"n", U"DAn"},
    {Morpheme::kInstrumental, U"y", U"lA"},
    {Morpheme::kEquative, U"n", U"CA"},
    {Morpheme::kKi, U"", U"ki"},
    {Morpheme::kCopula, U"", U"DIr"},
    {Morpheme::kWhile, U"y", U"ken"},
    {Morpheme::kPast, U"y", U"DI"},
    {Morpheme::kConditional, U"y", U"sA"},
    {Morpheme::kReported, U"y", U"mI\u015f"},
    {Morpheme::kWith, U"", U"lI"},
    {Morpheme::kWithout, U"", U"sIz"},
};

bool body_letter_matches(char32_t meta, char32_t c) {
  switch (meta) {
    case U'A': return c == U'a' || c == U'e';
    case U'I': return c == U'\u0131' || c == U'i' || c == U'u' || c == U'\u00fc';
    case U'D': return c == U'd' || c == U't';
    case U'C': return c == U'c' || c == U'\u00e7';
    default: return c == meta;
  }
}

bool body_matches(std::u32string_view body, std::u32string_view w, std::size_t at) {
  if (w.size() - at < body.size()) return false;
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (!body_letter_matches(body[k], w[at + k])) return false;
  }
  return true;
}

struct Step {
  Morpheme kind;
  bool pronominal_n;  // written with a leading n where the stem would take y or nothing
};

// The morphemes a chain may hold, in the order Turkish chains them: a derivational -lI
// or -sIz, the plural, the possessive, a case, -ki after the genitive or locative (then
// again a plural and a case), and a copula (never after the accusative).
enum class Slot : std::uint8_t { kDerivation, kPlural, kPossessive, kCase, kKi, kPluralAfterKi, kCaseAfterKi, kCopula };
constexpr std::size_t kSlotCount = 8;

bool in_slot(Morpheme m, Slot s) {
  switch (s) {
    case Slot::kDerivation: return m == Morpheme::kWith || m == Morpheme::kWithout;
    case Slot::kPlural:
    case Slot::kPluralAfterKi: return m == Morpheme::kPlural;
    case Slot::kPossessive: return m == Morpheme::kPossessive;
    case Slot::kCase:
    case Slot::kCaseAfterKi:
      return m == Morpheme::kGenitive || m == Morpheme::kAccusative || m == Morpheme::kDative ||
             m == Morpheme::kLocative || m == Morpheme::kAblative || m == Morpheme::kInstrumental ||
             m == Morpheme::kEquative;
    case Slot::kKi: return m == Morpheme::kKi;
    case Slot::kCopula:
      return m == Morpheme::kCopula || m == Morpheme::kWhile || m == Morpheme::kPast ||
             m == Morpheme::kConditional || m == Morpheme::kReported;
  }
  return false;
}

bool slot_allowed(Slot s, const std::vector<Step>& chain) {
  const bool has_ki = !chain.empty() && [&] {
    for (const Step& st : chain) {
      if (st.kind == Morpheme::kKi) return true;
    }
    return false;
  }();
  switch (s) {
    case Slot::kKi:
      return !chain.empty() && (chain.back().kind == Morpheme::kGenitive || chain.back().kind == Morpheme::kLocative);
    case Slot::kPluralAfterKi:
    case Slot::kCaseAfterKi:
      return has_ki;
    case Slot::kCopula:
      return chain.empty() || chain.back().kind != Morpheme::kAccusative;
    default:
      return true;
  }
}

// Ranks complete readings: fewer morphemes, then fewer possessives (a bare -I after a
// name is far more often the accusative), then the first found.
struct Reader {
  std::u32string_view w;
  std::vector<Step> chain;
  std::optional<std::vector<Step>> best;

  static std::size_t possessives(const std::vector<Step>& c) {
    std::size_t n = 0;
    for (const Step& s : c) n += s.kind == Morpheme::kPossessive;
    return n;
  }

  void offer() {
    if (chain.empty()) return;
    if (!best || chain.size() < best->size() ||
        (chain.size() == best->size() && possessives(chain) < possessives(*best))) {
      best = chain;
    }
  }

  void read(std::size_t slot, std::size_t at) {
    if (at == w.size()) {
      offer();
      return;
    }
    if (slot == kSlotCount) return;
    read(slot + 1, at);  // the slot left empty
    const auto s = static_cast<Slot>(slot);
    if (!slot_allowed(s, chain)) return;
    for (const Form& f : kForms) {
      if (!in_slot(f.kind, s)) continue;
      if (body_matches(f.body, w, at)) {
        chain.push_back({f.kind, false});
        read(slot + 1, at + f.body.size());
        chain.pop_back();
      }
      for (const char32_t b : f.buffers) {
        if (w[at] == b && body_matches(f.body, w, at + 1)) {
          chain.push_back({f.kind, b == U'n' && f.kind != Morpheme::kGenitive});
          read(slot + 1, at + 1 + f.body.size());
          chain.pop_back();
        }
      }
    }
  }
};

// Longer than any chain the slots allow ("-lılarındakilerindir" is 20 letters).
constexpr std::size_t kMaxSuffixLetters = 32;

std::optional<std::vector<Step>> read_chain(std::u32string_view folded) {
  if (folded.empty() || folded.size() > kMaxSuffixLetters) return std::nullopt;
  Reader r{folded, {}, std::nullopt};
  r.read(0, 0);
  return r.best;
}

// Writes suffix patterns one after another, each letter in harmony with the sounds
// written before it (the stem's end, then the suffix's own letters).
class ChainWriter {
 public:
  explicit ChainWriter(const SpokenEnd& end) : vowel_(end.vowel), open_(end.open), hard_(end.hard) {}

  bool open() const { return open_; }
  std::u32string& out() { return out_; }

  void emit(std::u32string_view pattern) {
    for (const char32_t meta : pattern) put(letter_for(meta));
  }

 private:
  char32_t letter_for(char32_t meta) const {
    switch (meta) {
      case U'A': return two_way(vowel_);
      case U'I': return four_way(vowel_);
      case U'D': return hard_ ? U't' : U'd';
      case U'C': return hard_ ? U'\u00e7' : U'c';
      default: return meta;
    }
  }

  void put(char32_t c) {
    out_.push_back(c);
    if (const char32_t v = vowel_of(c); v != 0) {
      vowel_ = v;
      open_ = true;
      hard_ = false;
    } else {
      open_ = false;
      hard_ = is_hard(c);
    }
  }

  std::u32string out_;
  char32_t vowel_;
  bool open_;
  bool hard_;
};

// The pattern of morpheme `m` after a stem that ends open (in a vowel) or not, and after
// a possessive or -ki (`n`: the pronominal n).
std::u32string_view pattern_of(Morpheme m, bool open, bool n) {
  switch (m) {
    case Morpheme::kPlural: return U"lAr";
    case Morpheme::kPossessive: return open ? U"sI" : U"I";
    case Morpheme::kGenitive: return open ? U"nIn" : U"In";
    case Morpheme::kAccusative: return n ? U"nI" : open ? U"yI" : U"I";
    case Morpheme::kDative: return n ? U"nA" : open ? U"yA" : U"A";
    case Morpheme::kLocative: return n ? U"ndA" : U"DA";
    case Morpheme::kAblative: return n ? U"ndAn" : U"DAn";
    case Morpheme::kInstrumental: return open ? U"ylA" : U"lA";
    case Morpheme::kEquative: return n ? U"ncA" : U"CA";
    case Morpheme::kKi: return U"ki";
    case Morpheme::kCopula: return U"DIr";
    case Morpheme::kWhile: return open ? U"yken" : U"ken";
    case Morpheme::kPast: return open ? U"yDI" : U"DI";
    case Morpheme::kConditional: return open ? U"ysA" : U"sA";
    case Morpheme::kReported: return open ? U"ymI\u015f" : U"mI\u015f";
    case Morpheme::kWith: return U"lI";
    case Morpheme::kWithout: return U"sIz";
  }
  return {};
}

// Writes the chain after a stem that ends as `end`.
std::u32string write_chain(const std::vector<Step>& chain, const SpokenEnd& end, bool possessive_stem) {
  ChainWriter writer(end);
  bool after_possessive = possessive_stem;
  for (const Step& step : chain) {
    writer.emit(pattern_of(step.kind, writer.open(), after_possessive));
    after_possessive = step.kind == Morpheme::kPossessive || step.kind == Morpheme::kKi;
  }
  return std::move(writer.out());
}

bool takes_pronominal_n(Morpheme m) {
  return m == Morpheme::kAccusative || m == Morpheme::kDative || m == Morpheme::kLocative ||
         m == Morpheme::kAblative || m == Morpheme::kEquative;
}

}  // namespace

std::string last_number_word(std::string_view digits) {
  static constexpr std::string_view kOnes[] = {"", "bir", "iki", "üç", "dört", "beş", "altı", "yedi", "sekiz", "dokuz"};
  static constexpr std::string_view kTens[] = {"", "on", "yirmi", "otuz", "kırk", "elli", "altmış", "yetmiş", "seksen", "doksan"};
  static constexpr std::string_view kGroups[] = {"", "bin", "milyon", "milyar", "trilyon", "katrilyon", "kentilyon"};
  std::size_t zeros = 0;  // zeros at the end
  while (zeros < digits.size() && digits[digits.size() - 1 - zeros] == '0') ++zeros;
  if (zeros == digits.size()) return digits.empty() ? std::string() : std::string("sıfır");
  const int d = digits[digits.size() - 1 - zeros] - '0';
  if (zeros == 0) return std::string(kOnes[d]);
  if (zeros == 1) return std::string(kTens[d]);
  if (zeros == 2) return "yüz";
  const std::size_t group = zeros / 3;
  if (group >= std::size(kGroups)) return {};
  return std::string(kGroups[group]);
}

std::optional<SpokenEnd> spoken_end(std::string_view value) {
  const std::u32string v = decode(value);
  std::size_t end = v.size();
  while (end > 0 && !is_ascii_digit(v[end - 1]) && !is_letter(v[end - 1])) --end;
  if (end == 0) return std::nullopt;

  if (is_ascii_digit(v[end - 1])) {
    // The last number as it is read: groups of three after a dot are thousands
    // ("1.000" is "bin"), anything else starts a new number ("45 67" ends in "altmış yedi").
    std::size_t begin = end;
    while (begin > 0 && is_ascii_digit(v[begin - 1])) --begin;
    std::size_t group = end - begin;
    while (group == 3 && begin >= 2 && v[begin - 1] == U'.' && is_ascii_digit(v[begin - 2])) {
      std::size_t b = begin - 1;
      while (b > 0 && is_ascii_digit(v[b - 1])) --b;
      group = begin - 1 - b;
      begin = b;
    }
    std::string digits;
    for (std::size_t i = begin; i < end; ++i) {
      if (is_ascii_digit(v[i])) digits.push_back(static_cast<char>(v[i]));
    }
    const std::string word = last_number_word(digits);
    if (word.empty()) return std::nullopt;
    return end_of_word(decode(word));
  }

  std::size_t begin = end;
  while (begin > 0 && is_letter(v[begin - 1])) --begin;
  std::u32string word;
  bool lower = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t f = fold(v[i]);
    lower = lower || f == v[i];
    word.push_back(f);
  }
  if (std::optional<SpokenEnd> e = end_of_word(word)) {
    bool at_sign = false;
    bool several_words = false;
    for (std::size_t i = 0; i < begin; ++i) {
      at_sign = at_sign || v[i] == U'@';
      several_words = several_words || is_letter(v[i]);
    }
    e->name = lower && !at_sign;
    e->possessive = e->open && is_high(e->vowel) && several_words;
    return e;
  }
  // No vowel: an abbreviation spelt out, read by the name of its last letter.
  for (const char32_t c : word) {
    if (letter_name(c).empty()) return std::nullopt;
  }
  return end_of_word(letter_name(word.back()));
}

std::optional<std::string> inflect_suffix(std::string_view value, std::string_view written) {
  std::size_t at = 0;
  std::string_view apostrophe;
  if (!written.empty()) {
    std::size_t i = 0;
    if (is_apostrophe(next_code_point(written, i))) {
      apostrophe = written.substr(0, i);
      at = i;
    }
  }
  std::u32string folded;
  bool upper_case = false;
  bool lower_case = false;
  while (at < written.size()) {
    const char32_t c = next_code_point(written, at);
    if (!is_letter(c)) return std::nullopt;
    const char32_t f = fold(c);
    (f == c ? lower_case : upper_case) = true;
    folded.push_back(f);
  }
  const std::optional<std::vector<Step>> chain = read_chain(folded);
  if (!chain) return std::nullopt;
  const std::optional<SpokenEnd> end = spoken_end(value);
  if (!end) return std::nullopt;

  // A pronominal n written on the token itself ("[KURUM_2]'ne") says the value ends in the
  // possessive ("... Mahkemesi'ne"); it is kept where the value can end so.
  const Step& first = chain->front();
  const bool possessive_stem = end->possessive && first.pronominal_n && takes_pronominal_n(first.kind);
  const std::string suffix = encode(write_chain(*chain, *end, possessive_stem));

  // Plural and derivational suffixes are glued to a name; inflections of names, and every
  // suffix of digits, abbreviations and addresses, follow an apostrophe.
  const bool glued = end->name && (first.kind == Morpheme::kPlural || first.kind == Morpheme::kWith ||
                                   first.kind == Morpheme::kWithout);
  std::string out;
  if (!glued) out = apostrophe.empty() ? std::string("'") : std::string(apostrophe);
  out += upper_case && !lower_case ? upper(suffix) : suffix;
  return out;
}

}  // namespace orv::turkish
