/*
 * Finds the runs of ASCII digits in a text and builds candidate values around them: telephone
 * numbers, IBANs printed in groups, card numbers, plates and hyphenated 5-5-5 numbers. The
 * scanners share the run list cached in ScanText, anchor on a run of a fitting length, test the
 * characters around it and append a byte span to out. Their local from holds the end of the last
 * span taken, so runs inside it are passed over and spans come out in order without overlap.
 * Scanners judge shape alone; the check functions at the end take a value's text and do the
 * arithmetic on its digits.
 */
#include "masking/detectors_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The runs of digits of a text, the scanners that read a value from its groups of digits
// alone, and the check digits their values must pass.

namespace orv {
namespace detectors_internal {

// --- TEL: landlines, and every telephone with hyphens or dots -------------------------

namespace {

// Any three digits that start with 5 pass as a mobile prefix; others must be in kAreas. The binary
// search needs the list ascending, and the array size must equal the number of entries: a larger
// size would put zeros at the end and break the order.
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
  // Refuses a start in the middle of a longer number.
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
  // Remembers where the area code starts, since i moves on and the mobile test below needs its
  // first digit.
  std::size_t area = i;
  if (i < s.size() && s[i] == '(') {
    plain = false;
    ++i;
    // The trunk zero may stand inside the parentheses, as in "(0212) 555 12 34".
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
  // The seven subscriber digits are read as 3, 2 and 2, with at most one separator before a group.
  // In "0212 555 12 34" the 0 clears plain, 212 is the area, then 555, 12 and 34 follow;
  // "02125551234" matches as well.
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
  // One more digit means a longer number, so nothing is taken rather than a part of it.
  if (digit(at(s, i))) return std::string_view::npos;
  // A bare run of ten digits is as likely a tax or account number as a landline.
  if (plain && !mobile) return std::string_view::npos;
  return i;
}

}  // namespace

void scan_tel_wide(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  std::size_t from = 0;
  for (const Span& r : t.digit_runs()) {
    // The first run of a number holds at most its twelve digits ("+905321234567").
    if (r.end <= from || len(r) > 12) continue;
    // A number starts at "+90", "(", or the run itself.
    std::size_t starts[3];
    int count = 0;
    // The earlier start is tried first so that the span includes the "+" or "(". If it fails, the
    // run itself is still tried: in "+0212 555 12 34" the match starts at the 0.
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
    // The anchor is the pair of check digits right after "TR"; an IBAN written without blanks
    // forms a longer run and does not match here.
    if (r.begin < from || len(r) != 2 || r.begin < 2) continue;
    const std::size_t b = r.begin - 2;
    if ((s[b] | 0x20) != 't' || (s[b + 1] | 0x20) != 'r' || word(before(s, b))) continue;
    std::size_t i = r.end;
    bool ok = true;
    // Five groups of four and one of two, with exactly one white-space character before each: 22
    // digits, which with "TR" and the check digits make 26 characters.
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

// --- KART ------------------------------------------------------------------------------

namespace {

bool card_separator(char32_t c) { return space(c) || c == U'-'; }

}  // namespace

void scan_card(const ScanText& t, const DetectorRow&, std::vector<Span>& out) {
  const std::string_view s = t.text();
  const auto& runs = t.digit_runs();
  std::size_t from = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Span r = runs[k];
    // A run is maximal, so a digit before it can only be a non-ASCII one.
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
      // A group that follows a digit and a separator belongs to a longer sequence, so a card is
      // not read from its middle: "1 4444 4444 4444 4444" gives nothing.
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
      // The same rule at the far end: another separator and digit after the last group refuse the
      // shape.
      std::size_t j = i;
      if (card_separator(next(s, j)) && digit(at(s, j))) continue;
      out.push_back({r.begin, i});
      from = i;
      break;
    }
  }
}

// --- PLAKA -----------------------------------------------------------------------------

namespace {

bool plate_letter(char c) {
  return c >= 'A' && c <= 'Z' && c != 'Q' && c != 'W' && c != 'X';
}

}  // namespace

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
    // Counting up to a fourth letter is enough to refuse the candidate without reading a long word
    // to its end.
    while (i < s.size() && letters < 4 && plate_letter(s[i])) {
      ++i;
      ++letters;
    }
    if (letters == 0 || letters > 3) continue;
    skip_one_space(s, i);
    const Span digits = run_at(s, i);
    const std::size_t n = len(digits);
    // The test for n comes first because i may be at the end of the text, where s[i] must not be
    // read.
    if (n == 0 || s[i] == '0' || word(at(s, digits.end))) continue;
    const std::size_t low = 5 - letters;  // 1 letter: 4-5 digits, 2: 3-4, 3: 2-3
    // Letters and digits together number five or six. "34 ABC 123" has three letters, so low is 2
    // and three digits pass; "34 AB 12" needs at least three digits and is refused.
    if (n < low || n > low + 1) continue;
    out.push_back({r.begin, digits.end});
    from = digits.end;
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
      // A hyphen with a digit before it means this run continues a longer chain, so it cannot be
      // the first group.
      if (prev(s, j) == U'-' && digit(before(s, j))) continue;
    }
    std::size_t i = r.end;
    bool ok = true;
    for (int g = 0; g < 2 && ok; ++g) {
      ok = i < s.size() && s[i] == '-';
      // At the end of the text i + 1 is past the last byte; run_at then returns an empty span, and
      // ok is already false, which ends the loop.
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

}  // namespace detectors_internal

// --- ScanText --------------------------------------------------------------------------

const std::vector<pii::Span>& ScanText::digit_runs() const {
  if (runs_made_) return runs_;
  // A flag, not an empty runs_, marks the work as done, so a text without digits is not scanned
  // again. The first call fills mutable members without a lock and must finish before another
  // thread uses the same object.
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
      // The subtraction wraps, so bytes below '0' become large: a blank gives 0xF0. The unsigned
      // minimum with 9 then leaves just the values 0 to 9 unchanged.
      const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(is_digit));
      if (mask == 0) {
        i += 16;
        continue;
      }
      // The lowest set bit is the earliest byte, so i lands on the first digit of the block.
      i += static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    if (n - i >= 8) {
      // Digits become the bytes 0-9; a word with no byte below 10 is passed over whole.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t x = w ^ (kOnes * '0');
      // Subtracting 10 from each byte sets a top bit that x lacked when some byte is below 10. A
      // borrow can mark a higher byte wrongly, but it starts at a real digit, so the test against
      // zero stays exact.
      if (((x - kOnes * 10) & ~x & (kOnes * 0x80)) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < '0' || p[i] > '9') {
      ++i;
      continue;
    }
    // Bytes are passed from left to right, so the one before b is no ASCII digit and the run is
    // whole.
    const std::size_t b = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    runs_.push_back({b, i});
  }
  return runs_;
}

