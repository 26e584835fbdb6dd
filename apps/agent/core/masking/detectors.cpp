#include "masking/detectors.h"

#include "masking/masking.h"
#include "text/messages.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Every wider detector's value holds ASCII digits, so each scanner starts from the runs of
// ASCII digits (found once per text, eight bytes at a time) and looks at the few
// characters around a run: one pass over the runs, a bounded look around each, and no
// search that restarts inside a run of digits, slashes or blanks. Labels are matched
// backwards from the value, over at most a colon, "No", "no.", "numarası" and blanks.
// The property test compares every row with its pattern run by PCRE2.

namespace orv {
namespace {

using pii::Span;

// --- characters ------------------------------------------------------------------------

constexpr char32_t kNone = 0;  // before the start, after the end: in no class

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool digit(char32_t c) { return c != kNone && pii::is_digit_char(c); }
bool word(char32_t c) { return c != kNone && pii::is_word_char(c); }
bool space(char32_t c) { return is_space_char(c); }
bool letter(char32_t c) { return c != kNone && turkish::is_letter(c); }
bool upper_letter(char32_t c) { return c != kNone && general_category(c) == GeneralCategory::kUppercaseLetter; }

// The character at `i` (kNone at the end); `i` moves past it.
char32_t next(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return kNone;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(s, i);
}
char32_t at(std::string_view s, std::size_t i) { return next(s, i); }
// The character that ends at `i` (kNone at the start); `i` moves to its start.
char32_t prev(std::string_view s, std::size_t& i) {
  if (i == 0) return kNone;
  const auto b = static_cast<unsigned char>(s[i - 1]);
  if (b < 0x80) {
    --i;
    return b;
  }
  return prev_code_point(s, i);
}
char32_t before(std::string_view s, std::size_t i) { return prev(s, i); }

std::size_t skip_space(std::string_view s, std::size_t i) {
  for (std::size_t j = i; space(next(s, j)); j = i) i = j;
  return i;
}
std::size_t skip_space_back(std::string_view s, std::size_t i) {
  for (std::size_t j = i; space(prev(s, j)); j = i) i = j;
  return i;
}
// Moves `i` over one white-space character, if one is there.
bool skip_one_space(std::string_view s, std::size_t& i) {
  std::size_t j = i;
  if (!space(next(s, j))) return false;
  i = j;
  return true;
}

// `phrase` (folded) matched at `i` without regard to Turkish case; a blank in it stands
// for one or more white-space characters (none needed after a "."). The end, or npos.
std::size_t match_forward(std::string_view s, std::size_t i, std::string_view phrase) {
  std::size_t k = 0;
  char32_t last = kNone;
  while (k < phrase.size()) {
    const char32_t p = next(phrase, k);
    if (p == U' ') {
      const std::size_t j = skip_space(s, i);
      if (j == i && last != U'.') return std::string_view::npos;
      i = j;
    } else if (turkish::fold(next(s, i)) != p) {
      return std::string_view::npos;
    }
    last = p;
  }
  return i;
}
// The same, backwards: `phrase` ending at `end`; its start, or npos.
std::size_t match_backward(std::string_view s, std::size_t end, std::string_view phrase) {
  std::size_t k = phrase.size();
  std::size_t i = end;
  while (k > 0) {
    const char32_t p = prev(phrase, k);
    if (p == U' ') {
      std::size_t kk = k;
      const bool after_dot = prev(phrase, kk) == U'.';
      const std::size_t j = skip_space_back(s, i);
      if (j == i && !after_dot) return std::string_view::npos;
      i = j;
    } else if (turkish::fold(prev(s, i)) != p) {
      return std::string_view::npos;
    }
  }
  return i;
}

bool ends_with_letter(std::string_view phrase) {
  std::size_t k = phrase.size();
  return letter(prev(phrase, k));
}

// True when one of `labels` (with any suffix glued to its last word) starts a word and
// ends exactly at `q`.
bool label_ends_at(std::string_view s, std::size_t q, std::span<const std::string_view> labels) {
  for (const std::string_view label : labels) {
    if (!ends_with_letter(label)) {
      const std::size_t start = match_backward(s, q, label);
      if (start != std::string_view::npos && turkish::at_word_start(s, start)) return true;
      continue;
    }
    // The last word of the label starts where the letters before `q` start (or, with an
    // apostrophe before its suffix, where the letters before the apostrophe start).
    const std::size_t blank = label.rfind(' ');
    const std::string_view head = blank == std::string_view::npos ? std::string_view{} : label.substr(0, blank + 1);
    const std::string_view last = blank == std::string_view::npos ? label : label.substr(blank + 1);
    std::size_t r = q;
    for (std::size_t j = r; letter(prev(s, j)); j = r) r = j;
    std::size_t starts[2] = {r, std::string_view::npos};
    std::size_t a = r;
    if (turkish::is_apostrophe(prev(s, a))) {
      std::size_t r2 = a;
      for (std::size_t j = r2; letter(prev(s, j)); j = r2) r2 = j;
      if (r2 < a) starts[1] = r2;
    }
    for (const std::size_t w : starts) {
      if (w == std::string_view::npos) continue;
      const std::size_t le = match_forward(s, w, last);
      if (le == std::string_view::npos || turkish::suffix_end(s, le) != q) continue;
      const std::size_t start = head.empty() ? w : match_backward(s, w, head);
      if (start != std::string_view::npos && turkish::at_word_start(s, start)) return true;
    }
  }
  return false;
}

// True when a label of `labels` stands before the value at `v`, with at most a colon,
// "No", "no.", "numarası" and white space between (a "." may end the label too).
bool label_before(std::string_view s, std::size_t v, std::span<const std::string_view> labels) {
  std::size_t b = skip_space_back(s, v);
  if (before(s, b) == U':') b = skip_space_back(s, b - 1);
  std::size_t ends[4];
  int count = 0;
  auto add_with_dot = [&](std::size_t q) {
    ends[count++] = q;
    if (before(s, q) == U'.') ends[count++] = q - 1;
  };
  add_with_dot(b);
  // The word "No", "no." or "numarası" ending at b.
  std::size_t n = std::string_view::npos;
  if (const std::size_t k = match_backward(s, b, "no."); k != std::string_view::npos) {
    n = k;
  } else if (!word(at(s, b))) {
    if (const std::size_t k2 = match_backward(s, b, "no"); k2 != std::string_view::npos) {
      n = k2;
    } else if (const std::size_t k3 = match_backward(s, b, "numarası"); k3 != std::string_view::npos) {
      n = k3;
    }
  }
  if (n != std::string_view::npos) add_with_dot(skip_space_back(s, n));
  for (int i = 0; i < count; ++i) {
    if (label_ends_at(s, ends[i], labels)) return true;
  }
  return false;
}

// A file type (folded) after a file number, from `i`; its end or npos. One that ends
// with a letter may take a suffix, and then ends a word.
std::size_t match_word_or_abbreviation(std::string_view s, std::size_t i, std::string_view phrase) {
  std::size_t e = match_forward(s, i, phrase);
  if (e == std::string_view::npos || !ends_with_letter(phrase)) return e;
  e = turkish::suffix_end(s, e);
  return turkish::at_word_end(s, e) ? e : std::string_view::npos;
}

// The run of ASCII digits that starts at `i`, or an empty span.
Span run_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  return {i, j};
}
std::size_t len(const Span& r) { return r.end - r.begin; }
// The value of a run of digits; runs too long for an int count as its largest value.
int number(std::string_view s, const Span& r) {
  if (len(r) > 9) return std::numeric_limits<int>::max();
  int v = 0;
  for (std::size_t i = r.begin; i < r.end; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// --- the original four -----------------------------------------------------------------

template <pii::Pattern P>
void scan_pattern(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::vector<Span> found = pii::find_all(P, t.text());
  out.insert(out.end(), found.begin(), found.end());
}

// --- TEL: landlines, and every telephone with hyphens or dots -------------------------

bool area_code(std::string_view s, std::size_t i) {
  static constexpr std::array<std::uint16_t, 82> kAreas = {
      212, 216, 222, 224, 226, 228, 232, 236, 242, 246, 248, 252, 256, 258, 262, 264, 266,
      272, 274, 276, 282, 284, 286, 288, 312, 318, 322, 324, 326, 328, 332, 338, 342, 344,
      346, 348, 352, 354, 356, 358, 362, 364, 366, 368, 370, 372, 374, 376, 378, 380, 382,
      384, 386, 388, 412, 414, 416, 422, 424, 426, 428, 432, 434, 436, 438, 442, 446, 452,
      454, 456, 458, 462, 464, 466, 472, 474, 476, 478, 482, 484, 486, 488};
  if (i + 3 > s.size()) return false;
  for (std::size_t k = i; k < i + 3; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  if (s[i] == '5') return true;
  const auto code = static_cast<std::uint16_t>((s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0'));
  return std::binary_search(kAreas.begin(), kAreas.end(), code);
}

// A telephone number starting at `p`; its end or npos.
std::size_t tel_at(std::string_view s, std::size_t p) {
  if (digit(before(s, p))) return std::string_view::npos;
  std::size_t i = p;
  bool plain = true;  // no prefix, parentheses or separator
  if (s.compare(i, 3, "+90") == 0) {
    i += 3;
    plain = false;
  } else if (i < s.size() && s[i] == '0') {
    i += 1;
    plain = false;
  }
  if (!plain) skip_one_space(s, i);
  std::size_t area = i;
  if (i < s.size() && s[i] == '(') {
    plain = false;
    ++i;
    if (i < s.size() && s[i] == '0') ++i;
    area = i;
    if (!area_code(s, i)) return std::string_view::npos;
    i += 3;
    if (i >= s.size() || s[i] != ')') return std::string_view::npos;
    ++i;
  } else {
    if (!area_code(s, i)) return std::string_view::npos;
    i += 3;
  }
  const bool mobile = s[area] == '5';
  for (const int group : {3, 2, 2}) {
    std::size_t j = i;
    const char32_t c = next(s, j);
    if (space(c) || c == U'-' || c == U'.') {
      i = j;
      plain = false;
    }
    for (int k = 0; k < group; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::string_view::npos;
    }
  }
  if (digit(at(s, i))) return std::string_view::npos;
  // A bare run of ten digits is as likely a tax or account number as a landline.
  if (plain && !mobile) return std::string_view::npos;
  return i;
}

void scan_tel_wide(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    // The first run of a number holds at most its twelve digits ("+905321234567").
    if (r.end <= from || len(r) > 12) continue;
    // A number starts at "+90", "(", or the run itself.
    std::size_t starts[3];
    int count = 0;
    if (r.begin >= 1 && s[r.begin - 1] == '+') starts[count++] = r.begin - 1;
    if (r.begin >= 1 && s[r.begin - 1] == '(') starts[count++] = r.begin - 1;
    starts[count++] = r.begin;
    for (int k = 0; k < count; ++k) {
      if (starts[k] < from) continue;
      const std::size_t end = tel_at(s, starts[k]);
      if (end == std::string_view::npos) continue;
      out.push_back({starts[k], end});
      from = end;
      break;
    }
  }
}

// --- IBAN in its printed form ----------------------------------------------------------

void scan_iban_printed(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    if (r.begin < from || len(r) != 2 || r.begin < 2) continue;
    const std::size_t b = r.begin - 2;
    if ((s[b] | 0x20) != 't' || (s[b + 1] | 0x20) != 'r' || word(before(s, b))) continue;
    std::size_t i = r.end;
    bool ok = true;
    for (int g = 0; g < 6 && ok; ++g) {
      ok = skip_one_space(s, i);
      const Span group = run_at(s, i);
      ok = ok && len(group) == (g == 5 ? 2u : 4u);
      i = group.end;
    }
    if (!ok || word(at(s, i))) continue;
    out.push_back({b, i});
    from = i;
  }
}

// --- runs of a fixed length after a label (VKN, MERSIS) --------------------------------

template <std::size_t Digits>
void scan_labelled_run(const ScanText& t, const DetectorRow& row, std::vector<Span>& out) {
  const std::string_view s = t.text();
  for (const Span& r : t.digit_runs()) {
    if (len(r) != Digits || digit(at(s, r.end))) continue;
    if (label_before(s, r.begin, row.labels)) out.push_back(r);
  }
}

// --- KART ------------------------------------------------------------------------------

bool card_separator(char32_t c) { return space(c) || c == U'-'; }

void scan_card(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  const auto& runs = t.digit_runs();
  std::size_t from = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Span r = runs[k];
    if (r.begin < from || digit(before(s, r.begin))) continue;
    if (len(r) == 15 || len(r) == 16) {
      if (!digit(at(s, r.end))) {
        out.push_back(r);
        from = r.end;
      }
      continue;
    }
    if (len(r) != 4) continue;
    {
      std::size_t j = r.begin;
      const char32_t sep = prev(s, j);
      if (card_separator(sep) && digit(before(s, j))) continue;
    }
    // 4-4-4-4, or 4-6-5.
    for (const auto& shape : {std::array<std::size_t, 3>{4, 4, 4}, std::array<std::size_t, 3>{6, 5, 0}}) {
      std::size_t i = r.end;
      bool ok = true;
      for (const std::size_t g : shape) {
        if (g == 0) break;
        std::size_t j = i;
        ok = card_separator(next(s, j));
        const Span group = run_at(s, j);
        ok = ok && len(group) == g;
        if (!ok) break;
        i = group.end;
      }
      if (!ok || digit(at(s, i))) continue;
      std::size_t j = i;
      if (card_separator(next(s, j)) && digit(at(s, j))) continue;
      out.push_back({r.begin, i});
      from = i;
      break;
    }
  }
}

// --- PLAKA -----------------------------------------------------------------------------

bool plate_letter(char c) {
  return c >= 'A' && c <= 'Z' && c != 'Q' && c != 'W' && c != 'X';
}

void scan_plate(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    if (r.begin < from || len(r) != 2) continue;
    const int province = number(s, r);
    if (province < 1 || province > 81 || word(before(s, r.begin))) continue;
    std::size_t i = r.end;
    skip_one_space(s, i);
    std::size_t letters = 0;
    while (i < s.size() && letters < 4 && plate_letter(s[i])) {
      ++i;
      ++letters;
    }
    if (letters == 0 || letters > 3) continue;
    skip_one_space(s, i);
    const Span digits = run_at(s, i);
    const std::size_t n = len(digits);
    if (n == 0 || s[i] == '0' || word(at(s, digits.end))) continue;
    const std::size_t low = 5 - letters;  // 1 letter: 4-5 digits, 2: 3-4, 3: 2-3
    if (n < low || n > low + 1) continue;
    out.push_back({r.begin, digits.end});
    from = digits.end;
  }
}

// --- DOSYA -----------------------------------------------------------------------------

constexpr std::string_view kFileTypes[] = {"e.",      "k.",   "esas",       "karar",   "d. iş",
                                           "değişik iş", "talimat", "tk.", "soruşturma", "hazırlık"};

bool file_type_after(std::string_view s, std::size_t i) {
  i = skip_space(s, i);
  for (const std::string_view type : kFileTypes) {
    if (match_word_or_abbreviation(s, i, type) != std::string_view::npos) return true;
  }
  return false;
}

void scan_file_number(const ScanText& t, const DetectorRow& row, std::vector<Span>& out) {
  const std::string_view s = t.text();
  const auto& runs = t.digit_runs();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Span year = runs[k];
    if (len(year) != 4 || year.end >= s.size() || s[year.end] != '/') continue;
    const int y = number(s, year);
    if (y < 1950 || y > 2099) continue;
    const Span num = run_at(s, year.end + 1);
    if (len(num) < 1 || len(num) > 6) continue;
    const char32_t after = at(s, num.end);
    if (word(after) || after == U'/') continue;
    const bool typed = !word(before(s, year.begin)) && file_type_after(s, num.end);
    if (typed || label_before(s, year.begin, row.labels)) out.push_back({year.begin, num.end});
  }
}

// --- UETS ------------------------------------------------------------------------------

void scan_uets(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    if (r.begin < from || len(r) != 5 || digit(before(s, r.begin))) continue;
    {
      std::size_t j = r.begin;
      if (prev(s, j) == U'-' && digit(before(s, j))) continue;
    }
    std::size_t i = r.end;
    bool ok = true;
    for (int g = 0; g < 2 && ok; ++g) {
      ok = i < s.size() && s[i] == '-';
      const Span group = run_at(s, i + 1);
      ok = ok && len(group) == 5;
      i = group.end;
    }
    if (!ok || digit(at(s, i))) continue;
    if (i < s.size() && s[i] == '-' && digit(at(s, i + 1))) continue;
    out.push_back({r.begin, i});
    from = i;
  }
}

