#include "vault/vault.h"

#include "platform/platform.h"
#include "text/unicode_text.h"
#include "vault/idle_checkpointer_internal.h"
#include "vault/sqlite_internal.h"
#include "vault/token_cache_internal.h"
#include "vault/token_format.h"
#include "vault/vault_statements_internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <cstdio>
#include <system_error>

namespace orv {
namespace {

using vault_internal::append_field;
using vault_internal::cache_hash;
using vault_internal::exec;
using vault_internal::fail;
using vault_internal::IdleCheckpointer;
using vault_internal::KnownTokens;
using vault_internal::number_key;
using vault_internal::Run;
using vault_internal::Stmt;
using vault_internal::Transaction;
using vault_internal::TxStatements;

// Each object is created only when missing, in this order; existing ones are used as
// they are.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mappings ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " scope TEXT NOT NULL,"
    " entity_type TEXT NOT NULL,"
    " token TEXT NOT NULL,"
    " real_value TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " UNIQUE (user_id, scope, entity_type, real_value),"
    " UNIQUE (user_id, scope, token));"
    "CREATE INDEX IF NOT EXISTS idx_map_lookup ON mappings (user_id, scope, token);"
    "CREATE INDEX IF NOT EXISTS idx_map_token ON mappings (user_id, token);"
    "CREATE TABLE IF NOT EXISTS vault_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    // The user's own terms; `term_key` is the folded form by which two terms are one.
    "CREATE TABLE IF NOT EXISTS user_terms ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " user_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " term TEXT NOT NULL,"
    " term_key TEXT NOT NULL,"
    " entity_type TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " UNIQUE (user_id, kind, term_key));";

// How long a statement waits for another program that holds the file.
constexpr int kBusyTimeoutMs = 5000;

// Bound on highest_numbers_; a vault with more (user, scope, type) triples rescans now and then.
constexpr std::size_t kMaxCachedCounts = 4096;

// Bound on the texts in the token cache (with kMaxKnownTokens on the entries): past
// either one the cache starts again from empty.
constexpr std::size_t kMaxKnownBytes = std::size_t{8} << 20;


}  // namespace

// ---- LocalVault ---------------------------------------------------------------------------

void LocalVault::ConnCloser::operator()(sqlite3* conn) const noexcept { sqlite3_close_v2(conn); }


LocalVault::LocalVault(const std::filesystem::path& path) {
  // An absolute path never reads as a "file:" URI, which this SQLite build would parse.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) file = path;
  const bool existed = std::filesystem::exists(file, ec);
  if (!existed) platform::create_owner_only_file(file);

  const std::string name = platform::utf8_text(file);
  // NOMUTEX: the connection is only touched under lock_, so SQLite's own per-call mutex
  // would be a second lock around the same work.
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  conn_.reset(raw);
  if (rc != SQLITE_OK) fail(raw, "açma");
  sqlite3_extended_result_codes(raw, 1);
  // Another program holding the file gets this long before a statement fails.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  // A new file turns into a WAL database with one synced write instead of a rollback
  // journal's four: there is nothing to roll back to but an empty file, so the journal of
  // that one change stays in memory. An existing file must not pass through this mode.
  if (!existed) exec(raw, "PRAGMA journal_mode=MEMORY", "günlük kipi");
  // A file that is not a database fails here, at the first read of its header.
  exec(raw, "PRAGMA journal_mode=WAL", "günlük kipi");
  // Each new token must survive a power loss once its call has returned.
  exec(raw, "PRAGMA synchronous=FULL", "eşzamanlama");
  {
    Transaction schema(raw, Transaction::Kind::kWrite);
    exec(raw, kSchema, "şema");
    schema.commit();
  }
  stmts_ = std::make_unique<Statements>(raw);
  term_stmts_ = prepare_term_statements(raw);
  checkpointer_ = std::make_unique<IdleCheckpointer>([this] { return checkpoint_now(); });
  known_tokens_ = std::make_unique<KnownTokens>(kMaxKnownTokens, kMaxKnownBytes);
  if (!existed) (void)platform::restrict_to_owner(file);
  platform::match_database_companions(file);
}

LocalVault::~LocalVault() {
  // The checkpointer's thread uses the connection: it stops before anything else goes.
  checkpointer_.reset();
}

// ---- checkpoints --------------------------------------------------------------------------

