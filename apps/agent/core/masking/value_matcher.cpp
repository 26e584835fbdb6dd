#include "masking/value_matcher.h"

#include "platform/thread_scratch.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace orv {

// Leftmost-longest multi-pattern matcher over UTF-8 bytes. It starts as a plain trie:
// from each position where a value may start, a walk finds the longest value starting
// there. Walks that fail cost the bytes they read again from the next position, so once
// they have read more than a budget proportional to the text, the matcher adds failure
// links and goes on as an Aho-Corasick automaton, which reads every byte once: the
// common case builds no links, and no text costs more than linear time. Both ways report
// the same occurrence.
//
// Failure links of states that carry a match lead to a dead state: once a value has been
// seen, only longer values from the same start can replace it, so the automaton never
// reports a value that starts later than one it has already found.
//
// Layout: the trie is built from the sorted values, level by level. Every state's
// children have consecutive ids, so a transition tests one short run of bytes; the root
// and its children have full transition rows. The states where values still branch come
// first and lie together (every walk and most failure links go through them); then each
// value's unbranched tail (most of a typical value) in one piece, so that an occurrence
// is compared with it a word at a time.
//
// Between occurrences a filter finds the next position where a value may start: a skip
// table over a window as long as the shortest value (when values are long enough for
// skipping to pay), then a bit set of the values' first (up to four) bytes. Neither ever
// passes over a position where a value starts.
class ValueMatcher::Automaton {
 public:
  using Hit = ValueMatcher::Hit;
  // `values[i]` is reported as i; empty values and values that are not valid UTF-8 (they
  // could match inside a character) are left out. Equal values: the first index wins.
  // `walk_budget`: bytes that failed walks may read before the failure links are built
  // (0: built at once).
  Automaton(const std::vector<std::string_view>& values, std::size_t walk_budget)
      : values_(values), a_(arena()), walk_budget_(walk_budget) {
    // Sort by the first eight bytes as a number, then by the whole value and the index.
    std::vector<std::pair<std::uint64_t, std::int32_t>>& keyed = a_.keyed;
    keyed.clear();
    std::size_t bytes = 1;
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (values[v].empty() || !is_valid_utf8(values[v])) continue;
      keyed.emplace_back(prefix_key(values[v]), static_cast<std::int32_t>(v));
      bytes += values[v].size();
    }
    sort_keyed();
    std::vector<std::int32_t>& order = a_.order;
    order.clear();
    for (const auto& k : keyed) order.push_back(k.second);
    a_.min_len = std::numeric_limits<std::size_t>::max();
    for (const std::int32_t v : order) {
      a_.min_len = std::min(a_.min_len, values[static_cast<std::size_t>(v)].size());
    }
    build_filters();
    build(bytes);
    set_runs();
    if (walk_budget_ == 0) link();
  }

  ~Automaton() {
    // The arena stays with the thread for the next call unless one text made it large.
    if (a_.nodes.capacity() > kKeepNodes) {
      a_ = Arena();
    }
  }
  Automaton(const Automaton&) = delete;
  Automaton& operator=(const Automaton&) = delete;

  // The leftmost, then longest, value occurrence starting at `from` or later. Calls for
  // one text go from left to right.
  std::optional<Hit> find(std::string_view text, std::size_t from) {
    if (!linked_) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data());
      const std::size_t n = text.size();
      for (std::size_t i = from;;) {
        i = next_start(p, i, n);
        if (i == n) return std::nullopt;
        const std::size_t end = walk(p, i, n);
        if (end > i) {
          const std::int32_t v = walk_found_;
          return Hit{i, i + values_[static_cast<std::size_t>(v)].size(), v};
        }
        ++i;
        if (walked_ > walk_budget_) {
          link();
          return find_linked(text, i);
        }
      }
    }
    return find_linked(text, from);
  }

 private:
  // The longest value that starts at `i`: the position after it (its index in
  // walk_found_), or `i` when none starts there. Before link(), a state's match is the
  // value that ends exactly there. Records in walked_ how far it read.
  std::size_t walk(const unsigned char* p, std::size_t i, std::size_t n) {
    std::int32_t s = a_.root_next[p[i]];
    std::size_t j = i + 1;
    std::size_t best = i;
    if (s == kRoot) return best;
    for (;;) {
      const Node& cur = node(s);
      if (cur.match >= 0) {
        best = j;
        walk_found_ = cur.match;
      }
      if (j == n) break;
      if (cur.run != 0) {
        const std::size_t same = common_prefix(p + j, a_.bytes.data() + cur.first_child,
                                               std::min<std::size_t>(cur.run, n - j));
        if (same == 0) break;  // the one child does not follow
        s = cur.first_child + static_cast<std::int32_t>(same) - 1;
        j += same;
        continue;
      }
      const std::int32_t c = child(s, p[j]);
      if (c == kNone) break;
      s = c;
      ++j;
    }
    walked_ += j - best;  // the bytes read beyond the occurrence
    return best;
  }

  // find() as an automaton, once the failure links exist.
  std::optional<Hit> find_linked(std::string_view text, std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::int32_t state = kRoot;
    std::int32_t found = -1;
    std::size_t found_end = 0;
    for (std::size_t i = from; i < n;) {
      if (state == kRoot) {
        i = next_start(p, i, n);
        if (i == n) break;
        state = a_.root_next[p[i++]];
        if (state == kRoot) continue;
      } else {
        if (const Node& cur = node(state); cur.run != 0) {
          // An unbranched stretch: compare it with the text in words instead of stepping.
          const std::size_t same = common_prefix(p + i, a_.bytes.data() + cur.first_child,
                                                 std::min<std::size_t>(cur.run, n - i));
          if (same != 0) {
            state = cur.first_child + static_cast<std::int32_t>(same) - 1;
            i += same;
            // Only the stretch's last state may carry a match.
            if (const std::int32_t m = node(state).match; m >= 0) {
              found = m;
              found_end = i;
            }
            continue;
          }
        }
        const std::int32_t next = step(state, p[i]);
        if (next == kDead) break;
        state = next;
        if (state == kRoot) continue;  // back at the root: p[i] goes through the filter
        ++i;
      }
      const std::int32_t m = node(state).match;
      if (m >= 0) {
        found = m;
        found_end = i;
      }
    }
    if (found < 0) return std::nullopt;
    return Hit{found_end - values_[static_cast<std::size_t>(found)].size(), found_end, found};
  }

  static constexpr std::int32_t kRoot = 0;
  static constexpr std::int32_t kDead = -1;
  static constexpr std::int32_t kNone = -2;
  static constexpr std::int32_t kUnlinked = -3;  // failure link not computed yet
  static constexpr std::size_t kKeepNodes = std::size_t{1} << 16;
  // Skipping pays from this shortest value length on; the window never grows beyond the
  // second figure (a longer one only fills the table with small shifts).
  static constexpr std::size_t kSkipMinLen = 6;
  static constexpr std::size_t kSkipMaxWindow = 16;
  static constexpr std::size_t kSkipGram = 4;

  struct Node {
    std::int32_t first_child = 0;
    std::int32_t fail = kUnlinked;
    std::int32_t match = -1;  // longest value ending here (its own, or through fail)
    std::uint16_t child_count = 0;
    // Single-child steps that may be taken at once from here: the states first_child,
    // first_child + 1, ... (run of them) form one unbranched chain, and none before its
    // last carries a match.
    std::uint16_t run = 0;
  };

  // Scratch memory kept per thread: rebuilding a large trie in fresh pages on every call
  // costs more in page faults than the build itself.
  struct Arena {
    std::vector<Node> nodes;
    std::vector<unsigned char> bytes;    // per state: the byte that leads to it (+8 padding)
    std::vector<std::int32_t> parent;    // per state, build only
    std::vector<std::int32_t> order;     // usable values, sorted
    std::vector<std::pair<std::uint64_t, std::int32_t>> keyed, keyed_spare;  // build only
    std::vector<std::int32_t> stack;     // build only
    struct Pending {  // values order[lo, hi) below `state`, which is `depth` bytes deep
      std::int32_t state;
      std::uint32_t depth;
      std::uint32_t lo, hi;
    };
    std::vector<Pending> queue, tails;   // build only
    std::array<std::int32_t, 256> root_next{};  // kRoot where no value begins with the byte
    // Full transition rows of the root's children (states 1 .. dense_last), kNone where
    // there is no child: the states that every walk and most failure links pass through.
    std::vector<std::int32_t> dense;
    std::int32_t dense_last = 0;
    std::size_t min_len = 0;   // shortest usable value
    std::size_t gram = 4;      // leading bytes the start filter looks at
    int start_bits = 10;       // the start filter has 2^start_bits bits
    std::vector<std::uint64_t> starts;
    // Skip table: for the hash of the kSkipGram bytes that end a window of skip_window
    // bytes, how far the window may move without passing a value's start (0: a value
    // may start where the window starts). skip_window 0: no skipping.
    std::size_t skip_window = 0;
    int skip_bits = 8;
    std::vector<std::uint8_t> skip;
  };
  static Arena& arena() {
    static ThreadScratch<Arena> scratch;
    return scratch.get();
  }

  const Node& node(std::int32_t s) const { return a_.nodes[static_cast<std::size_t>(s)]; }
  Node& node(std::int32_t s) { return a_.nodes[static_cast<std::size_t>(s)]; }
  std::string_view value_at(std::uint32_t i) const {
    return values_[static_cast<std::size_t>(a_.order[i])];
  }

  std::int32_t child(std::int32_t s, unsigned char b) const {
    if (s == kRoot) return a_.root_next[b] == kRoot ? kNone : a_.root_next[b];
    if (s <= a_.dense_last) return a_.dense[static_cast<std::size_t>(s - 1) << 8 | b];
    const Node& n = node(s);
    // The children's bytes are contiguous (and padded): test eight at a time.
    const unsigned char* bytes = a_.bytes.data() + n.first_child;
    const std::uint64_t pattern = 0x0101010101010101ULL * b;
    for (std::uint32_t k = 0; k < n.child_count; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + k, 8);
      if constexpr (std::endian::native == std::endian::big) word = byteswap64(word);
      const std::uint64_t x = word ^ pattern;
      // The lowest flagged byte is the first zero byte of x; higher flags may be false.
      const std::uint64_t zero = (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
      if (zero != 0) {
        const std::uint32_t at = k + static_cast<std::uint32_t>(std::countr_zero(zero) / 8);
        return at < n.child_count ? n.first_child + static_cast<std::int32_t>(at) : kNone;
      }
    }
    return kNone;
  }

  static std::size_t hash_key(std::uint32_t x, int bits) { return (x * 0x9E3779B1u) >> (32 - bits); }
  static std::uint32_t load4(const unsigned char* q) {
    std::uint32_t x;
    std::memcpy(&x, q, 4);
    return x;
  }

  // Start filter key of the `gram` bytes at `q`: exact for one or two bytes, hashed for more.
  std::size_t start_key(const unsigned char* q) const {
    switch (a_.gram) {
      case 1:
        return q[0];
      case 2:
        return std::size_t{q[0]} << 8 | q[1];
      case 3:
        return hash_key(std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16,
                        a_.start_bits);
      default:
        return hash_key(load4(q), a_.start_bits);
    }
  }
  bool may_start(const unsigned char* q) const {
    const std::size_t key = start_key(q);
    return (a_.starts[key >> 6] >> (key & 63)) & 1;
  }

  // Sizes and fills the start filter and, for long enough values, the skip table; both
  // scale with the number of values so that a call with a few values clears little.
  void build_filters() {
    const std::size_t count = a_.order.size();
    a_.gram = std::min<std::size_t>(4, a_.min_len);
    if (a_.gram <= 2) {
      a_.start_bits = a_.gram == 1 ? 8 : 16;  // exact keys
    } else {
      a_.start_bits = std::clamp(static_cast<int>(std::bit_width(count)) + 6, 10, 18);
    }
    a_.starts.assign((std::size_t{1} << a_.start_bits) / 64 + 1, 0);
    for (const std::int32_t v : a_.order) {
      const std::size_t key = start_key(reinterpret_cast<const unsigned char*>(values_[static_cast<std::size_t>(v)].data()));
      a_.starts[key >> 6] |= std::uint64_t{1} << (key & 63);
    }

    a_.skip_window = 0;
    if (count == 0 || a_.min_len < kSkipMinLen) return;
    const std::size_t window = std::min(a_.min_len, kSkipMaxWindow);
    const std::size_t grams = count * (window - kSkipGram + 1);
    a_.skip_window = window;
    a_.skip_bits = std::clamp(static_cast<int>(std::bit_width(grams)) + 1, 8, 15);
    // A window whose last gram occurs in no value's first `window` bytes moves past
    // every start it covers; otherwise only up to the start the occurrence allows.
    a_.skip.assign(std::size_t{1} << a_.skip_bits, static_cast<std::uint8_t>(window - kSkipGram + 1));
    for (const std::int32_t v : a_.order) {
      const auto* q = reinterpret_cast<const unsigned char*>(values_[static_cast<std::size_t>(v)].data());
      for (std::size_t j = 0; j + kSkipGram <= window; ++j) {
        std::uint8_t& shift = a_.skip[hash_key(load4(q + j), a_.skip_bits)];
        shift = std::min(shift, static_cast<std::uint8_t>(window - kSkipGram - j));
      }
    }
  }

  // The first position from `i` at which a value may start (no false negatives), or `n`.
  std::size_t next_start(const unsigned char* p, std::size_t i, std::size_t n) const {
    if (n - i < a_.min_len) return n;
    const std::size_t last = n - a_.min_len;  // no value fits after this
    if (a_.skip_window != 0) {
      const unsigned char* end_gram = p + a_.skip_window - kSkipGram;
      const std::uint8_t* skip = a_.skip.data();
      const int bits = a_.skip_bits;
      const std::size_t full = a_.skip_window - kSkipGram + 1;  // the largest shift
      while (i <= last) {
        // Two windows a full shift apart at once, so that their reads overlap: a shift
        // is never above `full`, so the AND equals it only when both shifts do.
        while (i + full <= last && (skip[hash_key(load4(end_gram + i), bits)] &
                                    skip[hash_key(load4(end_gram + i + full), bits)]) == full) {
          i += 2 * full;
        }
        if (i > last) break;
        const std::uint8_t shift = skip[hash_key(load4(end_gram + i), bits)];
        if (shift != 0) {
          i += shift;
        } else if (may_start(p + i)) {
          return i;
        } else {
          ++i;
        }
      }
      return n;
    }
    if (a_.gram == 4) {  // the common case, without the switch in the loop
      for (; i <= last; ++i) {
        const std::size_t key = hash_key(load4(p + i), a_.start_bits);
        if ((a_.starts[key >> 6] >> (key & 63)) & 1) return i;
      }
      return n;
    }
    for (; i <= last; ++i) {
      if (may_start(p + i)) return i;
    }
    return n;
  }

  // Sorts a_.keyed (in index order) by key, then by the whole value, then by index.
  void sort_keyed() {
    std::vector<std::pair<std::uint64_t, std::int32_t>>& keyed = a_.keyed;
    const auto by_value = [this](const auto& a, const auto& b) {
      return values_[static_cast<std::size_t>(a.second)] < values_[static_cast<std::size_t>(b.second)];
    };
    if (keyed.size() < 256) {
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : by_value(a, b);
      });
      return;
    }
    // Many values: a stable radix sort by the key, a byte at a time from the lowest.
    std::vector<std::pair<std::uint64_t, std::int32_t>>& spare = a_.keyed_spare;
    spare.resize(keyed.size());
    for (int shift = 0; shift < 64; shift += 8) {
      std::array<std::uint32_t, 257> at{};
      for (const auto& k : keyed) ++at[((k.first >> shift) & 0xFF) + 1];
      if (std::find(at.begin() + 1, at.end(), keyed.size()) != at.end()) continue;  // one byte for all
      for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
      for (const auto& k : keyed) spare[at[(k.first >> shift) & 0xFF]++] = k;
      keyed.swap(spare);
    }
    // Values whose first eight bytes agree: by the whole value; equal values stay in
    // index order.
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
      if (j - i > 1) std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(i), keyed.begin() + static_cast<std::ptrdiff_t>(j), by_value);
      i = j;
    }
  }

  // Orders like the bytes themselves: a shorter value's missing bytes count as zero, and
  // ties are settled by the full comparison.
  static std::uint64_t prefix_key(std::string_view v) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      key = (key << 8) | (i < v.size() ? static_cast<unsigned char>(v[i]) : 0u);
    }
    return key;
  }

  // Length of the common prefix of a[0..k) and b[0..k).
  static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t k) {
    std::size_t j = 0;
    for (; j + 8 <= k; j += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + j, 8);
      std::memcpy(&y, b + j, 8);
      if (x != y) {
        const std::uint64_t d = x ^ y;
        if constexpr (std::endian::native == std::endian::little) {
          return j + static_cast<std::size_t>(std::countr_zero(d) / 8);
        } else {
          return j + static_cast<std::size_t>(std::countl_zero(d) / 8);
        }
      }
    }
    while (j < k && a[j] == b[j]) ++j;
    return j;
  }

  static std::uint64_t byteswap64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i, v >>= 8) r = (r << 8) | (v & 0xFF);
    return r;
  }

  // Transition with failure links from a state other than the root; kRoot when the
  // failure links lead back there (the byte is then not consumed yet).
  std::int32_t step(std::int32_t s, unsigned char b) const {
    for (;;) {
      if (s == kRoot) return kRoot;
      const std::int32_t c = child(s, b);
      if (c != kNone) return c;
      s = node(s).fail;
      if (s == kDead) return kDead;
    }
  }

  std::int32_t add_state(std::int32_t parent, unsigned char b) {
    const auto id = static_cast<std::int32_t>(a_.nodes.size());
    a_.nodes.emplace_back();
    a_.bytes.push_back(b);
    a_.parent.push_back(parent);
    if (parent >= 1 && parent <= a_.dense_last) a_.dense[static_cast<std::size_t>(parent - 1) << 8 | b] = id;
    return id;
  }

  void build(std::size_t max_states) {
    a_.nodes.clear();
    a_.bytes.clear();
    a_.parent.clear();
    a_.nodes.reserve(max_states);
    a_.bytes.reserve(max_states + 8);
    a_.parent.reserve(max_states);
    a_.root_next.fill(kRoot);
    a_.dense_last = 0;
    add_state(kDead, 0);
    node(kRoot).fail = kRoot;  // never followed: the root is tested for first

    // States whose values still branch, level by level: the values below a state are one
    // range of the sorted order, and its children come from grouping that range by the
    // next byte. A child with one value left that goes on waits in `tails`.
    std::vector<Arena::Pending>& queue = a_.queue;
    std::vector<Arena::Pending>& tails = a_.tails;
    queue.assign(1, {kRoot, 0, 0, static_cast<std::uint32_t>(a_.order.size())});
    tails.clear();
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const Arena::Pending cur = queue[q];
      const std::uint32_t depth = cur.depth;
      std::uint32_t i = cur.lo;
      while (i < cur.hi && value_at(i).size() == depth) ++i;  // values that end here
      node(cur.state).first_child = static_cast<std::int32_t>(a_.nodes.size());
      while (i < cur.hi) {
        const auto b = static_cast<unsigned char>(value_at(i)[depth]);
        std::uint32_t j = i + 1;
        while (j < cur.hi && static_cast<unsigned char>(value_at(j)[depth]) == b) ++j;
        const std::int32_t c = add_state(cur.state, b);
        // Values that end at the child sort first in its range, lowest index first.
        if (value_at(i).size() == depth + 1) node(c).match = a_.order[i];
        if (cur.state == kRoot) a_.root_next[b] = c;
        if (j - i > 1) {
          queue.push_back({c, depth + 1, i, j});
        } else if (value_at(i).size() > depth + 1) {
          tails.push_back({c, depth + 1, i, j});
        }
        i = j;
      }
      node(cur.state).child_count = static_cast<std::uint16_t>(
          static_cast<std::uint32_t>(a_.nodes.size()) - static_cast<std::uint32_t>(node(cur.state).first_child));
      if (cur.state == kRoot) {
        // The root's children exist now and nothing deeper does yet: give them rows.
        a_.dense_last = node(kRoot).child_count;
        a_.dense.assign(static_cast<std::size_t>(a_.dense_last) << 8, kNone);
      }
    }
    for (const Arena::Pending& t : tails) {
      const std::string_view v = value_at(t.lo);
      std::int32_t s = t.state;
      for (std::size_t d = t.depth; d < v.size(); ++d) {
        const std::int32_t c = add_state(s, static_cast<unsigned char>(v[d]));
        node(s).first_child = c;
        node(s).child_count = 1;
        s = c;
      }
      node(s).match = a_.order[t.lo];
    }
    a_.bytes.resize(a_.bytes.size() + 8, 0);  // lets child() read whole words at the end
  }

  // The failure target of `s`, found through its parent's (linked) failure chain.
  std::int32_t fail_target(std::int32_t s) const {
    const std::int32_t parent = a_.parent[static_cast<std::size_t>(s)];
    if (parent == kRoot) return kRoot;
    const unsigned char b = a_.bytes[static_cast<std::size_t>(s)];
    for (std::int32_t f = node(parent).fail; f != kDead; f = node(f).fail) {
      if (f == kRoot) return a_.root_next[b];
      const std::int32_t t = child(f, b);
      if (t != kNone) return t;
    }
    return kDead;
  }

  // Failure links in the order of the states: level by level where values branch, then
  // each tail in one sweep through memory. A state needs its parent linked, and its
  // target too (for the match it inherits); both are shallower, and one that is not
  // linked yet (only ever in a later tail) is linked first. Until a state is linked, its
  // match marks a value that ends exactly there.
  void link() {
    const auto n = static_cast<std::int32_t>(a_.nodes.size());
    for (std::int32_t s = 1; s < n; ++s) {
      if (node(s).fail == kUnlinked) link_state(s);  // its parent, with a lower id, is linked
    }

    set_runs();  // a state may now carry a match that it inherits
    linked_ = true;
  }

  // Stretches, deepest first (a child's id is above its parent's): a stretch goes on
  // through a state without a match whose only child follows it directly.
  void set_runs() {
    const auto n = static_cast<std::int32_t>(a_.nodes.size());
    for (std::int32_t s = n - 1; s >= 1; --s) {
      Node& cur = node(s);
      if (cur.child_count != 1) continue;
      const std::int32_t c = cur.first_child;
      const Node& next = node(c);
      const bool goes_on = next.match < 0 && next.child_count == 1 && next.first_child == c + 1;
      cur.run = static_cast<std::uint16_t>(std::min<std::uint32_t>(1 + (goes_on ? next.run : 0u), 0xFFFF));
    }
  }

  // Links `s` whose parent is linked, and first its target when that is not linked yet.
  void link_state(std::int32_t s) {
    Node& cur = node(s);
    if (cur.match >= 0) {
      cur.fail = kDead;
      return;
    }
    const std::int32_t target = fail_target(s);
    if (target > kRoot && node(target).fail == kUnlinked) link_ahead(target);
    cur.fail = target;
    cur.match = target >= 0 ? node(target).match : -1;
  }

  // Links a state of a later tail, with whatever it needs first: every state pushed is
  // shallower than the one below it, so the stack ends.
  void link_ahead(std::int32_t s0) {
    std::vector<std::int32_t>& stack = a_.stack;
    stack.assign(1, s0);
    while (!stack.empty()) {
      const std::int32_t s = stack.back();
      Node& cur = node(s);
      if (cur.fail != kUnlinked) {
        stack.pop_back();
        continue;
      }
      if (cur.match >= 0) {
        cur.fail = kDead;
        stack.pop_back();
        continue;
      }
      const std::int32_t parent = a_.parent[static_cast<std::size_t>(s)];
      if (parent != kRoot && node(parent).fail == kUnlinked) {
        stack.push_back(parent);
        continue;
      }
      const std::int32_t target = fail_target(s);
      if (target > kRoot && node(target).fail == kUnlinked) {
        stack.push_back(target);
        continue;
      }
      cur.fail = target;
      cur.match = target >= 0 ? node(target).match : -1;
      stack.pop_back();
    }
  }

  const std::vector<std::string_view>& values_;
  Arena& a_;
  std::size_t walk_budget_;
  std::size_t walked_ = 0;      // bytes read by walks so far
  std::int32_t walk_found_ = -1;
  bool linked_ = false;
};


ValueMatcher::ValueMatcher(const std::vector<std::string_view>& values, std::size_t walk_budget)
    : impl_(std::make_unique<Automaton>(values, walk_budget)) {}

ValueMatcher::~ValueMatcher() = default;

std::optional<ValueMatcher::Hit> ValueMatcher::find(std::string_view text, std::size_t from) {
  return impl_->find(text, from);
}

}  // namespace orv
