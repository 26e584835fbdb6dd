// The user's own terms in the vault: table user_terms, one row per term of one kind.
#include "vault/vault.h"

#include "text/turkish_text.h"
#include "text/unicode_text.h"
#include "vault/sqlite_internal.h"

#include <sqlite3.h>

namespace orv {
namespace {

using vault_internal::fail;
using vault_internal::Run;
using vault_internal::Stmt;
using vault_internal::Transaction;

const char* kind_text(TermKind kind) { return kind == TermKind::kMask ? "mask" : "keep"; }

}  // namespace

struct LocalVault::TermStatements {
  // The order by id returns terms as they were added. OR IGNORE makes a term already held under
  // the same user, kind and folded key a no-op instead of an error.
  explicit TermStatements(sqlite3* db)
      : list(db, "SELECT kind, term, entity_type FROM user_terms WHERE user_id = ?1 ORDER BY id"),
        count(db, "SELECT count(*) FROM user_terms WHERE user_id = ?1 AND kind = ?2"),
        insert(db,
               "INSERT OR IGNORE INTO user_terms (user_id, kind, term, term_key, entity_type, created_at)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        remove(db, "DELETE FROM user_terms WHERE user_id = ?1 AND kind = ?2 AND term_key = ?3") {}
  Stmt list, count, insert, remove;
};

// Deleting needs the complete type, which is defined in this file.
void LocalVault::TermStatementsDeleter::operator()(TermStatements* s) const noexcept { delete s; }

std::unique_ptr<LocalVault::TermStatements, LocalVault::TermStatementsDeleter> LocalVault::prepare_term_statements(
    sqlite3* db) {
  return std::unique_ptr<TermStatements, TermStatementsDeleter>(new TermStatements(db));
}

UserTerms LocalVault::list_terms(const std::string& user_id) {
  UserTerms out;
  MutexLock hold(lock_);
  Run run(term_stmts_->list, conn_.get());
  run.text(1, user_id);
  while (run.step()) {
    if (run.column_text(0) == "mask") {
      out.mask.push_back({run.column_text(1), run.column_text(2)});
    } else {
      // Every kind other than "mask" lands here, and its entity type is not read.
      out.keep.push_back(run.column_text(1));
    }
  }
  return out;
}

std::int64_t LocalVault::add_terms(const std::string& user_id, std::span<const TermChange> terms, bool fit_to_limit) {
  if (terms.empty()) return 0;
  std::vector<std::string> keys;
  keys.reserve(terms.size());
  // Folding is done before the lock is taken, so other callers don't wait for it.
  for (const TermChange& t : terms) keys.push_back(turkish::fold_words(t.term));
  const std::string stamp = now();
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  // The write lock is taken before the counts are read, so no other program can add terms between
  // the count and the inserts.
  Transaction add(db, Transaction::Kind::kWrite);
  std::int64_t held[2] = {0, 0};
  for (const TermKind kind : {TermKind::kMask, TermKind::kKeep}) {
    Run run(term_stmts_->count, db);
    run.text(1, user_id).text(2, kind_text(kind));
    if (run.step()) held[kind == TermKind::kMask ? 0 : 1] = run.column_int64(0);
  }
  std::int64_t added = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const TermChange& t = terms[i];
    std::int64_t& count = held[t.kind == TermKind::kMask ? 0 : 1];
    // With one place left and two new terms of a kind, fit_to_limit stores the first and skips the
    // second; without it the second insert throws below and neither is kept.
    if (fit_to_limit && count >= static_cast<std::int64_t>(kMaxTermsPerKind)) continue;
    Run run(term_stmts_->insert, db);
    // A keep term has no type. Run::text binds the empty view as an empty text, since a NULL would
    // break NOT NULL and OR IGNORE would then drop the row silently.
    run.text(1, user_id)
        .text(2, kind_text(t.kind))
        .text(3, trim_view(t.term))
        .text(4, keys[i])
        .text(5, t.kind == TermKind::kMask ? t.type : std::string_view())
        .text(6, stamp);
    if (run.step_code() != SQLITE_DONE) fail(db, "terim ekleme");
    // A duplicate does not raise the count, so repeating a held term at the limit does not throw.
    if (sqlite3_changes64(db) == 0) continue;  // there already
    ++added;
    if (++count > static_cast<std::int64_t>(kMaxTermsPerKind)) throw TermLimitExceeded();  // rolls back
  }
  // Nothing changed: the destructor ends the transaction, and neither the checkpointer nor the
  // generation is touched.
  if (added == 0) return 0;
  add.commit();
  wrote();
  // Raised only after the commit, so a new generation number never announces rows that could still
  // be rolled back.
  terms_generation_.fetch_add(1, std::memory_order_acq_rel);
  return added;
}

std::int64_t LocalVault::remove_terms(const std::string& user_id, std::span<const TermChange> terms) {
  if (terms.empty()) return 0;
  std::vector<std::string> keys;
  keys.reserve(terms.size());
  // Must be the same folding as in add_terms, because rows are matched by term_key and not by the
  // term as written.
  for (const TermChange& t : terms) keys.push_back(turkish::fold_words(t.term));
  MutexLock hold(lock_);
  sqlite3* db = conn_.get();
  Transaction remove(db, Transaction::Kind::kWrite);
  std::int64_t removed = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    Run run(term_stmts_->remove, db);
    run.text(1, user_id).text(2, kind_text(terms[i].kind)).text(3, keys[i]);
    if (run.step_code() != SQLITE_DONE) fail(db, "terim silme");
    // Adds 0 or 1, as the key is unique per user and kind; a term named twice in one call counts
    // once.
    removed += sqlite3_changes64(db);
  }
  // When no term matched, the empty transaction is rolled back and the generation stays as it was.
  if (removed == 0) return 0;
  remove.commit();
  wrote();
  terms_generation_.fetch_add(1, std::memory_order_acq_rel);
  return removed;
}

}  // namespace orv