bool LocalVault::checkpoint_locked() {
  // Without waiting for another program's readers: a request that waits for lock_
  // meanwhile waits only for the copy and its syncs. Where a reader blocks the emptying of
  // the log, SQLite still copies every frame it can and answers SQLITE_BUSY.
  sqlite3* db = conn_.get();
  int log_frames = -1;
  int copied = -1;
  sqlite3_busy_timeout(db, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return rc == SQLITE_OK || (rc == SQLITE_BUSY && log_frames >= 0 && log_frames == copied);
}

bool LocalVault::checkpoint() {
  MutexLock hold(lock_);
  const bool whole = checkpoint_locked();
  if (whole) checkpointer_->saved();
  return whole;
}

bool LocalVault::checkpoint_now() {
  MutexLock hold(lock_);
  return checkpoint_locked();
}

void LocalVault::wrote() { checkpointer_->wrote(); }

void LocalVault::checkpoint_when_idle(std::chrono::milliseconds idle) { checkpointer_->start(idle); }

// ---- settings -----------------------------------------------------------------------------

std::optional<Json> LocalVault::get_meta(const std::string& key) {
  std::string text;
  {
    MutexLock hold(lock_);
    Run run(stmts_->get_meta, conn_.get());
    run.text(1, key);
    if (!run.step()) return std::nullopt;
    text = run.column_text(0);
  }
  Json value;
  try {
    value = parse_json(text);
  } catch (const JsonError&) {
    throw VaultError("kasa ayarı geçerli JSON değil: " + key);
  }
  if (value.is_null()) return std::nullopt;
  return value;
}

void LocalVault::set_meta(const std::string& key, const Json& value) {
  std::string text;
  try {
    text = to_ascii_json(value);
  } catch (const JsonError&) {
    throw VaultError("kasa ayarı JSON olarak yazılamıyor: " + key);
  }
  MutexLock hold(lock_);
  Run run(stmts_->set_meta, conn_.get());
  run.text(1, key).text(2, text);
  run.step();  // autocommit: the upsert is committed when it finishes
  wrote();
}

bool LocalVault::is_configured() { return get_meta("slots").has_value(); }

// ---- token mappings ----------------------------------------------------------------------

struct LocalVault::Ask {
  std::string_view scope;
  std::string_view type;
  std::string_view value;  // trimmed
  std::string_view key;
  std::uint64_t hash;
};

// The asks of one call with their cache keys, made before the lock is taken.
class LocalVault::Asks {
 public:
  template <class Each>
  Asks(const std::string& user_id, std::size_t n, const Each& each) {
    asks_.reserve(n);
    std::vector<std::size_t> ends;
    ends.reserve(n);
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [scope, type, value] = each(i);
      key.clear();
      append_field(key, user_id);
      append_field(key, scope);
      append_field(key, type);
      const std::string_view trimmed = trim_view(value);
      key += trimmed;
      keys_ += key;
      ends.push_back(keys_.size());
      asks_.push_back({scope, type, trimmed, {}, 0});
    }
    for (std::size_t i = 0, at = 0; i < n; at = ends[i++]) {
      asks_[i].key = std::string_view(keys_).substr(at, ends[i] - at);
      asks_[i].hash = cache_hash(asks_[i].key);
    }
  }
  std::span<const Ask> all() const { return asks_; }

 private:
  std::string keys_;
  std::vector<Ask> asks_;
};

std::string LocalVault::get_or_create_token(const std::string& user_id, const std::string& scope,
                                            const std::string& entity_type,
                                            const std::string& real_value) {
  const TokenRequest ask{scope, entity_type, real_value};
  return std::move(get_or_create_tokens(user_id, std::span(&ask, 1)).front());
}