// --- check digits ----------------------------------------------------------------------

namespace {

using detectors_internal::next;
using detectors_internal::space;

// Drops everything but ASCII digits, so callers must test the length of the result.
std::string digits_of(std::string_view value) {
  std::string d;
  for (const char c : value) {
    if (c >= '0' && c <= '9') d += c;
  }
  return d;
}

}  // namespace

bool vkn_check(std::string_view value) {
  const std::string d = digits_of(value);
  if (d.size() != 10) return false;
  int sum = 0;
  for (int i = 0; i < 9; ++i) {
    const int weight = 9 - i;  // the ninth digit has weight 1, the first 9
    const int c1 = (d[static_cast<std::size_t>(i)] - '0' + weight) % 10;
    // "1234567890" passes: each of the first nine digits plus its weight makes 10, c1 is 0
    // throughout, sum stays 0 and the expected last digit is 0.
    if (c1 == 0) continue;
    int c2 = (c1 * (1 << weight)) % 9;
    // A remainder of 0 arises when c1 is 9 and counts as 9.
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
    // Refused before the cast to char, which would cut a wider code point down to some other
    // character. Other ASCII signs stay in compact and fail the length test or the loop below.
    if (c > 0x7F) return false;
    compact += static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }
  if (compact.size() != 26 || compact.compare(0, 2, "TR") != 0) return false;
  // ISO 13616: the first four characters move to the end, letters become 10-35, and the
  // whole number is 1 modulo 97 (ISO 7064 MOD 97-10).
  const std::string rotated = compact.substr(4) + compact.substr(0, 4);
  // Reducing at each step keeps the number within an int. A letter adds two decimal digits, hence
  // the factor 100: with rest 5, 'T' is 29 and gives 529 % 97 = 44.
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
  // Call this after the length is known: std::stoi throws on an empty string.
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
      // Subtracting 9 equals summing the two digits: 7 doubles to 14, and 14 - 9 = 5 = 1 + 4.
      if (x > 9) x -= 9;
    }
    sum += x;
  }
  return sum % 10 == 0;
}

}  // namespace orv
