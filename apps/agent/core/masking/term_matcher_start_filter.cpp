// Where a term may start, by the first bytes it may have in the text: every way of
// writing its first characters in any Turkish case (the inverse of the fold), as bit sets
// of byte pairs and hashed triples that find_all tests before it walks the trie.
#include "masking/term_matcher.h"
#include "masking/term_matcher_internal.h"

#include "platform/thread_scratch.h"
#include "text/turkish_text.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace orv {

using namespace term_matcher_internal;  // the hashes the scan tests the text against

namespace {

// Every code point that folds to `folded`, itself included (the inverse of the fold, made
// once from the whole code space).
const std::vector<char32_t>& unfolded(char32_t folded) {
  static const std::unordered_map<char32_t, std::vector<char32_t>> inverse = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> m;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const char32_t f = turkish::fold(c);
      if (f != c) m[f].push_back(c);
    }
    return m;
  }();
  static ThreadScratch<std::vector<char32_t>> scratch;
  std::vector<char32_t>& out = scratch.get();
  out.assign(1, folded);
  if (const auto it = inverse.find(folded); it != inverse.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// The first bytes of the white-space characters.
constexpr unsigned char kSpaceLeads[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0xC2, 0xE1, 0xE2, 0xE3};

}  // namespace

void TermMatcher::build_start_filter(const std::vector<std::string_view>& terms) {
  word_pairs_.assign(kPairBits / 64, 0);
  other_pairs_.assign(kPairBits / 64, 0);
  const auto set = [](std::vector<std::uint64_t>& bits, unsigned b0, unsigned b1) {
    const std::size_t k = (b0 << 8) | b1;
    bits[k / 64] |= std::uint64_t{1} << (k % 64);
  };
  for (const std::string_view raw : terms) {
    const std::string_view term = trim_view(raw);
    if (term.empty() || !is_valid_utf8(term)) continue;
    std::size_t i = 0;
    const char32_t c0 = next_code_point(term, i);
    std::vector<std::uint64_t>& bits = turkish::is_word_char(c0) ? word_pairs_ : other_pairs_;
    if (!turkish::is_word_char(c0)) other_starts_ = true;
    std::vector<unsigned> seconds;  // first bytes the character after the first may have
    if (i == term.size()) {
      for (unsigned b = 0; b < 256; ++b) seconds.push_back(b);
    } else {
      const char32_t c1 = next_code_point(term, i);
      if (is_space_char(c1)) {
        seconds.assign(std::begin(kSpaceLeads), std::end(kSpaceLeads));
      } else {
        for (const char32_t v : unfolded(turkish::fold(c1))) seconds.push_back(static_cast<unsigned char>(utf8_of(v)[0]));
      }
    }
    for (const char32_t v : std::vector<char32_t>(unfolded(turkish::fold(c0)))) {
      const std::string u = utf8_of(v);
      if (u.size() >= 2) {
        set(bits, static_cast<unsigned char>(u[0]), static_cast<unsigned char>(u[1]));
      } else {
        for (const unsigned b : seconds) set(bits, static_cast<unsigned char>(u[0]), b);
      }
    }
    if (&bits == &word_pairs_) add_triples(term);
  }
}

void TermMatcher::add_triples(std::string_view term) {
  // The first three bytes the term may have in the text, in any case. Where they are not
  // all fixed (white space, or the term's end, within them) its first two bytes are
  // marked open: no third byte is tested after them.
  if (word_triples_.empty()) {
    word_triples_.assign(kTripleBits / 64, 0);
    open_pairs_.assign(kPairBits / 64, 0);
  }
  const auto open_pair = [&](unsigned b0, int b1) {
    for (unsigned b = b1 < 0 ? 0 : static_cast<unsigned>(b1); b <= (b1 < 0 ? 255u : static_cast<unsigned>(b1)); ++b) {
      const std::size_t k = (b0 << 8) | b;
      open_pairs_[k / 64] |= std::uint64_t{1} << (k % 64);
    }
  };
  std::vector<std::string> prefixes{std::string()};
  bool open = false;
  for (std::size_t i = 0; i < term.size();) {
    if (std::all_of(prefixes.begin(), prefixes.end(), [](const std::string& p) { return p.size() >= 3; })) break;
    const char32_t c = next_code_point(term, i);
    if (is_space_char(c)) {
      open = true;
      break;
    }
    std::vector<std::string> next;
    const std::vector<char32_t> variants = unfolded(turkish::fold(c));
    for (const std::string& p : prefixes) {
      if (p.size() >= 3) {
        next.push_back(p);
        continue;
      }
      for (const char32_t v : variants) next.push_back(p + utf8_of(v));
    }
    prefixes = std::move(next);
    if (prefixes.size() > 4096) {  // a term of unusual letters: its pairs stay open
      open = true;
      break;
    }
  }
  for (const std::string& p : prefixes) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    if (p.size() >= 3 && !open) {
      const std::size_t k = triple_key(b(0), b(1), b(2));
      word_triples_[k / 64] |= std::uint64_t{1} << (k % 64);
    } else if (p.size() >= 2) {
      open_pair(b(0), b(1));
    } else if (!p.empty()) {
      open_pair(b(0), -1);
    }
  }
  if (open) {
    // A prefix that reached three bytes before the blank is still fixed.
    for (const std::string& p : prefixes) {
      if (p.size() >= 3) {
        const std::size_t k = triple_key(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                                         static_cast<unsigned char>(p[2]));
        word_triples_[k / 64] |= std::uint64_t{1} << (k % 64);
      }
    }
  }
}

}  // namespace orv