std::vector<std::string> LocalVault::get_or_create_tokens(const std::string& user_id,
                                                          std::span<const TokenRequest> requests) {
  const Asks asks(user_id, requests.size(), [&](std::size_t i) {
    return std::tuple(requests[i].scope, requests[i].entity_type, requests[i].real_value);
  });
  std::vector<std::optional<std::string>> found(requests.size());
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  if (requests.empty()) return {};
  std::int64_t read_version = 0;
  {
    // Known values first, under a read transaction: a text whose values all have tokens
    // takes no write lock and no commit.
    Transaction read(db, Transaction::Kind::kRead, stmts_->tx());
    sync_caches();
    read_version = data_version_;
    lookup(user_id, asks.all(), found);
    read.commit();
  }
  if (std::any_of(found.begin(), found.end(), [](const auto& f) { return !f.has_value(); })) {
    // One write transaction for every new value, in the order asked. When another program
    // has written since the read, the missing ones are looked up again inside it.
    Transaction write(db, Transaction::Kind::kWrite, stmts_->tx());
    bool prefix_committed = false;
    try {
      sync_caches();
      const bool look_again = data_version_ != read_version;
      // A value asked twice in the call: the first ask makes its token, the later ones
      // take it.
      std::unordered_map<std::string_view, std::size_t> made;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i]) continue;
        const std::span<const Ask> one = asks.all().subspan(i, 1);
        if (const auto first = made.find(one[0].key); first != made.end()) {
          found[i] = found[first->second];
          continue;
        }
        made.emplace(one[0].key, i);
        if (look_again) {
          std::vector<std::optional<std::string>> again(1);
          lookup(user_id, one, again);
          if (again[0]) {
            found[i] = std::move(again[0]);
            continue;
          }
        }
        try {
          found[i] = create(user_id, one[0]);
        } catch (const VaultError&) {
          // The failed insert undid only itself: the tokens made before it are kept, as
          // they would be had each been committed on its own.
          if (!write.alive()) throw;
          write.commit();
          prefix_committed = true;
          wrote();
          throw;
        }
      }
      write.commit();
      wrote();
    } catch (...) {
      // Rows that were rolled back may be in the caches.
      if (!prefix_committed) drop_caches();
      throw;
    }
  }
  std::vector<std::string> tokens;
  tokens.reserve(found.size());
  for (auto& f : found) tokens.push_back(std::move(*f));
  return tokens;
}

std::vector<std::optional<std::string>> LocalVault::find_tokens(const std::string& user_id,
                                                                const std::string& scope,
                                                                std::span<const TokenLookup> lookups) {
  std::vector<std::optional<std::string>> out(lookups.size());
  if (lookups.empty()) return out;
  const Asks asks(user_id, lookups.size(), [&](std::size_t i) {
    return std::tuple(std::string_view(scope), lookups[i].entity_type, lookups[i].real_value);
  });
  MutexLock hold(lock_);
  Transaction read(conn_.get(), Transaction::Kind::kRead, stmts_->tx());
  sync_caches();
  lookup(user_id, asks.all(), out);
  read.commit();
  return out;
}

void LocalVault::lookup(const std::string& user_id, std::span<const Ask> asks,
                         std::vector<std::optional<std::string>>& out) {
  std::vector<std::string_view> keys;
  std::vector<std::uint64_t> hashes;
  keys.reserve(asks.size());
  hashes.reserve(asks.size());
  for (const Ask& a : asks) {
    keys.push_back(a.key);
    hashes.push_back(a.hash);
  }
  known_tokens_->find_many(keys, hashes, out);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    if (out[i]) continue;
    Run run(stmts_->find_token, conn_.get());
    run.text(1, user_id).text(2, asks[i].scope).text(3, asks[i].type).text(4, asks[i].value);
    if (run.step()) {
      out[i] = run.column_text(0);
      remember_token(asks[i].key, *out[i]);
    }
  }
}

std::string LocalVault::create(const std::string& user_id, const Ask& ask) {
  sqlite3* db = conn_.get();
  if (highest_numbers_.size() >= kMaxCachedCounts) highest_numbers_.clear();
  const std::string key = number_key(user_id, ask.scope, ask.type);
  auto cached = highest_numbers_.find(key);
  if (cached == highest_numbers_.end()) {
    // "[<type>_" up to, not including, "[<type>`": "`" follows "_" in byte order.
    const std::string from = token_format::type_prefix(ask.type);
    std::string below = from;
    below.back() = '`';
    std::string highest = "0";
    Run run(stmts_->type_tokens, db);
    run.text(1, user_id).text(2, ask.scope).text(3, from).text(4, below);
    while (run.step()) {
      const std::string token = run.column_text(0);
      if (const auto n = token_format::number_of(token, ask.type); n && token_format::number_above(*n, highest)) {
        highest = *n;
      }
    }
    cached = highest_numbers_.emplace(key, std::move(highest)).first;
  }
  std::string number = token_format::next_number(cached->second);
  const std::string token = token_format::compose(ask.type, number);
  const std::string created_at = now();
  {
    Run run(stmts_->insert_mapping, db);
    run.text(1, user_id).text(2, ask.scope).text(3, ask.type).text(4, token).text(5, ask.value).text(6, created_at);
    run.step();
  }
  cached->second = std::move(number);
  remember_token(ask.key, token);
  return token;
}

