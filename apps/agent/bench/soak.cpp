// Soak: the real agent under mixed load for a while, with its resident memory sampled.
//
// Client threads mask texts and typed fields, resolve tokens, read /health and export
// backups; one more thread locks the vault and unlocks it again every few seconds, so
// the guarded routes also meet the locked vault. Values come from a pool that a warm-up
// records first, so the vault keeps its size (each export costs the same) and memory
// should level off; one text in fifty also brings a value never seen before, so new
// mappings keep being written.
//
// A request fails when it gets no answer or an answer other than 200, except 423
// "Kasa kilitli" from a guarded route while the lock thread holds the vault locked.
// Answers are also checked: a token resolves to the value it was made for.
//
// Prints requests served, failures, memory (VmRSS) at start and end and the p99 latency;
// exits 1 on any failure, 2 when memory still grew in the second half of a run of at
// least a minute.
//
// Usage: soak [--seconds N] [--clients N] [--pool N] [--agent PATH]
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>


namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 180;
  int clients = 8;
  int pool = 5000;  // distinct values of each kind (TCKN, e-mail, person)
  // The tests' agent: $ORV_AGENT_BINARY (started by $ORV_AGENT_LAUNCHER when set), else the
  // one built beside this program.
  std::string agent = orv::testing::agent_binary();
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "soak: %s needs a value\n", a.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::stoi(next());
    } else if (a == "--clients") {
      o.clients = std::stoi(next());
    } else if (a == "--pool") {
      o.pool = std::stoi(next());
    } else if (a == "--agent") {
      o.agent = next();
    } else {
      std::fprintf(stderr, "usage: soak [--seconds N] [--clients N] [--pool N] [--agent PATH]\n");
      std::exit(64);
    }
  }
  return o;
}

// The agent on a free port with a temporary data directory, started by the tests'
// launcher: regular expressions only, unless the caller names a model.
class Agent {
 public:
  explicit Agent(const std::string& binary) : process_(options(binary)), pair_(process_.pair_token()) {}
  // SIGTERM and wait; the exit status (128 + signal when killed, -1 when it had to be
  // killed after a minute).
  int stop() {
    if (!exit_status_) exit_status_ = process_.stop(std::chrono::minutes(1)).value_or(-1);
    return *exit_status_;
  }
  long rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  std::string stderr_text() const { return process_.stderr_text(); }
  int port() const { return process_.port(); }
  const std::string& pair() const { return pair_; }

 private:
  static orv::testing::AgentProcess::Options options(const std::string& binary) {
    orv::testing::AgentProcess::Options o;
    o.binary = binary;
    o.callers_model_cache = std::getenv("NER_MODEL_PATH") != nullptr;
    return o;
  }

  orv::testing::AgentProcess process_;
  std::string pair_;
  std::optional<int> exit_status_;
};

enum Route { kMaskText, kMaskFields, kUnmask, kHealth, kExport, kLock, kUnlock, kRouteCount };
const char* const kRouteNames[] = {"POST /mask/text", "POST /mask/fields", "POST /unmask/tokens", "GET /health",
                                   "GET /backup/export", "POST /lock", "POST /unlock"};

struct Stats {
  std::vector<std::uint32_t> micros[kRouteCount];
  long long served[kRouteCount] = {};
  long long refused_locked = 0;  // 423 while locked
  long long failures = 0;
  long long wrong_answers = 0;
  std::vector<std::string> first_failures;
  bool lock_window = false;  // of the last timed request

  void fail(const std::string& what) {
    ++failures;
    if (first_failures.size() < 10) first_failures.push_back(what);
  }
  void merge(const Stats& o) {
    for (int r = 0; r < kRouteCount; ++r) {
      micros[r].insert(micros[r].end(), o.micros[r].begin(), o.micros[r].end());
      served[r] += o.served[r];
    }
    refused_locked += o.refused_locked;
    failures += o.failures;
    wrong_answers += o.wrong_answers;
    for (const auto& f : o.first_failures) {
      if (first_failures.size() < 10) first_failures.push_back(f);
    }
  }
};