// --- DOGUM -----------------------------------------------------------------------------

constexpr std::string_view kMonths[] = {"ocak", "şubat",   "mart",  "nisan", "mayıs", "haziran",
                                        "temmuz", "ağustos", "eylül", "ekim", "kasım", "aralık"};

bool year_run(std::string_view s, const Span& r) {
  if (len(r) != 4 || word(at(s, r.end))) return false;
  return s[r.begin] == '1' ? s[r.begin + 1] == '9' : (s[r.begin] == '2' && s[r.begin + 1] == '0');
}

// A date whose day is the run `day`; its end or npos.
std::size_t date_at(std::string_view s, const Span& day) {
  if (len(day) < 1 || len(day) > 2) return std::string_view::npos;
  const int d = number(s, day);
  if (d < 1 || d > 31) return std::string_view::npos;
  const char sep = day.end < s.size() ? s[day.end] : '\0';
  if (sep == '.' || sep == '/' || sep == '-') {
    const Span month = run_at(s, day.end + 1);
    const int m = number(s, month);
    if (len(month) < 1 || len(month) > 2 || m < 1 || m > 12) return std::string_view::npos;
    if (month.end >= s.size() || s[month.end] != sep) return std::string_view::npos;
    const Span year = run_at(s, month.end + 1);
    return year_run(s, year) ? year.end : std::string_view::npos;
  }
  std::size_t i = skip_space(s, day.end);
  if (i == day.end) return std::string_view::npos;
  const char32_t first = turkish::fold(at(s, i));
  for (const std::string_view month : kMonths) {
    std::size_t k = 0;
    if (next(month, k) != first) continue;
    const std::size_t e = match_forward(s, i, month);
    if (e == std::string_view::npos || word(at(s, e))) continue;
    const std::size_t y = skip_space(s, e);
    if (y == e) return std::string_view::npos;
    const Span year = run_at(s, y);
    return year_run(s, year) ? year.end : std::string_view::npos;
  }
  return std::string_view::npos;
}