void LocalVault::sync_caches() {
  std::int64_t version = 0;
  {
    Run run(stmts_->data_version, conn_.get());
    if (run.step()) version = run.column_int64(0);
  }
  if (version == data_version_) return;
  drop_caches();
  data_version_ = version;
}

void LocalVault::drop_caches() {
  highest_numbers_.clear();
  known_tokens_->clear();
}

void LocalVault::remember_token(std::string_view key, std::string_view token) {
  known_tokens_->add(key, cache_hash(key), token);
}

std::size_t LocalVault::known_token_count() {
  MutexLock hold(lock_);
  return known_tokens_->size();
}

std::optional<std::string> LocalVault::get_real_value(const std::string& user_id,
                                                      const std::string& scope,
                                                      const std::string& token) {
  MutexLock hold(lock_);
  Run run(*stmts_->find_value, conn_.get());
  run.text(1, user_id).text(2, scope).text(3, token);
  if (!run.step()) return std::nullopt;
  return run.column_text(0);
}

std::vector<std::optional<std::string>> LocalVault::get_real_values(const std::string& user_id,
                                                                    const std::string& scope,
                                                                    std::span<const std::string> tokens) {
  std::vector<std::optional<std::string>> out(tokens.size());
  if (tokens.empty()) return out;
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  Transaction read(db, Transaction::Kind::kRead, stmts_->tx());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Run run(*stmts_->find_value, db);
    run.text(1, user_id).text(2, scope).text(3, tokens[i]);
    if (run.step()) out[i] = run.column_text(0);
  }
  read.commit();
  return out;
}

namespace {

// The one value of a token across scopes from a find_value_any run: none when no scope
// holds the token or when scopes disagree.
std::optional<std::string> one_value(Run& run) {
  if (!run.step() || run.column_is_null(0)) return std::nullopt;
  std::string low = run.column_text(0);
  if (low != run.column_text(1)) return std::nullopt;
  return low;
}

}  // namespace

std::optional<std::string> LocalVault::get_real_value_any_scope(const std::string& user_id,
                                                                const std::string& token) {
  MutexLock hold(lock_);
  Run run(stmts_->find_value_any, conn_.get());
  run.text(1, user_id).text(2, token);
  return one_value(run);
}

std::vector<std::optional<std::string>> LocalVault::get_real_values_any_scope(
    const std::string& user_id, std::span<const std::string> tokens) {
  std::vector<std::optional<std::string>> out(tokens.size());
  if (tokens.empty()) return out;
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  Transaction read(db, Transaction::Kind::kRead, stmts_->tx());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    Run run(stmts_->find_value_any, db);
    run.text(1, user_id).text(2, tokens[i]);
    out[i] = one_value(run);
  }
  read.commit();
  return out;
}

// ---- clock and diagnostics ------------------------------------------------------------------

std::string LocalVault::now() {
  return timestamp(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string LocalVault::timestamp(std::chrono::sys_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const auto micros = hms.subseconds().count();
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::vector<std::pair<std::string, std::string>> LocalVault::lookup_plans() {
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  const std::pair<const char*, Stmt*> lookups[] = {
      {"get_meta", &stmts_->get_meta},           {"find_token", &stmts_->find_token},
      {"type_tokens", &stmts_->type_tokens},       {"find_value", stmts_->find_value.get()},
      {"find_value_any", &stmts_->find_value_any}, {"all_tokens", &stmts_->all_tokens},
      {"export_rows", &stmts_->export_rows},     {"wipe_user", &stmts_->wipe_user},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, stmt] : lookups) {
    const std::string sql = std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(stmt->get());
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail(db, "plan");
    std::string detail;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      if (!detail.empty()) detail += "; ";
      detail += reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
    }
    sqlite3_finalize(raw);
    out.emplace_back(name, std::move(detail));
  }
  return out;
}

}  // namespace orv
