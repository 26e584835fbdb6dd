// The vault's kept statements and the binding of imported members, shared by the files
// of LocalVault (vault.cpp, vault_transfer.cpp). Only those files include this.
#pragma once

#include "vault/sqlite_internal.h"
#include "vault/vault.h"

#include <sqlite3.h>

#include <memory>
#include <type_traits>
#include <variant>

namespace orv {

struct LocalVault::Statements {
  using Stmt = vault_internal::Stmt;
  using TxStatements = vault_internal::TxStatements;

  explicit Statements(sqlite3* db)
      : get_meta(db, "SELECT v FROM vault_meta WHERE k = ?1"),
        set_meta(db,
                 "INSERT INTO vault_meta (k, v) VALUES (?1, ?2)"
                 " ON CONFLICT (k) DO UPDATE SET v = excluded.v"),
        find_token(db,
                   "SELECT token FROM mappings"
                   " WHERE user_id = ?1 AND scope = ?2 AND entity_type = ?3 AND real_value = ?4"),
        // Every token of the user and scope that begins with "[<type>_" (?3) and so sorts
        // below "[<type>`" (?4): the candidates for the highest number of a type.
        type_tokens(db,
                    "SELECT token FROM mappings"
                    " WHERE user_id = ?1 AND scope = ?2 AND token >= ?3 AND token < ?4"),
        insert_mapping(db,
                       "INSERT INTO mappings"
                       " (user_id, scope, entity_type, token, real_value, created_at)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        find_value(prepare_find_value(db)),
        // idx_map_token ends in the rowid, so the lowest id comes first without a sort.
        // Both ends of the token's values across scopes: equal when there is one answer.
        find_value_any(db,
                       "SELECT min(real_value), max(real_value) FROM mappings"
                       " WHERE user_id = ?1 AND token = ?2"),
        all_tokens(db, "SELECT scope, token, real_value FROM mappings WHERE user_id = ?1 ORDER BY id"),
        export_rows(db,
                    "SELECT scope, entity_type, token, real_value, created_at FROM mappings"
                    " WHERE user_id = ?1 ORDER BY id"),
        import_row(db,
                   "INSERT OR IGNORE INTO mappings"
                   " (user_id, scope, entity_type, token, real_value, created_at)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        // An imported row that was not added: the same mapping is there already (no clash).
        same_row(db,
                 "SELECT 1 FROM mappings WHERE user_id = ?1 AND scope = ?2 AND entity_type = ?3"
                 " AND token = ?4 AND real_value = ?5"),
        wipe_user(db, "DELETE FROM mappings WHERE user_id = ?1"),
        data_version(db, "PRAGMA data_version"),
        begin_read(db, "BEGIN"),
        begin_write(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK") {}

  TxStatements tx() const { return {begin_read.get(), begin_write.get(), commit.get(), rollback.get()}; }

  // The second uniqueness rule's automatic index has the same columns as idx_map_lookup
  // and the planner would pick it; name the index the schema made for this lookup. A
  // database whose idx_map_lookup does not fit (made elsewhere) falls back to the planner.
  static std::unique_ptr<Stmt> prepare_find_value(sqlite3* db) {
    try {
      return std::make_unique<Stmt>(db,
                                    "SELECT real_value FROM mappings INDEXED BY idx_map_lookup"
                                    " WHERE user_id = ?1 AND scope = ?2 AND token = ?3");
    } catch (const VaultError&) {
      return std::make_unique<Stmt>(db,
                                    "SELECT real_value FROM mappings"
                                    " WHERE user_id = ?1 AND scope = ?2 AND token = ?3");
    }
  }

  Stmt get_meta, set_meta;
  Stmt find_token, type_tokens, insert_mapping;
  std::unique_ptr<Stmt> find_value;
  Stmt find_value_any, all_tokens, export_rows, import_row, same_row, wipe_user, data_version;
  Stmt begin_read, begin_write, commit, rollback;
};

namespace vault_internal {

// Binds a member of an imported row; a text stays owned by the row until the statement
// has run.
inline void bind_member(Run& run, int i, const ImportValue& v) {
  std::visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, std::monostate>) {
      run.null(i);
    } else if constexpr (std::is_same_v<T, std::string>) {
      run.text(i, x);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      run.int64(i, x);
    } else {
      run.real(i, x);
    }
  }, v);
}

}  // namespace vault_internal
}  // namespace orv