void scan_birth_date(const ScanText& t, const DetectorRow& row, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    if (r.begin < from) continue;
    const std::size_t end = date_at(s, r);
    if (end == std::string_view::npos) continue;
    bool born = label_before(s, r.begin, row.labels);
    if (!born && !word(before(s, r.begin))) {
      const std::size_t i = skip_space(s, end);
      born = i > end && match_forward(s, i, "doğumlu") != std::string_view::npos;
    }
    if (!born) continue;
    out.push_back({r.begin, end});
    from = end;
  }
}

// --- ADRES -----------------------------------------------------------------------------

constexpr std::string_view kPlaceWords[] = {"mah.",  "mahallesi", "mh.",  "cad.",    "caddesi", "cd.",
                                            "sok.",  "sokak",     "sk.",  "bulvarı", "blv."};

bool address_separator(char32_t c) { return space(c) || c == U','; }
std::size_t skip_separators_back(std::string_view s, std::size_t i) {
  for (std::size_t j = i; address_separator(prev(s, j)); j = i) i = j;
  return i;
}

// True when [b, e) is exactly a neighbourhood or street word.
bool place_word(std::string_view s, std::size_t b, std::size_t e) {
  // Every place word starts with one of four ASCII letters and is short.
  const char f = static_cast<char>(s[b] | 0x20);
  if ((f != 'm' && f != 'c' && f != 's' && f != 'b') || e - b > 12) return false;
  for (const std::string_view w : kPlaceWords) {
    const std::size_t end = match_forward(s, b, w);
    if (end != e) continue;
    if (!ends_with_letter(w) || !word(at(s, e))) return true;
  }
  return false;
}

