// The vault's token cache and the keys of its caches. Not thread-safe: the vault uses
// them under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::vault_internal {

// Appends `field` with its length in front, so that no two sequences of fields make the
// same key whatever bytes they hold.
void append_field(std::string& key, std::string_view field);

// The key of the highest token number of a (user, scope, entity type).
std::string number_key(std::string_view user, std::string_view scope, std::string_view type);

// Hash of a token-cache key; never 0, which marks a free slot.
std::uint64_t cache_hash(std::string_view key);

// Tokens by key: open addressing over one buffer that holds every key and token, so a
// lookup reads a slot and one stretch of text. At most `max_entries` entries (slots at
// most twice that) and `max_bytes` of text; full, it starts again from empty.
class KnownTokens {
 public:
  KnownTokens(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The token of `key`, whose cache_hash is `h`; valid until the next add or clear.
  std::optional<std::string_view> find(std::string_view key, std::uint64_t h) const;
  // find() for many keys: every slot read, then every text read, is started before the
  // first is waited for. Sets out[i] where keys[i] is known and leaves the rest.
  void find_many(std::span<const std::string_view> keys, std::span<const std::uint64_t> hashes,
                 std::vector<std::optional<std::string>>& out) const;
  // Records key -> token; a key already there keeps its token.
  void add(std::string_view key, std::uint64_t h, std::string_view token);
  void clear();
  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = 0;  // key, then token, in text_
    std::uint32_t key_len = 0;
    std::uint32_t token_len = 0;
  };

  void grow();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::vector<Slot> slots_;  // a power of two in size, at most half used
  std::string text_;
  std::size_t used_ = 0;
};

}  // namespace orv::vault_internal
