// Throughput of detection and masking on the Turkish legal corpus, single-threaded.
//
//   BM_Detect            detect() over the whole corpus
//   BM_MaskKnown         mask_text() when every value already has its token
//   BM_DetectHukuk,      the same two with every detector of the table (ORV_DETECT=hukuk);
//   BM_MaskKnownHukuk    the closing lines give their times beside the default's
//   BM_RestoreAnswer     restore_text() of the masked corpus (every token known); ...Bent:
//                        half its tokens bent and a tenth unknown
//   BM_Replace           the replacement pass alone (matcher build and scan), the values and
//                        tokens of the corpus given: mask_text's own work beside detect
//   BM_ReplaceBuild      the matcher build alone, for the same values
//   BM_MaskNew           mask_text() when every value is new (a fresh user each time), on
//                        the first ORV_BENCH_NEW_BYTES bytes of the corpus (default 128 KiB)
//   BM_SqliteCommitFloor one insert and one commit per row, WAL and synchronous=FULL: the
//                        floor that a durable commit per new token sets
//
//   BM_MaskKnownTerms    BM_MaskKnown with the user's 10,000 mask terms (100 of them in the
//                        corpus), alone (kamu:0) and with the public bodies kept too
//                        (ORV_KEEP=kamu, kamu:1); the terms compiled beforehand, as the agent
//                        keeps them between requests
//   BM_TermScan          the terms' scan alone (/0: the 10,000 terms, /1: the public bodies)
//   BM_TermSetBuild      compiling the 10,000 terms and the public bodies (once per change)
//
// The corpus path comes from ORV_BENCH_CORPUS (environment), else the path compiled in.
// Detection is measured without a recognizer unless ORV_BENCH_NER=1, so that a model that
// happens to be installed does not change what the figures mean.
#include "text/json_text.h"
#include "masking/masking.h"
#include "masking/masking_internal.h"
#include "masking/public_bodies.h"
#include "masking/terms.h"
#include "masking/restore.h"
#include "ner/recognizer_service.h"
#include "vault/vault.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string& corpus() {
  static const std::string text = [] {
    const char* env = std::getenv("ORV_BENCH_CORPUS");
#ifdef ORV_BENCH_CORPUS
    const std::string path = env ? env : ORV_BENCH_CORPUS;
#else
    const std::string path = env ? env : "";
#endif
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

std::string new_value_slice() {
  std::size_t bytes = 128 * 1024;
  if (const char* env = std::getenv("ORV_BENCH_NEW_BYTES")) bytes = std::strtoull(env, nullptr, 10);
  std::string s = corpus().substr(0, bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

bool need_corpus(benchmark::State& state) {
  if (!corpus().empty()) return true;
  state.SkipWithError("corpus not found: set ORV_BENCH_CORPUS to corpus_tr.txt");
  return false;
}

using orv::testing::TempDir;

std::optional<std::string> orv_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The recognizer of ORV_BENCH_NER=1 (the agent's settings from the environment), else none.
orv::NerProvider* recognizer() {
  static orv::RecognizerService* service =
      std::getenv("ORV_BENCH_NER") ? new orv::RecognizerService(orv::recognizer_settings(orv_env)) : nullptr;
  return service;
}

// Rates of the last runs, for the closing comparison.
double g_new_values_per_s = 0;
// Milliseconds per known-value masking of the corpus: default set, every detector.
double g_known_ms[2] = {0, 0};
// The same with the user's 10,000 mask terms: alone, and with ORV_KEEP=kamu.
double g_terms_ms[2] = {0, 0};
double g_floor_rows_per_s = 0;

void BM_Detect(benchmark::State& state) {
  if (!need_corpus(state)) return;
  std::size_t values = 0;
  for (auto _ : state) {
    const orv::DetectionResult r = orv::detect(corpus(), recognizer());
    values = 0;
    for (const auto& e : r.entries()) values += e.values.size();
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["distinct_values"] = static_cast<double>(values);
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

void mask_known(benchmark::State& state, const orv::DetectorSet& detectors, double& ms) {
  if (!need_corpus(state)) return;
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  const std::int64_t count =
      orv::mask_text(corpus(), vault, "u", "clients", recognizer(), nullptr, detectors).count;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    orv::MaskResult r = orv::mask_text(corpus(), vault, "u", "clients", recognizer(), nullptr, detectors);
    benchmark::DoNotOptimize(r.masked_text.data());
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  ms = took.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["values"] = static_cast<double>(count);
}

void BM_MaskKnown(benchmark::State& state) { mask_known(state, orv::DetectorSet(), g_known_ms[0]); }
BENCHMARK(BM_MaskKnown)->Unit(benchmark::kMillisecond);

// 10,000 mask terms: names and company names made of Turkish syllables (one to three
// words), and 100 capitalised word pairs taken from the corpus, so that some are found.
std::vector<orv::MaskTerm> ten_thousand_terms() {
  static const char* const syllables[] = {"ka", "ya", "öz", "de", "mir", "tan", "ser", "gül", "ay", "han", "can",
                                          "şen", "er", "tu", "ğan", "bal", "çe", "lik", "soy", "ün", "ır", "ko",
                                          "pa", "sa", "ru", "na", "ze", "yı", "di", "li"};
  std::mt19937 rng(7);
  const auto word = [&] {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
    w[0] = static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
    return w;
  };
  std::vector<orv::MaskTerm> terms;
  const std::string& text = corpus();
  for (std::size_t pos = 0; terms.size() < 100 && pos < text.size(); pos += text.size() / 400) {
    std::size_t b = pos;
    while (b < text.size() && !(text[b] >= 'A' && text[b] <= 'Z' && (b == 0 || text[b - 1] == ' '))) ++b;
    const std::size_t e1 = text.find(' ', b);
    const std::size_t e2 = e1 == std::string::npos ? e1 : text.find_first_of(" ,.;:\n", e1 + 1);
    if (e2 == std::string::npos) break;
    terms.push_back({text.substr(b, e2 - b), "OZEL"});
  }
  while (terms.size() < 10000) {
    std::string t = word();
    const int words = 1 + static_cast<int>(rng() % 3);
    for (int i = 1; i < words; ++i) t += " " + word();
    terms.push_back({t, "OZEL"});
  }
  return terms;
}

const orv::TermSet& term_set(bool with_public_bodies) {
  static const orv::TermSet alone(ten_thousand_terms(), {}, nullptr);
  static const orv::TermSet with(ten_thousand_terms(), {}, &orv::public_bodies());
  return with_public_bodies ? with : alone;
}

void BM_MaskKnownTerms(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const bool kamu = state.range(0) != 0;
  const orv::TermSet& terms = term_set(kamu);
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  const orv::DetectorSet detectors;
  const std::int64_t count =
      orv::mask_text(corpus(), vault, "u", "clients", recognizer(), nullptr, detectors, &terms).count;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    orv::MaskResult r = orv::mask_text(corpus(), vault, "u", "clients", recognizer(), nullptr, detectors, &terms);
    benchmark::DoNotOptimize(r.masked_text.data());
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  g_terms_ms[kamu ? 1 : 0] = took.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["values"] = static_cast<double>(count);
  state.counters["states"] = static_cast<double>(terms.state_count());
}
BENCHMARK(BM_MaskKnownTerms)->ArgName("kamu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TermScan(benchmark::State& state) {
  if (!need_corpus(state)) return;
  static const orv::TermSet kamu_only({}, {}, &orv::public_bodies());
  const orv::TermSet& terms = state.range(0) == 0 ? term_set(false) : kamu_only;
  std::size_t hits = 0;
  for (auto _ : state) {
    const orv::TermSet::Scan s = terms.scan(corpus());
    hits = s.mask.size() + s.keep.size();
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_TermScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TermSetBuild(benchmark::State& state) {
  const std::vector<orv::MaskTerm> terms = ten_thousand_terms();
  for (auto _ : state) {
    orv::TermSet set(terms, {}, &orv::public_bodies());
    benchmark::DoNotOptimize(&set);
  }
}
BENCHMARK(BM_TermSetBuild)->Unit(benchmark::kMillisecond);

void BM_DetectHukuk(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const orv::DetectorSet all = orv::parse_detector_setting("hukuk");
  std::size_t values = 0;
  for (auto _ : state) {
    const orv::DetectionResult r = orv::detect(corpus(), recognizer(), all);
    values = 0;
    for (const auto& e : r.entries()) values += e.values.size();
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["distinct_values"] = static_cast<double>(values);
}
BENCHMARK(BM_DetectHukuk)->Unit(benchmark::kMillisecond);

void BM_MaskKnownHukuk(benchmark::State& state) {
  mask_known(state, orv::parse_detector_setting("hukuk"), g_known_ms[1]);
}
BENCHMARK(BM_MaskKnownHukuk)->Unit(benchmark::kMillisecond);
// The corpus masked, as an answer that holds its tokens; with `bend`, every second token
// is written as a model bends it ([tckn 12], TCKN_12 ...) and every tenth is one the vault
// does not know, so that the restore also reads the user's tokens back folded.
std::string masked_answer(orv::LocalVault& vault, bool bend) {
  std::string masked = orv::mask_text(corpus(), vault, "u", "clients", recognizer()).masked_text;
  if (!bend) return masked;
  std::string out;
  out.reserve(masked.size() + masked.size() / 16);
  std::size_t pos = 0;
  std::size_t n = 0;
  while (true) {
    const std::size_t open = masked.find('[', pos);
    if (open == std::string::npos) break;
    const std::size_t close = masked.find(']', open);
    const std::size_t under = masked.rfind('_', close);
    if (close == std::string::npos || under == std::string::npos || under < open) {
      out.append(masked, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(masked, pos, open - pos);
    const std::string type = masked.substr(open + 1, under - open - 1);
    const std::string number = masked.substr(under + 1, close - under - 1);
    switch (n++ % 10) {
      case 1: case 5: out += "[" + type + " " + number + "]"; break;
      case 3: out += type + "_" + number; break;
      case 7: {
        std::string lower = type;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += "[" + lower + "_" + number + "]";
        break;
      }
      case 9: out += "[" + type + "_9" + number + "]"; break;
      default: out.append(masked, open, close + 1 - open); break;
    }
    pos = close + 1;
  }
  out.append(masked, pos);
  return out;
}

void restore_bench(benchmark::State& state, bool bend) {
  if (!need_corpus(state)) return;
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  const std::string answer = masked_answer(vault, bend);
  orv::RestoreResult last;
  for (auto _ : state) {
    last = orv::restore_text(answer, vault, "u", std::nullopt);
    benchmark::DoNotOptimize(last.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["restored"] = static_cast<double>(last.restored);
  state.counters["bent"] = static_cast<double>(last.bent);
  state.counters["unknown"] = static_cast<double>(last.unknown.size());
  state.counters["tokens"] = static_cast<double>(vault.all_tokens("u").size());
}

// /unmask/text's engine on the masked corpus (about 1 MiB), beside BM_MaskKnown.
void BM_RestoreAnswer(benchmark::State& state) { restore_bench(state, false); }
BENCHMARK(BM_RestoreAnswer)->Unit(benchmark::kMillisecond);
void BM_RestoreBentAnswer(benchmark::State& state) { restore_bench(state, true); }
BENCHMARK(BM_RestoreBentAnswer)->Unit(benchmark::kMillisecond);

void BM_Replace(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const orv::DetectionResult found = orv::detect(corpus(), recognizer());
  std::vector<std::string_view> values;
  std::vector<std::string> tokens;
  for (const auto& e : found.entries()) {
    for (const std::string& v : e.values) {
      values.push_back(v);
      tokens.push_back("[" + e.type + "_" + std::to_string(tokens.size() + 1) + "]");
    }
  }
  for (auto _ : state) {
    std::string out = orv::masking_internal::replace_values(corpus(), values, tokens);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
  state.counters["values"] = static_cast<double>(values.size());
}
BENCHMARK(BM_Replace)->Unit(benchmark::kMillisecond);

// The matcher build alone: the corpus's values over a text too short to hold any.
void BM_ReplaceBuild(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const orv::DetectionResult found = orv::detect(corpus(), recognizer());
  std::vector<std::string_view> values;
  std::vector<std::string> tokens;
  for (const auto& e : found.entries()) {
    for (const std::string& v : e.values) {
      values.push_back(v);
      tokens.push_back("[" + e.type + "_" + std::to_string(tokens.size() + 1) + "]");
    }
  }
  for (auto _ : state) {
    std::string out = orv::masking_internal::replace_values("x", values, tokens);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["values"] = static_cast<double>(values.size());
}
BENCHMARK(BM_ReplaceBuild)->Unit(benchmark::kMicrosecond);

// Reading a /mask/text body of the whole corpus: the JSON reader of the masking routes.
void BM_ParseMaskBody(benchmark::State& state) {
  if (!need_corpus(state)) return;
  std::string body = "{\"text\":";
  orv::append_json_string(body, corpus());
  body += ",\"scope\":\"clients\"}";
  for (auto _ : state) {
    orv::Json parsed = orv::parse_json(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseMaskBody)->Unit(benchmark::kMillisecond);

// Writing the answer's text as a JSON string.
void BM_WriteMaskAnswer(benchmark::State& state) {
  if (!need_corpus(state)) return;
  for (auto _ : state) {
    std::string out;
    orv::append_json_string(out, corpus());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_WriteMaskAnswer)->Unit(benchmark::kMillisecond);

void BM_MaskNew(benchmark::State& state) {
  if (!need_corpus(state)) return;
  const std::string text = new_value_slice();
  TempDir dir;
  orv::LocalVault vault(dir.path() / "yerel-kasa.db");
  int user = 0;
  std::int64_t values = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const orv::MaskResult r = orv::mask_text(text, vault, "user-" + std::to_string(user++), "clients", recognizer());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    values += r.count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  if (seconds > 0) g_new_values_per_s = static_cast<double>(values) / seconds;
}
BENCHMARK(BM_MaskNew)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

void BM_SqliteCommitFloor(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  check(sqlite3_open((dir.path() / "floor.db").c_str(), &db), db);
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL,"
                     " scope TEXT NOT NULL, entity_type TEXT NOT NULL, token TEXT NOT NULL,"
                     " real_value TEXT NOT NULL, created_at TEXT NOT NULL,"
                     " UNIQUE (user_id, scope, entity_type, real_value), UNIQUE (user_id, scope, token));"
                     // The same uniqueness rules and indexes as the vault's table: the floor
                     // is a durable insert of one mapping row, not of any row.
                     "CREATE INDEX t_lookup ON t (user_id, scope, token);"
                     "CREATE INDEX t_token ON t (user_id, token)",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t (user_id, scope, entity_type, token, real_value,"
                           " created_at) VALUES ('u', 'clients', 'TCKN', ?1, ?2, '2024-01-01T00:00:00+00:00')",
                           -1, &ins, nullptr),
        db);
  std::int64_t n = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::string token = "[TCKN_" + std::to_string(++n) + "]";
    const auto t0 = std::chrono::steady_clock::now();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_bind_text(ins, 1, token.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, token.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db);
    sqlite3_reset(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  if (seconds > 0) g_floor_rows_per_s = static_cast<double>(n) / seconds;
}
BENCHMARK(BM_SqliteCommitFloor)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_known_ms[0] > 0) std::printf("1 MiB corpus, every value known, default detectors: %.2f ms\n", g_known_ms[0]);
  if (g_known_ms[1] > 0) {
    std::printf("1 MiB corpus, every value known, ORV_DETECT=hukuk: %.2f ms", g_known_ms[1]);
    if (g_known_ms[0] > 0) std::printf(" (%.2f times the default)", g_known_ms[1] / g_known_ms[0]);
    std::printf("\n");
  }
  const char* const terms_label[2] = {"10,000 mask terms", "10,000 mask terms and ORV_KEEP=kamu"};
  for (int k = 0; k < 2; ++k) {
    if (g_terms_ms[k] <= 0) continue;
    std::printf("1 MiB corpus, every value known, %s: %.2f ms", terms_label[k], g_terms_ms[k]);
    if (g_known_ms[0] > 0) std::printf(" (%.2f times without terms)", g_terms_ms[k] / g_known_ms[0]);
    std::printf("\n");
  }
  if (g_new_values_per_s > 0 && g_floor_rows_per_s > 0) {
    std::printf("new values: %.0f values/s; commit floor: %.0f rows/s; ratio %.0f%%\n",
                g_new_values_per_s, g_floor_rows_per_s, 100.0 * g_new_values_per_s / g_floor_rows_per_s);
  }
  return 0;
}