// True when a door number ("No", a colon or dot, the digits) starts at `i`.
bool door_at(std::string_view s, std::size_t i) {
  if (i + 2 > s.size() || (s[i] | 0x20) != 'n' || (s[i + 1] | 0x20) != 'o') return false;
  std::size_t j = skip_space(s, i + 2);
  if (j < s.size() && (s[j] == ':' || s[j] == '.')) j = skip_space(s, j + 1);
  return j < s.size() && ascii_digit(static_cast<unsigned char>(s[j]));
}

// The first word of the names (at most three capitalised words or numbers, blanks
// between) before the place word at `b`, not before `from`; npos when there is none.
std::size_t names_before(std::string_view s, std::size_t b, std::size_t from) {
  std::size_t start = std::string_view::npos;
  std::size_t cur = b;
  for (int n = 0; n < 3; ++n) {
    if (!space(before(s, cur))) break;
    const std::size_t e = skip_space_back(s, cur);
    std::size_t c = e;
    if (before(s, c) == U'.') --c;
    for (std::size_t j = c;; j = c) {
      const char32_t ch = prev(s, j);
      if (!letter(ch) && !ascii_digit(ch)) break;
      c = j;
    }
    const char32_t first = at(s, c);
    if (c == e || c < from || (!upper_letter(first) && !ascii_digit(first))) break;
    if (word(before(s, c))) break;
    const std::string_view w = s.substr(c, e - c);
    if (w == "No" || w == "NO" || w == "No." || w == "NO." || door_at(s, c)) break;
    start = c;
    cur = c;
  }
  return start;
}

