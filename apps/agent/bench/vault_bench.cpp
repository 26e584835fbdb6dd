// New tokens per second against the floor that durability sets.
//
//   BM_PlainInsertCommit      one INSERT and one COMMIT per row on a bare connection with the
//                             vault's schema, WAL and synchronous=FULL: the fsync-bound floor.
//   BM_NewToken               get_or_create_token of a value the vault has not seen.
//   BM_KnownToken             get_or_create_token of a value that already has its token.
//
// Files go to $ORV_BENCH_DIR, else the system temp directory; the figures are only
// meaningful on the disk the vault will live on (tmpfs makes the commit nearly free).
// items_per_second is the figure to read.
#include "vault/vault.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory under ORV_BENCH_DIR when set (to measure another disk), else
// under the system's temporary folder.
class TempDir : public orv::testing::TempDir {
 public:
  TempDir() : orv::testing::TempDir("orv-vault-bench", bench_base()) {}

 private:
  static fs::path bench_base() {
    const char* env = std::getenv("ORV_BENCH_DIR");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path();
  }
};

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void BM_PlainInsertCommit(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  check(db, sqlite3_open((dir.path() / "plain.db").c_str(), &db), "open");
  check(db,
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL,"
                     " scope TEXT NOT NULL, entity_type TEXT NOT NULL, token TEXT NOT NULL,"
                     " real_value TEXT NOT NULL, created_at TEXT NOT NULL,"
                     " UNIQUE (user_id, scope, entity_type, real_value), UNIQUE (user_id, scope, token));"
                     "CREATE INDEX idx_map_lookup ON mappings (user_id, scope, token);"
                     "CREATE INDEX idx_map_token ON mappings (user_id, token);",
                     nullptr, nullptr, nullptr),
        "schema");
  sqlite3_stmt *insert = nullptr, *begin = nullptr, *commit = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO mappings (user_id, scope, entity_type, token, real_value, created_at)"
                           " VALUES ('bench', 'clients', 'KISI', ?1, ?2, '2024-01-01T00:00:00+00:00')",
                           -1, &insert, nullptr),
        "prepare");
  check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), "prepare");
  check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), "prepare");
  long n = 0;
  for (auto _ : state) {
    ++n;
    const std::string token = "[KISI_" + std::to_string(n) + "]";
    const std::string value = "Kişi Adı " + std::to_string(n);
    check(db, sqlite3_step(begin), "begin");
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, token.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_STATIC);
    check(db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
    check(db, sqlite3_step(commit), "commit");
    sqlite3_reset(commit);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}

void BM_NewToken(benchmark::State& state) {
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  long n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vault.get_or_create_token("bench", "clients", "KISI", "Kişi Adı " + std::to_string(++n)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KnownToken(benchmark::State& state) {
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  constexpr int kValues = 1000;
  for (int i = 0; i < kValues; ++i) vault.get_or_create_token("bench", "clients", "KISI", "Kişi Adı " + std::to_string(i));
  long n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vault.get_or_create_token("bench", "clients", "KISI", "Kişi Adı " + std::to_string(++n % kValues)));
  }
  state.SetItemsProcessed(state.iterations());
}

// One checkpoint after a burst of new values, the way the agent runs it when idle: the
// time the vault's lock is held for it (the log's pages copied into the file, both
// synced). The argument is the number of values written before each checkpoint.
void BM_CheckpointAfterNewValues(benchmark::State& state) {
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  std::vector<std::string> values;
  std::vector<orv::LocalVault::TokenRequest> asks;
  long n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    values.clear();
    asks.clear();
    for (long i = 0; i < state.range(0); ++i) values.push_back("kisi" + std::to_string(++n) + "@ornek.com.tr");
    for (const std::string& v : values) asks.push_back({"clients", "EPOSTA", v});
    vault.get_or_create_tokens("bench", asks);
    state.ResumeTiming();
    if (!vault.checkpoint()) state.SkipWithError("checkpoint incomplete");
  }
}

}  // namespace

BENCHMARK(BM_PlainInsertCommit)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_NewToken)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_KnownToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckpointAfterNewValues)->Arg(1)->Arg(50)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
