// LocalVault: the agent's SQLite database (settings and token mappings).
//
// Thread safety: every public operation takes `lock_` once around all of its statements
// and its commit, so operations never overlap; the one connection is used by whichever
// thread runs the operation. No operation calls another locking operation while holding
// the lock (is_configured calls get_meta without holding it). Lock order in the agent:
// the agent-state lock may be held while calling in here, never the reverse.
//
// Failures throw VaultError (never carrying a stored value); a failed write leaves the
// database unchanged. Lookups that find nothing return an empty optional.
#pragma once

#include "json_text.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orv {

struct VaultError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One mapping as exported for a backup; members in backup order.
struct ExportedRow {
  std::string scope;
  std::string entity_type;
  std::string token;
  std::string real_value;
  std::string created_at;
};

// One entry of all_tokens.
struct TokenEntry {
  std::string scope;
  std::string token;
  std::string value;
};

class LocalVault {
 public:
  // Opens (creating when missing) the database at `path`: WAL, full synchronous mode,
  // schema created where missing, permission bits 0600 on a file it creates (existing
  // files keep theirs). The parent directory must exist. Throws VaultError when the file
  // cannot be opened, is not a database, or the journal mode or schema fails.
  explicit LocalVault(const std::filesystem::path& path);
  ~LocalVault();
  LocalVault(const LocalVault&) = delete;
  LocalVault& operator=(const LocalVault&) = delete;

  // Settings. A stored JSON null reads back as absent.
  std::optional<Json> get_meta(const std::string& key);
  void set_meta(const std::string& key, const Json& value);
  bool is_configured();

  // Token mappings. The value is trimmed; an existing token is returned as stored, else
  // "[" + entity_type + "_" + (count of the user's rows in scope and type + 1) + "]"
  // is recorded and committed before returning.
  std::string get_or_create_token(const std::string& user_id, const std::string& scope,
                                  const std::string& entity_type, const std::string& real_value);

  // One (entity type, value) pair asked of find_tokens.
  struct TokenLookup {
    std::string_view entity_type;
    std::string_view real_value;
  };
  // The tokens already recorded for several pairs of one user and scope, in the order
  // asked; nullopt where a pair has none. Values are trimmed as get_or_create_token trims
  // them. One lock hold and one read transaction; writes nothing. What it finds is what
  // get_or_create_token would return for the pair at that moment, so a caller may call
  // get_or_create_token for the missing pairs only.
  std::vector<std::optional<std::string>> find_tokens(const std::string& user_id,
                                                      const std::string& scope,
                                                      std::span<const TokenLookup> lookups);
  std::optional<std::string> get_real_value(const std::string& user_id, const std::string& scope,
                                            const std::string& token);
  // When several scopes hold the token, the oldest mapping (lowest id) wins.
  std::optional<std::string> get_real_value_any_scope(const std::string& user_id,
                                                      const std::string& token);
  // get_real_value_any_scope for several tokens, in the order given, under one lock hold
  // and one read transaction.
  std::vector<std::optional<std::string>> get_real_values_any_scope(const std::string& user_id,
                                                                    std::span<const std::string> tokens);
  std::vector<TokenEntry> all_tokens(const std::string& user_id);
  std::vector<ExportedRow> export_mappings(const std::string& user_id);
  // `rows` null (absent) or a list of row objects; one transaction; insert-or-ignore.
  // Returns the number of elements whose insert ran without error.
  std::int64_t import_mappings(const std::string& user_id, const Json& rows);
  std::int64_t wipe_user(const std::string& user_id);

 private:
  friend struct VaultTestAccess;  // tests read query plans and format fixed times

  // Current UTC time as YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 (fraction left out when zero).
  static std::string _now();

  struct Statements;
  struct ConnCloser {
    void operator()(sqlite3* conn) const noexcept;
  };

  // The timestamp form of _now for a given instant.
  static std::string _timestamp(std::chrono::sys_time<std::chrono::microseconds> t);
  // (statement name, EXPLAIN QUERY PLAN details) for every kept statement that reads rows.
  std::vector<std::pair<std::string, std::string>> _lookup_plans();

  std::mutex lock_;
  // Opened without SQLite's own mutex: every use happens under lock_. Declared before
  // stmts_ so the statements are finalised first.
  std::unique_ptr<sqlite3, ConnCloser> conn_;  // guarded by lock_
  std::unique_ptr<Statements> stmts_;          // guarded by lock_
  // Compares a PRAGMA data_version read on conn_ with the one the caches were filled
  // under, and drops both caches when another connection has written the file since.
  void _observe_data_version(std::int64_t version);
  // Records a (user, scope, type, trimmed value) -> token pair that the database holds
  // now; `key` is made by the key helpers of vault.cpp.
  void _remember_token(std::string_view key, std::string_view token);
  // Entries in the token cache (tests check its bound).
  std::size_t _known_token_count();

  static constexpr std::size_t kMaxKnownTokens = std::size_t{1} << 16;
  class KnownTokens;

  // Both caches hold only what the file held when they were filled: they are dropped by
  // import and wipe, and whenever another connection has written the file (PRAGMA
  // data_version moved), so a cached answer is always one the database would give.
  // Row counts per (user, scope, entity type) for numbering, so that a new token does not
  // rescan all rows of its type.
  std::unordered_map<std::string, std::int64_t> type_counts_;  // guarded by lock_
  // Tokens of values that were looked up or created, so that masking a text whose values
  // are known needs no statement per value. Bounded by entries and bytes.
  std::unique_ptr<KnownTokens> known_tokens_;                   // guarded by lock_
  std::int64_t data_version_ = -1;                              // guarded by lock_
};

}  // namespace orv