// The end of a floor, flat, postcode or "İlçe/İl" at `i`, or npos.
std::size_t address_item(std::string_view s, std::size_t i) {
  auto numbered = [&](std::size_t e, bool mark_needed) -> std::size_t {
    if (e == std::string_view::npos) return e;
    std::size_t j = skip_space(s, e);
    if (j < s.size() && (s[j] == ':' || s[j] == '.')) {
      e = j + 1;
    } else if (mark_needed) {
      return std::string_view::npos;
    }
    const Span digits = run_at(s, skip_space(s, e));
    return len(digits) == 0 ? std::string_view::npos : digits.end;
  };
  for (const auto& [w, mark] : {std::pair<std::string_view, bool>{"kat", false}, {"k", true},
                                {"daire", false}, {"d", true}}) {
    const std::size_t e = numbered(match_forward(s, i, w), mark);
    if (e != std::string_view::npos) return e;
  }
  const Span code = run_at(s, i);
  if (len(code) == 5 && !digit(at(s, code.end))) return code.end;
  auto capitalised = [&](std::size_t j) -> std::size_t {
    if (!upper_letter(next(s, j))) return std::string_view::npos;
    for (std::size_t k = j; letter(next(s, k)); k = j) j = k;
    return j;
  };
  std::size_t j = capitalised(i);
  if (j == std::string_view::npos) return j;
  skip_one_space(s, j);
  if (j >= s.size() || s[j] != '/') return std::string_view::npos;
  ++j;
  skip_one_space(s, j);
  return capitalised(j);
}

