// LocalVault: the agent's SQLite database (settings and token mappings).
//
// Thread safety: every public operation takes `lock_` once around all of its statements
// and its commit, so operations never overlap; the one connection is used by whichever
// thread runs the operation. No operation calls another locking operation while holding
// the lock (is_configured calls get_meta without holding it). Lock order in the agent:
// the agent-state lock may be held while calling in here, never the reverse; inside,
// `lock_` before the idle checkpointer's lock.
//
// Durability: every write is committed (and synced) before its call returns, into the
// write-ahead log first; checkpoints copy the log into the database file, so that the
// file alone (as a backup tool copies it) holds what was answered.
//
// Failures throw VaultError (never carrying a stored value); a failed write leaves the
// database unchanged. Lookups that find nothing return an empty optional.
#pragma once

#include "platform/thread_annotations.h"
#include "text/json_text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orv {

namespace vault_internal {
class IdleCheckpointer;
class KnownTokens;
}  // namespace vault_internal

// What stopped a vault operation, where the user can do something about it.
enum class VaultProblem {
  kOther,
  kDiskFull,  // the disk (or the user's quota) has no room for the write
};

struct VaultError : std::runtime_error {
  explicit VaultError(const std::string& what, VaultProblem why = VaultProblem::kOther)
      : std::runtime_error(what), problem(why) {}
  VaultProblem problem;
};

// One mapping as exported for a backup; members in backup order.
struct ExportedRow {
  std::string scope;
  std::string entity_type;
  std::string token;
  std::string real_value;
  std::string created_at;
};

// A member of an imported row as it is bound: SQL NULL, text, an integer or a real.
using ImportValue = std::variant<std::monostate, std::string, std::int64_t, double>;

// One mapping read from a backup; members in backup order. Without created_at the row is
// stamped with the time of the import.
struct ImportRow {
  ImportValue scope;
  ImportValue entity_type;
  ImportValue token;
  ImportValue real_value;
  std::optional<ImportValue> created_at;
};

// A user's own terms: mask terms (always masked, with an entity type) and keep terms
// (never masked). A term is stored as the user entered it (trimmed); two terms are the
// same when they fold to the same words (turkish::fold_words).
enum class TermKind { kMask, kKeep };
struct MaskTermRow {
  std::string term;
  std::string type;
};
struct UserTerms {
  std::vector<MaskTermRow> mask;
  std::vector<std::string> keep;
};
// One term asked of add_terms or remove_terms; `type` is read for mask terms being added.
struct TermChange {
  TermKind kind;
  std::string_view term;
  std::string_view type;
};
// The most terms of one kind a user may hold.
inline constexpr std::size_t kMaxTermsPerKind = 10000;
// add_terms would leave a kind with more than kMaxTermsPerKind terms; nothing was added.
struct TermLimitExceeded : VaultError {
  TermLimitExceeded() : VaultError("terim sınırı") {}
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
  // "[" + entity_type + "_" + N + "]" is recorded and committed before returning, N being
  // one more than the highest number of a token "[entity_type_<digits>]" that the user
  // already has in that scope (a gap left by a merged restore is never filled: the
  // missing number may stand for another value in texts made elsewhere).
  std::string get_or_create_token(const std::string& user_id, const std::string& scope,
                                  const std::string& entity_type, const std::string& real_value);

  // One value asked of get_or_create_tokens; the texts must outlive the call.
  struct TokenRequest {
    std::string_view scope;
    std::string_view entity_type;
    std::string_view real_value;
  };
  // get_or_create_token for several values of one user, in the order given, under one hold
  // of the lock: new tokens are numbered in that order, and all of them are recorded in one
  // transaction whose commit ends the call. When a value fails, the tokens made for the
  // values before it are committed and the failure is thrown. Values already known cost
  // no write and no commit.
  std::vector<std::string> get_or_create_tokens(const std::string& user_id,
                                                std::span<const TokenRequest> asks);

  // One (entity type, value) pair asked of find_tokens.
  struct TokenLookup {
    std::string_view entity_type;
    std::string_view real_value;
  };
  // The tokens already recorded for several pairs of one user and scope, in the order
  // asked; nullopt where a pair has none. Values are trimmed as get_or_create_token trims
  // them. One lock hold and one read transaction; writes nothing.
  std::vector<std::optional<std::string>> find_tokens(const std::string& user_id,
                                                      const std::string& scope,
                                                      std::span<const TokenLookup> lookups);
  std::optional<std::string> get_real_value(const std::string& user_id, const std::string& scope,
                                            const std::string& token);
  // get_real_value for several tokens of one scope, in the order given, under one lock
  // hold and one read transaction.
  std::vector<std::optional<std::string>> get_real_values(const std::string& user_id, const std::string& scope,
                                                          std::span<const std::string> tokens);
  // The value of the token in any scope of the user. When scopes hold the token with
  // different values there is no one answer: nullopt, as for an unknown token, rather than
  // one client's value put into another's text.
  std::optional<std::string> get_real_value_any_scope(const std::string& user_id,
                                                      const std::string& token);
  // get_real_value_any_scope for several tokens, in the order given, under one lock hold
  // and one read transaction.
  std::vector<std::optional<std::string>> get_real_values_any_scope(const std::string& user_id,
                                                                    std::span<const std::string> tokens);
  std::vector<TokenEntry> all_tokens(const std::string& user_id);
  std::vector<ExportedRow> export_mappings(const std::string& user_id);
  // What import_mappings did: `restored` counts the elements whose insert ran without
  // error (added or not); `skipped` those among them not added because their token or
  // value clashed with a different mapping already there (an identical row is no clash).
  // `clashes`: the tokens of the skipped rows (each now stands for another value of the
  // user, or for none), sorted, the first kMaxListedClashes of them.
  static constexpr std::size_t kMaxListedClashes = 1000;
  struct ImportCounts {
    std::int64_t restored = 0;
    std::int64_t skipped = 0;
    std::vector<std::string> clashes;
  };
  // One transaction; insert-or-ignore. A row with a null member adds nothing.
  ImportCounts import_mappings(const std::string& user_id, std::span<const ImportRow> rows);
  std::int64_t wipe_user(const std::string& user_id);

