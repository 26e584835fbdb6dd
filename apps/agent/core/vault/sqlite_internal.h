// The vault's thin layer over SQLite: failures as VaultError, transactions that roll back
// unless committed, statements prepared once, and one use of a statement at a time.
// Nothing here locks: the vault calls it under its own lock. No bound value ever reaches
// an error message (SQLite's messages name tables and columns only).
#pragma once

#include "vault/vault.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::vault_internal {

// Throws the VaultError for the connection's last failure during `what` (disk full named
// as such); `db` may be null when opening ran out of memory.
[[noreturn]] void fail(sqlite3* db, const std::string& what);

// Runs SQL text that binds nothing; throws through fail on an error.
void exec(sqlite3* db, const char* sql, const char* what);

// The statements of a transaction, prepared once for the connection; where one is null
// its text is parsed on each use (the schema runs before anything is prepared).
struct TxStatements {
  sqlite3_stmt* begin_read = nullptr;
  sqlite3_stmt* begin_write = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
};

// Steps `stmt` once and resets it, or runs `sql` where there is no statement; SQLite's
// result code (SQLITE_DONE for a text that ran).
int step_once(sqlite3* db, sqlite3_stmt* stmt, const char* sql);

// A transaction on the connection that rolls back unless commit() has run. A read
// transaction shares one snapshot and one WAL read lock among its statements; a write
// transaction takes the write lock at once, so it never fails half-way on a busy upgrade.
class Transaction {
 public:
  enum class Kind { kRead, kWrite };
  Transaction(sqlite3* db, Kind kind, const TxStatements& tx = {});
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  // Whether the transaction is still open: false once SQLite gave it up after a failure.
  bool alive() const { return open_ && sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_;
  TxStatements tx_;
  bool open_ = true;
};

// A statement prepared once and kept for the life of the connection.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of a kept statement. Text is bound without a copy, so bound strings must outlive
// the Run; the destructor resets the statement and clears its bindings on every path,
// which also ends the read transaction of a SELECT.
class Run {
 public:
  Run(Stmt& stmt, sqlite3* db) : stmt_(stmt.get()), db_(db) {}
  ~Run() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Run& text(int i, std::string_view v) {
    // A null pointer would bind SQL NULL; an empty text must stay a text.
    const char* data = v.data() != nullptr ? v.data() : "";
    check(sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  Run& null(int i) { check(sqlite3_bind_null(stmt_, i)); return *this; }
  Run& int64(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); return *this; }
  Run& real(int i, double v) { check(sqlite3_bind_double(stmt_, i, v)); return *this; }

  // True when a row is ready, false when the statement has finished; throws on failure.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "adım");
  }
  // Steps a statement that returns no rows; the result code, for callers that go on.
  int step_code() { return sqlite3_step(stmt_); }

  std::string column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                        : std::string();
  }
  std::int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "bağlama");
  }

  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

}  // namespace orv::vault_internal