// The start of "No" in the door number whose digits start at `digits` ("No", then
// blanks, a colon or dot, blanks, the digits), or npos.
std::size_t door_before(std::string_view s, std::size_t digits) {
  std::size_t n = skip_space_back(s, digits);
  if (before(s, n) == U':' || before(s, n) == U'.') n = skip_space_back(s, n - 1);
  if (n < 2 || (s[n - 2] | 0x20) != 'n' || (s[n - 1] | 0x20) != 'o') return std::string_view::npos;
  return n - 2;
}

// The start of an address whose door number starts at `door`, not before `from`: the
// names before the furthest of the nine words before the door that is a place word with
// names before it (at most eight words between it and the door); npos when there is none.
std::size_t address_start(std::string_view s, std::size_t door, std::size_t from) {
  std::size_t start = std::string_view::npos;
  std::size_t e = skip_separators_back(s, door);
  if (e == door) return start;  // a door number follows a blank or a comma
  for (int w = 0; w < 9 && e > from; ++w) {
    std::size_t b = e;
    while (b > 0 && !address_separator(before(s, b))) prev(s, b);
    if (b < from) break;
    if (space(before(s, b)) && place_word(s, b, e)) {
      const std::size_t names = names_before(s, b, from);
      if (names != std::string_view::npos) start = names;
    }
    e = skip_separators_back(s, b);
    if (e == b) break;
  }
  return start;
}

// The end of an address whose door number is the run `door`: a flat after a slash, then
// floors, flats, a postcode and "İlçe/İl", with separators between.
std::size_t address_end(std::string_view s, const Span& door) {
  std::size_t end = door.end;
  if (end + 1 < s.size() && s[end] == '/' && ascii_digit(static_cast<unsigned char>(s[end + 1]))) {
    end = run_at(s, end + 1).end;
  }
  for (;;) {
    std::size_t i = end;
    for (std::size_t j = i; address_separator(next(s, j)); j = i) i = j;
    const std::size_t item = address_item(s, i);
    if (item == std::string_view::npos) break;
    end = item;
  }
  return end;
}

void scan_address(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    if (r.begin < from) continue;
    const std::size_t door = door_before(s, r.begin);
    if (door == std::string_view::npos || door < from) continue;
    const std::size_t start = address_start(s, door, from);
    if (start == std::string_view::npos) continue;
    const std::size_t end = address_end(s, r);
    out.push_back({start, end});
    from = end;
  }
}

// --- validators ------------------------------------------------------------------------

