#include "masking.h"
#include "masking_internal.h"

#include "ner_internal.h"
#include "pii_patterns.h"
#include "unicode_text.h"
#include "vault.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace orv {
namespace {

struct RegexType {
  std::string_view type;
  pii::Pattern pattern;
};

// Order matters: the first type that holds a value decides its token.
constexpr RegexType _REGEX_TYPES[] = {
    {kTypeTckn, pii::Pattern::kTckn},
    {kTypeIban, pii::Pattern::kIban},
    {kTypeEposta, pii::Pattern::kEposta},
    {kTypeTel, pii::Pattern::kTel},
};

// "\[([A-Z0-9ÇĞİÖŞÜ]{2,})_(\d+)\]", scanned by pii_patterns.
constexpr pii::Pattern _TOKEN_RE = pii::Pattern::kToken;

constexpr std::pair<std::string_view, std::string_view> _NER_MAP[] = {
    {"PER", kTypeKisi},
    {"ORG", kTypeKurum},
    {"LOC", kTypeYer},
};

std::optional<std::string_view> ner_type(std::string_view label) {
  for (const auto& [ner_label, type] : _NER_MAP) {
    if (label == ner_label) return type;
  }
  return std::nullopt;
}

void add_ner_values(const NerComponent& ner, std::string_view text, DetectionResult& result) {
  const std::vector<NerRecord> records = ner.run(std::string(text));
  for (const NerRecord& record : records) {
    std::string_view label;
    if (record.entity_group && !record.entity_group->empty()) {
      label = *record.entity_group;
    } else if (record.entity) {
      label = *record.entity;
    }
    const std::optional<std::string_view> type = ner_type(label);
    if (!type) continue;
    if (record.word) result.add(*type, *record.word);
  }
}

// Leftmost-longest multi-pattern matcher over UTF-8 bytes (Aho-Corasick). Failure links
// of states that carry a match lead to a dead state: once a value has been seen, only
// longer values from the same start can replace it, so the search never reports a value
// that starts later than one it has already found.
//
// Layout: the trie is built from the sorted values. Every state's children have
// consecutive ids, so a transition tests one short run of bytes; the unbranched tail of a
// value (most of a typical value) follows its first state directly, so walking an
// occurrence reads memory in order.
class ValueMatcher {
 public:
  // `values[i]` is reported as i; empty values and values that are not valid UTF-8 (they
  // could match inside a character) are left out. Equal values: the first index wins.
  explicit ValueMatcher(const std::vector<std::string_view>& values)
      : values_(values), a_(arena()) {
    // Sort by the first eight bytes as a number, then by the whole value and the index.
    std::vector<std::pair<std::uint64_t, std::int32_t>>& keyed = a_.keyed;
    keyed.clear();
    std::size_t bytes = 1;
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (values[v].empty() || !is_valid_utf8(values[v])) continue;
      keyed.emplace_back(prefix_key(values[v]), static_cast<std::int32_t>(v));
      bytes += values[v].size();
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      const int c = values[static_cast<std::size_t>(a.second)].compare(values[static_cast<std::size_t>(b.second)]);
      return c < 0 || (c == 0 && a.second < b.second);
    });
    std::vector<std::int32_t>& order = a_.order;
    order.clear();
    for (const auto& k : keyed) order.push_back(k.second);
    // The start filter looks at as many leading bytes as the shortest value has, up to four.
    a_.gram = 4;
    for (const std::int32_t v : order) {
      a_.gram = std::min(a_.gram, values[static_cast<std::size_t>(v)].size());
    }
    a_.starts.fill(0);
    for (const std::int32_t v : order) {
      const std::size_t key = start_key(reinterpret_cast<const unsigned char*>(values[static_cast<std::size_t>(v)].data()));
      a_.starts[key >> 6] |= std::uint64_t{1} << (key & 63);
    }
    build(bytes);
    link();
  }

  ~ValueMatcher() {
    // The arena stays with the thread for the next call unless one text made it large.
    if (a_.nodes.capacity() > kKeepNodes) {
      a_ = Arena();
    }
  }
  ValueMatcher(const ValueMatcher&) = delete;
  ValueMatcher& operator=(const ValueMatcher&) = delete;

  struct Hit {
    std::size_t begin;
    std::size_t end;
    std::int32_t value;
  };

  // The leftmost, then longest, value occurrence starting at `from` or later.
  std::optional<Hit> find(std::string_view text, std::size_t from) const {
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

 private:
  static constexpr std::int32_t kRoot = 0;
  static constexpr std::int32_t kDead = -1;
  static constexpr std::int32_t kNone = -2;
  static constexpr std::size_t kKeepNodes = std::size_t{1} << 16;
  static constexpr int kStartBits = 18;

  struct Node {
    std::int32_t first_child = 0;
    std::int32_t fail = kRoot;
    std::int32_t match = -1;  // longest value ending here (its own, or through fail)
    std::uint32_t child_count = 0;
  };

  // Scratch memory kept per thread: rebuilding a large trie in fresh pages on every call
  // costs more in page faults than the build itself.
  struct Arena {
    std::vector<Node> nodes;
    std::vector<unsigned char> bytes;    // per state: the byte that leads to it (+8 padding)
    std::vector<std::int32_t> parent;    // per state, build only
    std::vector<std::uint32_t> depth;    // per state, build only
    std::vector<std::int32_t> by_depth;  // states in order of depth, build only
    std::vector<std::int32_t> order;     // usable values, sorted
    std::vector<std::pair<std::uint64_t, std::int32_t>> keyed;  // build only
    std::array<std::int32_t, 256> root_next{};  // kRoot where no value begins with the byte
    std::size_t gram = 4;  // bytes the start filter looks at
    std::array<std::uint64_t, (std::size_t{1} << kStartBits) / 64> starts{};  // start filter bits
  };
  static Arena& arena() {
    thread_local Arena a;
    return a;
  }

  const Node& node(std::int32_t s) const { return a_.nodes[static_cast<std::size_t>(s)]; }
  Node& node(std::int32_t s) { return a_.nodes[static_cast<std::size_t>(s)]; }
  std::string_view value_at(std::uint32_t i) const {
    return values_[static_cast<std::size_t>(a_.order[i])];
  }

  std::int32_t child(std::int32_t s, unsigned char b) const {
    if (s == kRoot) return a_.root_next[b] == kRoot ? kNone : a_.root_next[b];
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

  // Filter key of the `gram` bytes at `q`: exact for one or two bytes, hashed for more.
  std::size_t start_key(const unsigned char* q) const {
    switch (a_.gram) {
      case 1:
        return q[0];
      case 2:
        return std::size_t{q[0]} << 8 | q[1];
      case 3:
        return hash_key(std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16);
      default: {
        std::uint32_t x;
        std::memcpy(&x, q, 4);
        return hash_key(x);
      }
    }
  }
  static std::size_t hash_key(std::uint32_t x) { return (x * 0x9E3779B1u) >> (32 - kStartBits); }
  bool may_start(const unsigned char* q) const {
    const std::size_t key = start_key(q);
    return (a_.starts[key >> 6] >> (key & 63)) & 1;
  }

  // The first position from `i` at which a value may start (no false negatives), or `n`.
  std::size_t next_start(const unsigned char* p, std::size_t i, std::size_t n) const {
    const std::size_t g = a_.gram;
    if (n < g) return n;
    const std::size_t last = n - g;
    switch (g) {  // one loop per width keeps the common loop free of the switch
      case 4:
        for (; i <= last; ++i) {
          std::uint32_t x;
          std::memcpy(&x, p + i, 4);
          const std::size_t key = hash_key(x);
          if ((a_.starts[key >> 6] >> (key & 63)) & 1) return i;
        }
        return n;
      default:
        for (; i <= last; ++i) {
          if (may_start(p + i)) return i;
        }
        return n;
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

  std::int32_t add_state(std::int32_t parent, unsigned char b, std::uint32_t depth) {
    const auto id = static_cast<std::int32_t>(a_.nodes.size());
    a_.nodes.emplace_back();
    a_.bytes.push_back(b);
    a_.parent.push_back(parent);
    a_.depth.push_back(depth);
    return id;
  }

  void build(std::size_t max_states) {
    a_.nodes.clear();
    a_.bytes.clear();
    a_.parent.clear();
    a_.depth.clear();
    a_.nodes.reserve(max_states);
    a_.bytes.reserve(max_states + 8);
    a_.parent.reserve(max_states);
    a_.depth.reserve(max_states);
    a_.root_next.fill(kRoot);
    add_state(kDead, 0, 0);

    // States whose values still branch: the values below a state are one range of the
    // sorted order, and its children come from grouping that range by the next byte.
    struct Pending {
      std::int32_t state;
      std::uint32_t lo, hi;
    };
    std::vector<Pending> pending{{kRoot, 0, static_cast<std::uint32_t>(a_.order.size())}};
    std::vector<Pending> groups;
    while (!pending.empty()) {
      const Pending cur = pending.back();
      pending.pop_back();
      const std::uint32_t depth = a_.depth[static_cast<std::size_t>(cur.state)];
      std::uint32_t i = cur.lo;
      while (i < cur.hi && value_at(i).size() == depth) ++i;  // values that end here
      groups.clear();
      node(cur.state).first_child = static_cast<std::int32_t>(a_.nodes.size());
      while (i < cur.hi) {
        const auto b = static_cast<unsigned char>(value_at(i)[depth]);
        std::uint32_t j = i + 1;
        while (j < cur.hi && static_cast<unsigned char>(value_at(j)[depth]) == b) ++j;
        const std::int32_t c = add_state(cur.state, b, depth + 1);
        // Values that end at the child sort first in its range, lowest index first.
        if (value_at(i).size() == depth + 1) node(c).match = a_.order[i];
        if (cur.state == kRoot) a_.root_next[b] = c;
        groups.push_back({c, i, j});
        i = j;
      }
      node(cur.state).child_count =
          static_cast<std::uint32_t>(a_.nodes.size()) - static_cast<std::uint32_t>(node(cur.state).first_child);
      for (const Pending& g : groups) {
        if (g.hi - g.lo > 1) {
          pending.push_back(g);
          continue;
        }
        // One value left: its tail is a chain laid out right here.
        const std::string_view v = value_at(g.lo);
        std::int32_t s = g.state;
        for (std::size_t d = depth + 1; d < v.size(); ++d) {
          const std::int32_t c = add_state(s, static_cast<unsigned char>(v[d]), static_cast<std::uint32_t>(d + 1));
          node(s).first_child = c;
          node(s).child_count = 1;
          s = c;
        }
        node(s).match = a_.order[g.lo];
      }
    }
    a_.bytes.resize(a_.bytes.size() + 8, 0);  // lets child() read whole words at the end
  }

  // Failure links in order of depth: a state's target is shallower, hence already linked.
  // Until a state is linked, a match marks a value that ends exactly there.
  void link() {
    const std::size_t n = a_.nodes.size();
    std::vector<std::int32_t>& by_depth = a_.by_depth;
    std::vector<std::uint32_t> first_at;  // counting sort by depth
    for (std::size_t s = 0; s < n; ++s) {
      const std::uint32_t d = a_.depth[s];
      if (first_at.size() <= d + 1) first_at.resize(d + 2, 0);
      ++first_at[d + 1];
    }
    for (std::size_t d = 1; d < first_at.size(); ++d) first_at[d] += first_at[d - 1];
    by_depth.assign(n, 0);
    for (std::size_t s = 0; s < n; ++s) by_depth[first_at[a_.depth[s]]++] = static_cast<std::int32_t>(s);

    for (std::size_t k = 1; k < n; ++k) {
      const std::int32_t s = by_depth[k];
      Node& cur = node(s);
      if (cur.match >= 0) {
        cur.fail = kDead;
        continue;
      }
      const std::int32_t parent = a_.parent[static_cast<std::size_t>(s)];
      const unsigned char b = a_.bytes[static_cast<std::size_t>(s)];
      std::int32_t target = kRoot;
      if (parent != kRoot) {
        target = kDead;
        for (std::int32_t f = node(parent).fail; f != kDead; f = node(f).fail) {
          if (f == kRoot) {
            target = a_.root_next[b];
            break;
          }
          const std::int32_t t = child(f, b);
          if (t != kNone) {
            target = t;
            break;
          }
        }
      }
      cur.fail = target;
      cur.match = target >= 0 ? node(target).match : -1;
    }
  }

  const std::vector<std::string_view>& values_;
  Arena& a_;
};

}  // namespace

void DetectionResult::add(std::string_view type, std::string_view value) {
  const std::string_view trimmed = trim_view(value);
  if (trimmed.empty()) return;
  std::size_t i = 0;
  while (i < entries_.size() && entries_[i].type != type) ++i;
  if (i == entries_.size()) {
    entries_.push_back({std::string(type), {}});
    seen_.emplace_back();
  }
  if (seen_[i].emplace(trimmed).second) entries_[i].values.emplace_back(trimmed);
}

const std::vector<std::string>* DetectionResult::values(std::string_view type) const {
  for (const Entry& e : entries_) {
    if (e.type == type) return &e.values;
  }
  return nullptr;
}

namespace masking_internal {

std::string replace_values(std::string_view text, const std::vector<std::string_view>& values,
                           const std::vector<std::string>& tokens) {
  const ValueMatcher matcher(values);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<ValueMatcher::Hit> hit = matcher.find(text, pos);
    if (!hit) break;
    out.append(text, pos, hit->begin - pos);
    out += tokens[static_cast<std::size_t>(hit->value)];
    pos = hit->end;
  }
  out.append(text, pos);
  return out;
}

}  // namespace masking_internal

void init_masking() { pii::init_pii_patterns(); }

DetectionResult detect(std::string_view text) {
  DetectionResult result;
  for (const RegexType& row : _REGEX_TYPES) {
    for (const pii::Span& m : pii::find_all(row.pattern, text)) {
      result.add(row.type, text.substr(m.begin, m.end - m.begin));
    }
  }
  const std::shared_ptr<const NerComponent> ner = _get_ner();
  if (!ner) return result;
  try {
    add_ner_values(*ner, text, result);
  } catch (...) {
    // A failing recognizer ends its own step only; what was found so far stays.
  }
  return result;
}

MaskResult mask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                     const std::string& scope) {
  if (text.empty()) return {std::string(text), 0};
  const DetectionResult found = detect(text);

  // Value -> token in the order the tokens were given; the first type wins.
  std::vector<std::string_view> values;
  std::vector<std::string> tokens;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const DetectionResult::Entry& entry : found.entries()) {
    for (const std::string& value : entry.values) {
      if (!index.emplace(value, values.size()).second) continue;
      tokens.push_back(vault.get_or_create_token(user_id, scope, entry.type, value));
      values.push_back(value);
    }
  }
  if (values.empty()) return {std::string(text), 0};

  return {masking_internal::replace_values(text, values, tokens),
          static_cast<std::int64_t>(values.size())};
}

std::string unmask_text(std::string_view text, LocalVault& vault, const std::string& user_id,
                        const std::string& scope) {
  if (text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const pii::Span& m : pii::find_all(_TOKEN_RE, text)) {
    const std::string token(text.substr(m.begin, m.end - m.begin));
    const std::optional<std::string> value = vault.get_real_value(user_id, scope, token);
    if (!value) continue;
    out.append(text, pos, m.begin - pos);
    out += *value;
    pos = m.end;
  }
  out.append(text, pos);
  return out;
}

TokenMap unmask_tokens(std::span<const std::string> tokens, LocalVault& vault,
                       const std::string& user_id) {
  TokenMap map;
  std::unordered_set<std::string_view> asked;
  for (const std::string& token : tokens) {
    if (!asked.insert(token).second) continue;
    std::optional<std::string> value = vault.get_real_value_any_scope(user_id, token);
    if (value) map.emplace_back(token, std::move(*value));
  }
  return map;
}

}  // namespace orv
