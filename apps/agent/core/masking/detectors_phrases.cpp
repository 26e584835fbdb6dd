#include "masking/detectors_internal.h"

#include <string_view>
#include <utility>

// The scanners whose values are told by the words around them (file numbers after their
// type or label, dates of birth, addresses), and the match of a label before a value.

namespace orv::detectors_internal {
namespace {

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

}  // namespace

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

// --- DOSYA -----------------------------------------------------------------------------

namespace {

// A file type (folded) after a file number, from `i`; its end or npos. One that ends
// with a letter may take a suffix, and then ends a word.
std::size_t match_word_or_abbreviation(std::string_view s, std::size_t i, std::string_view phrase) {
  std::size_t e = match_forward(s, i, phrase);
  if (e == std::string_view::npos || !ends_with_letter(phrase)) return e;
  e = turkish::suffix_end(s, e);
  return turkish::at_word_end(s, e) ? e : std::string_view::npos;
}

constexpr std::string_view kFileTypes[] = {"e.",      "k.",   "esas",       "karar",   "d. iş",
                                           "değişik iş", "talimat", "tk.", "soruşturma", "hazırlık"};

bool file_type_after(std::string_view s, std::size_t i) {
  i = skip_space(s, i);
  for (const std::string_view type : kFileTypes) {
    if (match_word_or_abbreviation(s, i, type) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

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

// --- DOGUM -----------------------------------------------------------------------------

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace orv::detectors_internal
