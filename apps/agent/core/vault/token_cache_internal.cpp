/*
 * Builds cache keys and keeps tokens in a linear-probing hash table. Slots hold a hash plus
 * offsets into one shared text buffer, where each key is followed directly by its token. Lookups
 * compare hashes first and text second, and add() grows the table before it probes. Entries are
 * never removed singly, so an empty slot proves that a key is absent.
 */
#include "vault/token_cache_internal.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace orv::vault_internal {
namespace {

void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace

// The fields "ab", "c" give "2:ab1:c" and "a", "bc" give "1:a2:bc", though their plain joins are
// equal.
void append_field(std::string& key, std::string_view field) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, field.size());
  key.append(digits, end);
  key += ':';
  key += field;
}

std::string number_key(std::string_view user, std::string_view scope, std::string_view type) {
  std::string key;
  append_field(key, user);
  append_field(key, scope);
  // The last field needs no length: it is whatever remains after the two measured ones.
  key += type;
  return key;
}

std::uint64_t cache_hash(std::string_view key) {
  const std::uint64_t h = std::hash<std::string_view>{}(key);
  return h != 0 ? h : 1;
}

std::optional<std::string_view> KnownTokens::find(std::string_view key, std::uint64_t h) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  // Ends because at most half of the slots are used, so the probe meets an empty one.
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return std::nullopt;
    if (s.hash == h && std::string_view(text_.data() + s.at, s.key_len) == key) {
      return std::string_view(text_.data() + s.at + s.key_len, s.token_len);
    }
  }
}

void KnownTokens::find_many(std::span<const std::string_view> keys, std::span<const std::uint64_t> hashes,
                            std::vector<std::optional<std::string>>& out) const {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t h : hashes) prefetch(&slots_[h & mask]);
  // Only hashes are compared in this pass; the text is checked in the next one, when its prefetch
  // has had time to work.
  std::vector<const Slot*> first(keys.size(), nullptr);  // first slot with the same hash
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t i = hashes[k] & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.hash == 0) break;
      if (s.hash == hashes[k]) {
        first[k] = &s;
        prefetch(text_.data() + s.at);
        break;
      }
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const Slot* s = first[k];
    if (s == nullptr) continue;
    if (std::string_view(text_.data() + s->at, s->key_len) == keys[k]) {
      out[k] = std::string(text_.data() + s->at + s->key_len, s->token_len);
    } else if (const auto hit = find(keys[k], hashes[k])) {  // another key with this hash
      out[k] = std::string(*hit);
    }
  }
}

void KnownTokens::add(std::string_view key, std::uint64_t h, std::string_view token) {
  if (used_ >= max_entries_ || text_.size() + key.size() + token.size() > max_bytes_) clear();
  // An entry larger than the whole budget is not kept, though the cache has just been emptied for
  // it.
  if (key.size() + token.size() > max_bytes_) return;
  // With 64 slots the 33rd entry gives 66 > 64 and doubles the table; with none, the first entry
  // allocates 64.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  for (; slots_[i].hash != 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && std::string_view(text_.data() + s.at, s.key_len) == key) return;
  }
  // The offset is the text size before the appends below, so the slot must be filled first.
  slots_[i] = {h, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(key.size()),
               static_cast<std::uint32_t>(token.size())};
  text_.append(key);
  text_.append(token);
  ++used_;
}

void KnownTokens::clear() {
  slots_.clear();
  text_.clear();
  used_ = 0;
}

void KnownTokens::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
  const std::size_t mask = slots_.size() - 1;
  // Positions depend on the mask, so each entry is probed afresh; its text stays where it is.
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace orv::vault_internal
