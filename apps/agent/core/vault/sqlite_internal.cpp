/*
 * Turns SQLite result codes into exceptions and wraps transactions and statement preparation.
 * Transaction start, commit and rollback go through step_once, which takes a prepared statement or
 * plain text; the first two throw through fail, while the rollback in the destructor ignores its
 * result.
 */
#include "vault/sqlite_internal.h"

namespace orv::vault_internal {

void fail(sqlite3* db, const std::string& what) {
  // SQLite's messages name tables and columns, never bound values.
  const bool full = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL;
  // The low byte of an extended code is the primary code, so any extended form of SQLITE_FULL also
  // gives kDiskFull.
  throw VaultError("kasa veritabanı hatası (" + what + "): " +
                       (db != nullptr ? sqlite3_errmsg(db) : "bellek yetersiz"),
                   full ? VaultProblem::kDiskFull : VaultProblem::kOther);
}

void exec(sqlite3* db, const char* sql, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

int step_once(sqlite3* db, sqlite3_stmt* stmt, const char* sql) {
  if (stmt == nullptr) return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? SQLITE_DONE : SQLITE_ERROR;
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc;
}

Transaction::Transaction(sqlite3* db, Kind kind, const TxStatements& tx) : db_(db), tx_(tx) {
  const bool write = kind == Kind::kWrite;
  if (step_once(db_, write ? tx_.begin_write : tx_.begin_read, write ? "BEGIN IMMEDIATE" : "BEGIN") !=
      SQLITE_DONE) {
    fail(db_, "işlem başlatma");
  }
}

Transaction::~Transaction() {
  // SQLite may have ended the transaction itself after an I/O or disk-full error.
  if (open_ && sqlite3_get_autocommit(db_) == 0) step_once(db_, tx_.rollback, "ROLLBACK");
}

void Transaction::commit() {
  if (step_once(db_, tx_.commit, "COMMIT") != SQLITE_DONE) fail(db_, "işlem onaylama");
  // Reached only after a successful COMMIT: a failed one throws with open_ still true, so the
  // destructor rolls back.
  open_ = false;
}

Stmt::Stmt(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
    fail(db, "hazırlama");
  }
}

}  // namespace orv::vault_internal