  // The user's terms, each kind in the order added.
  UserTerms list_terms(const std::string& user_id);
  // Adds the terms in one transaction and returns how many were new; a term that is there
  // already (in any case or spacing) changes nothing, its type included. Throws
  // TermLimitExceeded, adding nothing, when a kind would then hold more than
  // kMaxTermsPerKind terms; with `fit_to_limit` (a restore merging) the terms past the
  // limit are left out instead.
  std::int64_t add_terms(const std::string& user_id, std::span<const TermChange> terms, bool fit_to_limit = false);
  // Removes the terms (compared as add_terms compares them) in one transaction; how many
  // were there.
  std::int64_t remove_terms(const std::string& user_id, std::span<const TermChange> terms);
  // Moves on with every committed change of terms, of any user: a compiled copy made at
  // one value is stale once this differs.
  std::uint64_t terms_generation() const { return terms_generation_.load(std::memory_order_acquire); }

  // Copies every committed write from the write-ahead log into the database file and,
  // when no other connection reads, empties the log. Returns false when it could not copy
  // everything (another program reading an older snapshot, a full disk): nothing is lost,
  // the log still holds it and a later checkpoint copies it.
  bool checkpoint() EXCLUDES(lock_);
  // From now on, a checkpoint runs on a thread of the vault's own once `idle` has passed
  // without a write after the last one. Call at most once; the destructor stops it.
  void checkpoint_when_idle(std::chrono::milliseconds idle);

 private:
  friend struct VaultTestAccess;  // tests read query plans and format fixed times

  // Current UTC time as YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 (fraction left out when zero).
  static std::string now();

  struct Statements;
  struct ConnCloser {
    void operator()(sqlite3* conn) const noexcept;
  };

  // The form of now() for a given instant.
  static std::string timestamp(std::chrono::sys_time<std::chrono::microseconds> t);
  // (statement name, EXPLAIN QUERY PLAN details) for every kept statement that reads rows.
  std::vector<std::pair<std::string, std::string>> lookup_plans() EXCLUDES(lock_);

  // Taken before the checkpointer's lock (wrote, saved), never the reverse.
  Mutex lock_;
  // Opened without SQLite's own mutex: every use happens under lock_. Declared before
  // stmts_ so the statements are finalised first.
  std::unique_ptr<sqlite3, ConnCloser> conn_ PT_GUARDED_BY(lock_);
  std::unique_ptr<Statements> stmts_ PT_GUARDED_BY(lock_);
  struct TermStatements;
  struct TermStatementsDeleter {
    void operator()(TermStatements* s) const noexcept;
  };
  static std::unique_ptr<TermStatements, TermStatementsDeleter> prepare_term_statements(sqlite3* db);
  std::unique_ptr<TermStatements, TermStatementsDeleter> term_stmts_ PT_GUARDED_BY(lock_);
  std::atomic<std::uint64_t> terms_generation_{0};
  // One value asked, trimmed, with its token-cache key (made by the key helpers of
  // token_cache_internal.h) and the key's hash.
  struct Ask;
  class Asks;
  // Reads PRAGMA data_version inside the open transaction and drops both caches when
  // another connection has written the file since they were filled.
  void sync_caches() REQUIRES(lock_);
  void drop_caches() REQUIRES(lock_);
  // The recorded token of each ask without one in `out` (cache first, then the table).
  void lookup(const std::string& user_id, std::span<const Ask> asks, std::vector<std::optional<std::string>>& out)
      REQUIRES(lock_);
  // Records a new token for `ask` inside the open write transaction.
  std::string create(const std::string& user_id, const Ask& ask) REQUIRES(lock_);
  // Records a (user, scope, type, trimmed value) -> token pair that the database holds now.
  void remember_token(std::string_view key, std::string_view token) REQUIRES(lock_);
  // Entries in the token cache (tests check its bound).
  std::size_t known_token_count() EXCLUDES(lock_);

  static constexpr std::size_t kMaxKnownTokens = std::size_t{1} << 16;

  // Both caches hold only what the file held when they were filled: they are dropped by
  // import and wipe, and whenever another connection has written the file (PRAGMA
  // data_version moved), so a cached answer is always one the database would give.
  // The highest token number in use per (user, scope, entity type), as decimal digits
  // without leading zeros ("0": none), so that a new token does not rescan its type.
  std::unordered_map<std::string, std::string> highest_numbers_ GUARDED_BY(lock_);
  // Tokens of values that were looked up or created, so that masking a text whose values
  // are known needs no statement per value. Bounded by entries and bytes.
  std::unique_ptr<vault_internal::KnownTokens> known_tokens_ PT_GUARDED_BY(lock_);
  std::int64_t data_version_ GUARDED_BY(lock_) = -1;

  // Notes a committed write for the idle checkpoint.
  void wrote() REQUIRES(lock_);
  bool checkpoint_locked() REQUIRES(lock_);
  // The idle checkpoint, from the checkpointer's thread.
  bool checkpoint_now() EXCLUDES(lock_);

  // Declared last, so that it stops before the connection it uses is closed.
  std::unique_ptr<vault_internal::IdleCheckpointer> checkpointer_;
};

}  // namespace orv