std::string digits_of(std::string_view value) {
  std::string d;
  for (const char c : value) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

bool valid_vkn(std::string_view v) { return vkn_check(v); }
bool valid_iban(std::string_view v) { return iban_check(v); }
bool valid_card(std::string_view v) { return card_check(v); }

// --- the table -------------------------------------------------------------------------

constexpr std::string_view kVknLabels[] = {"vergi kimlik numarası", "vergi kimlik no", "vergi no", "vergi numarası",
                                           "vkn", "v.k.n.", "vergi dairesi", "v.d."};
constexpr std::string_view kFileLabels[] = {"esas no", "karar no", "dosya no", "soruşturma no", "esas numarası",
                                            "e.", "k."};
constexpr std::string_view kMersisLabels[] = {"mersis", "mersıs"};
constexpr std::string_view kBirthLabels[] = {"doğum tarihi", "doğum t.", "d.t.", "doğ. tar."};

constexpr DetectorRow kRows[] = {
    {"TCKN", kTypeTckn, "", scan_pattern<pii::Pattern::kTckn>, nullptr, {},
     "11 rakam, ilki 1-9, başka bir harf ya da rakama bitişik değil", "TCKN: 10000000146"},
    {"IBAN", kTypeIban, "", scan_pattern<pii::Pattern::kIban>, nullptr, {},
     "TR (büyük ya da küçük) ve bitişik 24 rakam", "TR330006100519786457841326"},
    {"EPOSTA", kTypeEposta, "", scan_pattern<pii::Pattern::kEposta>, nullptr, {},
     "yerel kısım @ alan adı . uzantı", "ali.veli@ornek.com.tr"},
    {"TEL", kTypeTel, "", scan_pattern<pii::Pattern::kTel>, nullptr, {},
     "cep telefonu: +90 ya da 0, 5xx, 3-2-2 rakam, gruplar arasında en çok bir boşluk", "0532 123 45 67"},
    {"TEL+", kTypeTel, "TEL", scan_tel_wide, nullptr, {},
     "sabit hat (alan kodu 2xx/3xx/4xx, parantezli de) ve kısa çizgi ya da noktalı yazılışlar; 444, 0800, 0850, "
     "0900 kalır",
     "(0216) 555 44 33"},
    {"IBAN+", kTypeIban, "IBAN", scan_iban_printed, valid_iban, {},
     "dörtlü gruplarla basılmış IBAN, ISO 7064 mod 97 denetimi tutuyorsa", "TR33 0006 1005 1978 6457 8413 26"},
    {"VKN", "VKN", "VKN", scan_labelled_run<10>, valid_vkn, kVknLabels,
     "vergi no, VKN, V.D. gibi bir etiketten sonra 10 rakam, denetim hanesi doğru", "vergi no 1234567890"},
    {"KART", "KART", "KART", scan_card, valid_card, {},
     "15-16 rakam (bitişik, dörtlü ya da 4-6-5 gruplu), Luhn denetimi ve bilinen kart öneki", "4111 1111 1111 1111"},
    {"PLAKA", "PLAKA", "PLAKA", scan_plate, nullptr, {},
     "il kodu 01-81, plaka harfleri (1-3), verilen biçimlere uyan rakamlar", "34 ABC 123"},
    {"DOSYA", "DOSYA", "DOSYA", scan_file_number, nullptr, kFileLabels,
     "yıl/sıra numarası, ardından dosya türü (E., K., Esas ...) ya da önünde Esas No gibi bir etiket",
     "2023/456 E."},
    {"MERSIS", "MERSIS", "MERSIS", scan_labelled_run<16>, nullptr, kMersisLabels,
     "MERSİS etiketinden sonra 16 rakam", "MERSİS No: 0123456789012345"},
    {"UETS", "UETS", "UETS", scan_uets, nullptr, {}, "kısa çizgiyle birleşmiş beşli üç grup rakam",
     "12345-67890-12345"},
    {"DOGUM", "DOGUM", "DOGUM", scan_birth_date, nullptr, kBirthLabels,
     "doğum tarihi etiketinden sonra ya da \"doğumlu\" sözünden önce bir tarih", "Doğum Tarihi: 01.02.1980"},
    {"ADRES", "ADRES", "ADRES", scan_address, nullptr, {},
     "mahalle (ya da cadde, sokak) adından kapı numarasına, ardından kat, daire, posta kodu ve İlçe/İl",
     "Caferağa Mah. Moda Cad. No: 12/3 Kadıköy/İstanbul"},
};

static_assert(std::size(kRows) <= 32, "DetectorSet holds 32 rows");

constexpr std::string_view kAllDetectors = "hukuk";

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// --- ScanText --------------------------------------------------------------------------

const std::vector<Span>& ScanText::digit_runs() const {
  if (runs_made_) return runs_;
  runs_made_ = true;
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      // Sixteen bytes at a time: digits are the bytes whose distance from '0' is below 10.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(is_digit));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    if (n - i >= 8) {
      // Digits become the bytes 0-9; a word with no byte below 10 is passed over whole.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t x = w ^ (kOnes * '0');
      if (((x - kOnes * 10) & ~x & (kOnes * 0x80)) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < '0' || p[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    runs_.push_back({b, i});
  }
  return runs_;
}

// --- table and settings ----------------------------------------------------------------

std::span<const DetectorRow> detector_table() { return kRows; }

DetectorSet::DetectorSet() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].setting.empty()) rows_.set(i);
  }
}

