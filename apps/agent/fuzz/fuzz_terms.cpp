// The terms matcher and the public bodies' grammar on any input: the trie's walks, the
// automaton and a switch between them part-way must report the same occurrences, each a
// whole-word stretch of the text; the term set's scan picks non-overlapping mask hits and
// keep spans inside the text.
//
// Input: up to eight terms separated by NUL, then the text after a second NUL in a row.
#include "masking/public_bodies.h"
#include "masking/term_matcher.h"
#include "masking/terms.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using Occ = std::tuple<std::size_t, std::size_t, std::size_t, std::int32_t>;

std::vector<Occ> sorted(std::vector<orv::TermMatcher::Occurrence> found) {
  std::vector<Occ> out;
  for (const auto& o : found) out.emplace_back(o.begin, o.end, o.suffix_end, o.term);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view head = split == std::string_view::npos ? input.substr(0, 0) : input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 2);
  std::vector<std::string> terms;
  for (std::size_t pos = 0; pos <= head.size() && terms.size() < 8;) {
    const std::size_t end = std::min(head.find('\0', pos), head.size());
    terms.emplace_back(head.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string_view> views(terms.begin(), terms.end());
  const orv::TermMatcher matcher(views);
  std::vector<orv::TermMatcher::Occurrence> a, b, c;
  matcher.find_all(text, a);
  matcher.find_all(text, b, 0);
  matcher.find_all(text, c, 5);
  const std::vector<Occ> walks = sorted(a);
  if (walks != sorted(b) || walks != sorted(c)) std::abort();
  for (const auto& [begin, end, suffix, term] : walks) {
    if (!(begin < end && end <= suffix && suffix <= text.size())) std::abort();
    if (term < 0 || static_cast<std::size_t>(term) >= terms.size()) std::abort();
  }

  std::vector<orv::MaskTerm> mask;
  std::vector<std::string> keep;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i % 2 == 0) {
      mask.push_back({terms[i], "OZEL"});
    } else {
      keep.push_back(terms[i]);
    }
  }
  // The public bodies' automaton is large: with one input in eight.
  const bool bodies = size > 0 && (data[0] & 7) == 0;
  const orv::TermSet set(std::move(mask), keep, bodies ? &orv::public_bodies() : nullptr);
  const orv::TermSet::Scan scan = set.scan(text);
  std::size_t last = 0;
  for (const auto& h : scan.mask) {
    if (h.begin < last || h.end <= h.begin || h.end > text.size()) std::abort();
    last = h.end;
  }
  for (const auto& k : scan.keep) {
    if (k.end <= k.begin || k.end > text.size() || !scan.kept(k.begin, k.end)) std::abort();
  }
  return 0;
}
