// LocalVault's copies in and out: every mapping of a user, an export, an import that
// merges a backup's rows and lists the tokens that clash, and the removal of a user.
#include "vault/vault.h"

#include "vault/sqlite_internal.h"
#include "vault/vault_statements_internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace orv {

using vault_internal::bind_member;
using vault_internal::fail;
using vault_internal::Run;
using vault_internal::Transaction;

std::vector<TokenEntry> LocalVault::all_tokens(const std::string& user_id) {
  std::vector<TokenEntry> out;
  MutexLock hold(lock_);
  Run run(stmts_->all_tokens, conn_.get());
  run.text(1, user_id);
  while (run.step()) out.push_back({run.column_text(0), run.column_text(1), run.column_text(2)});
  return out;
}

std::vector<ExportedRow> LocalVault::export_mappings(const std::string& user_id) {
  std::vector<ExportedRow> out;
  MutexLock hold(lock_);
  Run run(stmts_->export_rows, conn_.get());
  run.text(1, user_id);
  while (run.step()) {
    out.push_back({run.column_text(0), run.column_text(1), run.column_text(2), run.column_text(3),
                   run.column_text(4)});
  }
  return out;
}

namespace {

// A backup member as the text SQLite stores in a text column.
std::string import_text(const ImportValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&v)) return std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", *real);
    return buf;
  }
  return {};
}

}  // namespace

LocalVault::ImportCounts LocalVault::import_mappings(const std::string& user_id,
                                                     std::span<const ImportRow> rows) {
  if (rows.empty()) return {};
  ImportCounts counts;
  MutexLock hold(lock_);
  drop_caches();
  sqlite3* db = conn_.get();
  Transaction import(db, Transaction::Kind::kWrite, stmts_->tx());
  for (const ImportRow& row : rows) {
    const ImportValue* members[4] = {&row.scope, &row.entity_type, &row.token, &row.real_value};
    Run run(stmts_->import_row, db);
    run.text(1, user_id);
    for (int i = 0; i < 4; ++i) bind_member(run, i + 2, *members[i]);
    const std::string stamped_at = row.created_at ? std::string() : now();
    if (row.created_at) {
      bind_member(run, 6, *row.created_at);
    } else {
      run.text(6, stamped_at);
    }
    if (run.step_code() != SQLITE_DONE) {
      // SQLite gave up the whole transaction (disk full, I/O error): going on would
      // commit the remaining rows one by one.
      if (!import.alive()) fail(db, "içe aktarma");
      continue;
    }
    ++counts.restored;
    if (sqlite3_changes64(db) == 0) {
      // Not added: a clash with another mapping, unless a member was null (no row to
      // add) or the very same mapping is there already.
      bool has_null = false;
      for (const ImportValue* m : members) has_null = has_null || std::holds_alternative<std::monostate>(*m);
      if (!has_null) {
        Run same(stmts_->same_row, db);
        same.text(1, user_id);
        for (int i = 0; i < 4; ++i) bind_member(same, i + 2, *members[i]);
        if (!same.step()) {
          ++counts.skipped;
          counts.clashes.push_back(import_text(row.token));
        }
      }
    }
  }
  import.commit();
  wrote();
  // Older answers that hold these tokens no longer unmask to the backup's values.
  auto& clashes = counts.clashes;
  const std::size_t listed = std::min(clashes.size(), kMaxListedClashes);
  std::partial_sort(clashes.begin(), clashes.begin() + static_cast<std::ptrdiff_t>(listed), clashes.end());
  clashes.resize(listed);
  return counts;
}

std::int64_t LocalVault::wipe_user(const std::string& user_id) {
  MutexLock hold(lock_);
  drop_caches();
  sqlite3* db = conn_.get();
  Run run(stmts_->wipe_user, db);
  run.text(1, user_id);
  run.step();
  const std::int64_t wiped = sqlite3_changes64(db);
  wrote();
  return wiped;
}

}  // namespace orv