DetectorSet DetectorSet::all() {
  DetectorSet set;
  for (std::size_t i = 0; i < std::size(kRows); ++i) set.rows_.set(i);
  return set;
}

void DetectorSet::add_setting(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].setting == name) rows_.set(i);
  }
}

bool DetectorSet::wide() const { return !(*this == DetectorSet()); }

std::vector<std::string> detector_setting_names() {
  std::vector<std::string> names;
  for (const DetectorRow& row : kRows) {
    const std::string_view name = row.setting.empty() ? row.type : row.setting;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  names.emplace_back(kAllDetectors);
  return names;
}

DetectorSet parse_detector_setting(std::string_view value) {
  DetectorSet set;
  const std::vector<std::string> names = detector_setting_names();
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view entry = trim_view(value.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (ascii_equal_ignoring_case(entry, kAllDetectors)) {
      set = DetectorSet::all();
      continue;
    }
    const auto known = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return ascii_equal_ignoring_case(entry, n); });
    if (known == names.end() || *known == kAllDetectors) {
      std::string line = msg::kUnknownDetector;
      line += ": \"";
      // The entry as written, but on one line.
      for (const char c : entry) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
      line += "\". Geçerli adlar: ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line += ", ";
        line += names[i];
      }
      throw DetectorSettingError(line);
    }
    set.add_setting(*known);
  }
  return set;
}

// --- detection -------------------------------------------------------------------------

std::vector<Span> scan_row(const DetectorRow& row, std::string_view text) {
  const ScanText t(text);
  std::vector<Span> spans;
  row.scan(t, row, spans);
  if (row.validate != nullptr) {
    std::erase_if(spans, [&](const Span& m) { return !row.validate(text.substr(m.begin, m.end - m.begin)); });
  }
  return spans;
}

void add_detected(std::string_view text, const DetectorSet& set, DetectionResult& result) {
  const ScanText t(text);
  std::vector<Span> spans;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (!set.runs(i)) continue;
    const DetectorRow& row = kRows[i];
    spans.clear();
    row.scan(t, row, spans);
    for (const Span& m : spans) {
      const std::string_view value = text.substr(m.begin, m.end - m.begin);
      if (row.validate != nullptr && !row.validate(value)) continue;
      result.add(row.type, value);
    }
  }
}

// --- check digits ----------------------------------------------------------------------

bool vkn_check(std::string_view value) {
  const std::string d = digits_of(value);
  if (d.size() != 10) return false;
  int sum = 0;
  for (int i = 0; i < 9; ++i) {
    const int weight = 9 - i;  // the ninth digit has weight 1, the first 9
    const int c1 = (d[static_cast<std::size_t>(i)] - '0' + weight) % 10;
    if (c1 == 0) continue;
    int c2 = (c1 * (1 << weight)) % 9;
    if (c2 == 0) c2 = 9;
    sum += c2;
  }
  return (10 - sum % 10) % 10 == d[9] - '0';
}

bool iban_check(std::string_view value) {
  std::string compact;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = next(value, i);
    if (space(c)) continue;
    if (c > 0x7F) return false;
    compact += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }
  if (compact.size() != 26 || compact.compare(0, 2, "TR") != 0) return false;
  // ISO 13616: the first four characters move to the end, letters become 10-35, and the
  // whole number is 1 modulo 97 (ISO 7064 MOD 97-10).
  const std::string rotated = compact.substr(4) + compact.substr(0, 4);
  int rest = 0;
  for (const char c : rotated) {
    if (c >= '0' && c <= '9') {
      rest = (rest * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rest = (rest * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rest == 1;
}

bool card_check(std::string_view value) {
  const std::string d = digits_of(value);
  const auto prefix = [&](std::size_t n) { return std::stoi(d.substr(0, n)); };
  if (d.size() == 15) {
    if (prefix(2) != 34 && prefix(2) != 37) return false;
  } else if (d.size() == 16) {
    const bool known = d[0] == '4' || (prefix(2) >= 51 && prefix(2) <= 55) ||
                       (prefix(4) >= 2221 && prefix(4) <= 2720) || prefix(4) == 9792;
    if (!known) return false;
  } else {
    return false;
  }
  // ISO/IEC 7812-1 Annex B: from the right, every second digit doubled (its digits
  // summed); the total is a multiple of 10.
  int sum = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int x = d[d.size() - 1 - i] - '0';
    if (i % 2 == 1) {
      x *= 2;
      if (x > 9) x -= 9;
    }
    sum += x;
  }
  return sum % 10 == 0;
}

}  // namespace orv