// Tokens handed out so far, to check what /unmask/tokens answers.
class Known {
 public:
  void add(const std::string& token, const std::string& value) {
    std::unique_lock lock(mu_);
    if (value_of_.emplace(token, value).second) tokens_.push_back(token);
  }
  // Up to n tokens picked at random, with their values.
  std::vector<std::pair<std::string, std::string>> sample(std::mt19937& rng, std::size_t n) const {
    std::shared_lock lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    if (tokens_.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& t = tokens_[rng() % tokens_.size()];
      out.emplace_back(t, value_of_.at(t));
    }
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> value_of_;  // guarded by mu_
  std::vector<std::string> tokens_;                        // guarded by mu_
};

constexpr const char* kPassword = "soak-parola-1";

std::string tckn(int i) { return std::to_string(30000000000LL + i); }
std::string mail(int i) { return "muvekkil" + std::to_string(i) + "@ornek.com.tr"; }
std::string person(int i) { return "Kişi " + std::to_string(i); }

const std::string kFiller =
    " Davacı vekili dilekçesinde belirtilen hususları yineleyerek mahkemeden talepte bulunmuştur;"
    " dosya kapsamındaki belgeler incelenmiş, tanık beyanları tutanağa geçirilmiştir.";

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  Agent agent(opt.agent);
  {
    httplib::Client c("127.0.0.1", agent.port());
    c.set_read_timeout(std::chrono::seconds(60));  // two key derivations, maybe on a busy machine
    auto r = c.Post("/setup", Json{{"password", kPassword}}.dump(), "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "soak: set-up failed: %s\n",
                   r ? (std::to_string(r->status) + " " + r->body).c_str() : httplib::to_string(r.error()).c_str());
      return 1;
    }
  }
  std::printf("soak: %d s, %d clients, value pool %d, agent %s (port %d)\n", opt.seconds, opt.clients, opt.pool,
              opt.agent.c_str(), agent.port());
  std::fflush(stdout);

  Known known;
  {
    // Warm-up: every value of the pool gets its token.
    const auto t0 = Clock::now();
    httplib::Client http("127.0.0.1", agent.port());
    http.set_read_timeout(std::chrono::seconds(120));
    const httplib::Headers pair{{"X-ORV-Pair", agent.pair()}};
    constexpr int kBatch = 300;
    for (int first = 0; first < opt.pool; first += kBatch) {
      Json fields = Json::object();
      for (int i = first; i < std::min(opt.pool, first + kBatch); ++i) {
        fields["t" + std::to_string(i)] = {{"value", tckn(i)}, {"type", "TCKN"}};
        fields["e" + std::to_string(i)] = {{"value", mail(i)}, {"type", "EPOSTA"}};
        fields["k" + std::to_string(i)] = {{"value", person(i)}, {"type", "KISI"}};
      }
      auto r = http.Post("/mask/fields", pair, Json{{"fields", fields}}.dump(), "application/json");
      if (!r || r->status != 200) {
        std::fprintf(stderr, "soak: warm-up failed: %s\n",
                     r ? (std::to_string(r->status) + " " + r->body.substr(0, 200)).c_str()
                       : httplib::to_string(r.error()).c_str());
        return 1;
      }
      const Json f = Json::parse(r->body).at("fields");
      for (int i = first; i < std::min(opt.pool, first + kBatch); ++i) {
        known.add(f.at("t" + std::to_string(i)).get<std::string>(), tckn(i));
        known.add(f.at("e" + std::to_string(i)).get<std::string>(), mail(i));
        known.add(f.at("k" + std::to_string(i)).get<std::string>(), person(i));
      }
    }
    std::printf("warm-up: %d mappings recorded in %.1f s\n", 3 * opt.pool,
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::fflush(stdout);
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(opt.seconds);
  std::atomic<bool> locked{false};  // set before /lock is sent, cleared after /unlock answered
  std::atomic<long long> fresh{0};  // values never seen before
  std::mutex stats_mu;
  Stats total;

  // Memory, once a second.
  std::vector<std::pair<double, long>> rss;  // (seconds, kB)
  std::thread sampler([&] {
    while (Clock::now() < deadline) {
      rss.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), agent.rss_kb());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    rss.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), agent.rss_kb());
  });

  // Runs one request and times it; notes whether the lock window was open at its start
  // or its end.
  auto timed = [&](Stats& s, Route route, auto&& call) {
    const bool locked_before = locked.load();
    const auto t0 = Clock::now();
    auto res = call();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    s.micros[route].push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
    s.lock_window = locked_before || locked.load();
    return res;
  };
  // 200 counts as served; 423 from a guarded route during a lock window is the vault's
  // own refusal; anything else fails.
  auto judge = [&](Stats& s, Route route, const httplib::Result& res, bool guarded) -> bool {
    if (!res) {
      s.fail(std::string(kRouteNames[route]) + ": no answer (" + httplib::to_string(res.error()) + ")");
      return false;
    }
    if (res->status == 200) {
      ++s.served[route];
      return true;
    }
    if (res->status == 423 && guarded && s.lock_window) {
      ++s.refused_locked;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no busy loop while locked
      return false;
    }
    s.fail(std::string(kRouteNames[route]) + ": " + std::to_string(res->status) + " " + res->body.substr(0, 120));
    return false;
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < opt.clients; ++c) {
    clients.emplace_back([&, c] {
      Stats s;
      std::mt19937 rng(1234u + static_cast<unsigned>(c));
      httplib::Client http("127.0.0.1", agent.port());
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);  // headers and body go out in two writes
      http.set_read_timeout(std::chrono::seconds(60));
      const httplib::Headers pair{{"X-ORV-Pair", agent.pair()}};
      while (Clock::now() < deadline) {
        const int pick = static_cast<int>(rng() % 100);
        try {
          if (pick < 45) {
            // A page of text with three values from the pool.
            const int a = static_cast<int>(rng() % opt.pool), b = static_cast<int>(rng() % opt.pool);
            std::string text = "Müvekkil " + tckn(a) + ", e-posta " + mail(b) + ", karşı taraf " +
                               tckn((a + 7) % opt.pool) + "." + kFiller + kFiller;
            if (rng() % 50 == 0) text += " Yeni dosya " + std::to_string(40000000000LL + fresh.fetch_add(1)) + ".";
            auto res = timed(s, kMaskText, [&] {
              return http.Post("/mask/text", pair, Json{{"text", text}}.dump(), "application/json");
            });
            if (judge(s, kMaskText, res, true)) {
              const Json body = Json::parse(res->body);
              if (body.at("masked_text").get<std::string>().find(tckn(a)) != std::string::npos) ++s.wrong_answers;
            }
          } else if (pick < 60) {
            const int a = static_cast<int>(rng() % opt.pool);
            Json fields = {{"ad", {{"value", person(a)}, {"type", "KISI"}}},
                           {"no", {{"value", tckn(a)}, {"type", "TCKN"}}},
                           {"not", {{"value", "Dosya no " + tckn(a) + " hakkında"}}}};
            auto res = timed(s, kMaskFields, [&] {
              return http.Post("/mask/fields", pair, Json{{"fields", fields}}.dump(), "application/json");
            });
            if (judge(s, kMaskFields, res, true)) {
              const Json f = Json::parse(res->body).at("fields");
              known.add(f.at("ad").get<std::string>(), person(a));
              known.add(f.at("no").get<std::string>(), tckn(a));
              if (f.at("not").get<std::string>() != "Dosya no " + f.at("no").get<std::string>() + " hakkında") {
                ++s.wrong_answers;
              }
            }
          } else if (pick < 85) {
            const auto picked = known.sample(rng, 20);
            Json tokens = Json::array();
            for (const auto& [t, v] : picked) tokens.push_back(t);
            auto res = timed(s, kUnmask, [&] {
              return http.Post("/unmask/tokens", pair, Json{{"tokens", tokens}}.dump(), "application/json");
            });
            if (judge(s, kUnmask, res, true)) {
              const Json map = Json::parse(res->body).at("map");
              for (const auto& [t, v] : picked) {
                if (!map.contains(t) || map.at(t) != v) ++s.wrong_answers;
              }
            }
          } else if (pick < 98) {
            auto res = timed(s, kHealth, [&] { return http.Get("/health"); });
            judge(s, kHealth, res, false);
          } else {
            auto res = timed(s, kExport, [&] { return http.Get("/backup/export", pair); });
            if (judge(s, kExport, res, true)) {
              if (!Json::parse(res->body).at("mapping_count").is_number()) ++s.wrong_answers;
            }
          }
        } catch (const std::exception& e) {
          s.fail(std::string("unreadable answer: ") + e.what());
        }
      }
      std::lock_guard lock(stats_mu);
      total.merge(s);
    });
  }
  // Lock for a moment every three seconds, then unlock with the password.
  std::thread locker([&] {
    Stats s;
    httplib::Client http("127.0.0.1", agent.port());
    http.set_read_timeout(std::chrono::seconds(60));
    http.set_tcp_nodelay(true);
    const httplib::Headers pair{{"X-ORV-Pair", agent.pair()}};
    while (Clock::now() + std::chrono::seconds(3) < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      locked.store(true);
      auto res = timed(s, kLock, [&] { return http.Post("/lock", pair, "", "application/json"); });
      judge(s, kLock, res, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      res = timed(s, kUnlock, [&] {
        return http.Post("/unlock", Json{{"password", kPassword}}.dump(), "application/json");
      });
      judge(s, kUnlock, res, false);
      // Requests whose guard ran before the unlock may still answer 423 after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      locked.store(false);
    }
    std::lock_guard lock(stats_mu);
    total.merge(s);
  });
  for (auto& t : clients) t.join();
  locker.join();
  sampler.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int exit_status = agent.stop();

  // Figures.
  std::vector<std::uint32_t> all;
  long long served = 0;
  for (int r = 0; r < kRouteCount; ++r) {
    all.insert(all.end(), total.micros[r].begin(), total.micros[r].end());
    served += total.served[r];
  }
  auto pct = [](std::vector<std::uint32_t> v, double p) -> double {
    if (v.empty()) return 0;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
  };
  std::printf("\nroute                   served     p50 ms   p99 ms   max ms\n");
  for (int r = 0; r < kRouteCount; ++r) {
    const auto& v = total.micros[r];
    std::printf("%-22s %8lld %10.2f %8.2f %8.2f\n", kRouteNames[r], total.served[r], pct(v, 0.5), pct(v, 0.99),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) / 1000.0);
  }
  std::printf("\nrequests served: %lld in %.0f s (%.0f/s); new values: %lld; 423 while locked: %lld; failures: %lld;"
              " wrong answers: %lld\n",
              served, elapsed, static_cast<double>(served) / elapsed, fresh.load(), total.refused_locked,
              total.failures, total.wrong_answers);
  std::printf("latency, all routes: p50 %.2f ms, p99 %.2f ms\n", pct(all, 0.5), pct(all, 0.99));
  for (const auto& f : total.first_failures) std::printf("  failure: %s\n", f.c_str());

  // Memory: start is the first sample under load. Exports make short peaks, so the run
  // counts as levelled off when the mean of the last quarter is within 10% (or 8 MB) of
  // the mean of the second quarter.
  long peak = 0;
  double sum[4] = {}, n[4] = {};
  for (const auto& [t, kb] : rss) {
    const int q = std::min(3, static_cast<int>(4 * t / elapsed));
    sum[q] += static_cast<double>(kb);
    n[q] += 1;
    peak = std::max(peak, kb);
  }
  const double q2 = n[1] > 0 ? sum[1] / n[1] : 0, q4 = n[3] > 0 ? sum[3] / n[3] : 0;
  const long start_kb = rss.size() > 1 ? rss[1].second : (rss.empty() ? 0 : rss.front().second);
  const long end_kb = rss.empty() ? 0 : rss.back().second;
  const bool level = q4 - q2 <= std::max(8.0 * 1024, q2 / 10);
  std::printf("memory (VmRSS): start %.1f MB, end %.1f MB, peak %.1f MB; mean of second quarter %.1f MB, of last"
              " quarter %.1f MB -> %s\n",
              start_kb / 1024.0, end_kb / 1024.0, peak / 1024.0, q2 / 1024.0, q4 / 1024.0,
              level ? "levelled off" : "still growing");
  std::printf("memory samples (s: MB):");
  const std::size_t step = std::max<std::size_t>(1, rss.size() / 12);
  for (std::size_t i = 0; i < rss.size(); i += step) std::printf(" %.0f:%.1f", rss[i].first, rss[i].second / 1024.0);
  std::printf("\nagent exit status after SIGTERM: %d\n", exit_status);
  if (exit_status != 0) std::printf("agent stderr:\n%s\n", agent.stderr_text().c_str());

  if (total.failures > 0 || total.wrong_answers > 0 || exit_status != 0) return 1;
  if (!level && opt.seconds >= 60) return 2;
  return 0;
}
