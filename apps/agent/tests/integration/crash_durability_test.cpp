// Crash durability: several clients mask new values while the agent is killed with SIGKILL
// at a random moment. After a restart on the same data directory every token that the
// agent answered must still resolve to its value, no value may have two tokens, and the
// database must pass SQLite's integrity check. Each kill point continues the same vault,
// so later rounds also check everything answered before earlier kills.
//
// A stop signal, by contrast, must end the agent cleanly (exit status 0).
//
// ORV_CRASH_KILL_POINTS sets the number of kills (default 5) and ORV_CRASH_SEED the
// random seed (default: time-based, printed) for longer manual runs.
#include "api_client.h"
#include "support/raw_db.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

namespace orv::testing {
namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

// One value the agent answered a token for.
struct Answered {
  std::string type;
  std::string value;
  std::string token;
};

// Tokens answered so far, with the two identity rules checked as they arrive.
class Ledger {
 public:
  void add(const Answered& a) {
    std::lock_guard lock(mu_);
    const auto [v, new_value] = token_of_.emplace(a.type + "|" + a.value, a);
    if (!new_value && v->second.token != a.token) {
      ADD_FAILURE() << "value " << a.value << " has two tokens: " << v->second.token << ", " << a.token;
      ++conflicts_;
    }
    const auto [t, new_token] = value_of_.emplace(a.token, a.value);
    if (!new_token && t->second != a.value) {
      ADD_FAILURE() << "token " << a.token << " stands for two values: " << t->second << ", " << a.value;
      ++conflicts_;
    }
  }
  std::vector<Answered> all() const {
    std::lock_guard lock(mu_);
    std::vector<Answered> out;
    for (const auto& [k, a] : token_of_) out.push_back(a);
    return out;
  }
  std::vector<std::string> old_tckns() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, a] : token_of_) {
      if (a.type == "TCKN") out.push_back(a.value);
    }
    return out;
  }
  std::size_t conflicts() const {
    std::lock_guard lock(mu_);
    return conflicts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answered> token_of_;     // guarded by mu_; key type|value
  std::map<std::string, std::string> value_of_;  // guarded by mu_; token -> value
  std::size_t conflicts_ = 0;                    // guarded by mu_
};

// SQLite's own integrity check, and the identity rules as the file holds them.
struct DbCheck {
  std::string integrity;
  long long rows = 0;
  long long values_with_two_tokens = 0;
  long long tokens_with_two_values = 0;
};

DbCheck check_database(const std::filesystem::path& file) {
  DbCheck out;
  RawDb db(file, RawDb::Mode::kReadOnly);
  for (const std::string& row : db.rows("PRAGMA integrity_check")) {
    if (!out.integrity.empty()) out.integrity += "; ";
    out.integrity += row;
  }
  auto count = [&](const char* sql) {
    const auto rows = db.rows(sql);
    return rows.empty() ? -1LL : std::stoll(rows.front());
  };
  out.rows = count("SELECT count(*) FROM mappings");
  out.values_with_two_tokens = count(
      "SELECT count(*) FROM (SELECT 1 FROM mappings GROUP BY user_id, scope, entity_type, real_value "
      "HAVING count(DISTINCT token) > 1)");
  out.tokens_with_two_values = count(
      "SELECT count(*) FROM (SELECT 1 FROM mappings GROUP BY user_id, scope, token "
      "HAVING count(DISTINCT real_value) > 1)");
  return out;
}

struct VerifyResult {
  std::size_t checked = 0;
  std::size_t lost = 0;       // token no longer resolves to its value
  std::size_t retokened = 0;  // value now answered with another token
};

// Every answered token must resolve to its value, and asking for the value again must
// give back the same token (not a second one).
VerifyResult verify(const AgentProcess& agent, const std::vector<Answered>& answered) {
  Api api(agent);
  VerifyResult r;
  constexpr std::size_t kChunk = 500;
  for (std::size_t i = 0; i < answered.size(); i += kChunk) {
    const std::size_t end = std::min(answered.size(), i + kChunk);
    OJson tokens = OJson::array();
    OJson fields = OJson::object();
    for (std::size_t j = i; j < end; ++j) {
      tokens.push_back(answered[j].token);
      fields["f" + std::to_string(j)] = {{"value", answered[j].value}, {"type", answered[j].type}};
    }
    const Answer un = api.post("/unmask/tokens", {{"tokens", tokens}});
    EXPECT_EQ(un.status, 200) << un.body.dump();
    const Answer re = api.post("/mask/fields", {{"fields", fields}});
    EXPECT_EQ(re.status, 200) << re.body.dump();
    for (std::size_t j = i; j < end; ++j) {
      const Answered& a = answered[j];
      ++r.checked;
      const OJson map = un.body.value("map", OJson::object());
      if (!map.is_object() || !map.contains(a.token) || map.at(a.token) != a.value) {
        ++r.lost;
        ADD_FAILURE() << "lost: " << a.token << " for " << a.value;
      }
      const OJson got = re.body.value("fields", OJson::object()).value("f" + std::to_string(j), OJson());
      if (got != a.token) {
        ++r.retokened;
        ADD_FAILURE() << "value " << a.value << " now has " << got.dump() << ", was " << a.token;
      }
    }
  }
  return r;
}

AgentProcess::Options agent_options(const std::filesystem::path& data) {
  AgentProcess::Options o;
  o.env["ORV_AGENT_DATA"] = data.string();
  o.env["NER_MODEL_PATH"] = (data / "no-model").string();  // regular expressions only
  return o;
}

constexpr const char* kPassword = "cokme-testi-1";

TEST(CrashDurability, EveryAnsweredTokenSurvivesSigkill) {
  const int kill_points = std::max(1, env_int("ORV_CRASH_KILL_POINTS", 5));
  const unsigned seed = static_cast<unsigned>(
      env_int("ORV_CRASH_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  std::mt19937 rng(seed);
  constexpr int kClients = 6;
  std::printf("crash durability: %d kill points, %d clients, seed %u\n", kill_points, kClients, seed);

  TempDir home;
  const std::filesystem::path data = home.path() / "data";
  const std::filesystem::path db_file = data / "yerel-kasa.db";
  Ledger ledger;
  std::size_t total_requests = 0;
  std::size_t total_in_flight = 0;
  // The answer of "Dosya <new TCKN> / <new e-mail>[ / <old TCKN>]".
  const std::regex answer_form(R"(^Dosya (\[TCKN_\d+\]) / (\[EPOSTA_\d+\])(?: / (\[TCKN_\d+\]))?$)");

  for (int round = 0; round < kill_points; ++round) {
    AgentProcess agent(agent_options(data));
    {
      Api api(agent);
      if (round == 0) {
        api.setup(kPassword);
      } else {
        ASSERT_EQ(api.post("/unlock", {{"password", kPassword}}, false).status, 200);
        const VerifyResult v = verify(agent, ledger.all());
        ASSERT_EQ(v.lost, 0u) << "after kill point " << round;
        ASSERT_EQ(v.retokened, 0u) << "after kill point " << round;
      }
    }

    // Old values asked for again under load must keep their tokens across the kills.
    const std::vector<std::string> old = ledger.old_tckns();
    const std::string pair_token = agent.pair_token();
    std::atomic<long long> seq{0};
    std::atomic<int> answered{0};
    std::atomic<int> in_flight_at_kill{0};
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<httplib::Client>> connections;
    for (int c = 0; c < kClients; ++c) connections.push_back(std::make_unique<httplib::Client>(agent.client()));
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        struct Finish {
          std::atomic<int>& n;
          ~Finish() { n.fetch_add(1); }
        } finish{finished};
        httplib::Client& http = *connections[static_cast<std::size_t>(c)];
        const httplib::Headers h{{"X-ORV-Pair", pair_token}};
        std::mt19937 mine(seed + 7919u * static_cast<unsigned>(round * kClients + c));
        while (true) {
          // Two requests in a row share each new value, so clients race for the same
          // values as well as for numbers.
          const long long n = seq.fetch_add(1) / 2;
          const std::string tckn = std::to_string(20000000000LL + round * 100000000LL + n);
          const std::string mail = "k" + std::to_string(round) + "n" + std::to_string(n) + "@ornek.com.tr";
          std::string text = "Dosya " + tckn + " / " + mail;
          std::string old_value;
          if (!old.empty() && mine() % 2 == 0) {
            old_value = old[mine() % old.size()];
            text += " / " + old_value;
          }
          const auto res = http.Post("/mask/text", h, OJson({{"text", text}}).dump(), "application/json");
          if (!res) {  // the agent is gone
            in_flight_at_kill.fetch_add(1);
            return;
          }
          ASSERT_EQ(res->status, 200) << res->body;
          const std::string masked = OJson::parse(res->body).at("masked_text").get<std::string>();
          std::smatch m;
          ASSERT_TRUE(std::regex_match(masked, m, answer_form)) << masked;
          ledger.add({"TCKN", tckn, m[1]});
          ledger.add({"EPOSTA", mail, m[2]});
          if (!old_value.empty()) {
            ASSERT_TRUE(m[3].matched) << masked;
            ledger.add({"TCKN", old_value, m[3]});
          }
          answered.fetch_add(1);
        }
      });
    }
    // Kill at a random moment once the load is running.
    while (answered.load() < kClients && finished.load() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int delay_ms = std::uniform_int_distribution<int>(20, 1500)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const int answered_at_kill = answered.load();
    agent.kill_hard();
    // An answer sent before the kill is read at once; a request never answered waits for
    // its connection to close, which under Wine comes when Wine's server gets to it (under
    // load, as late as the 60 s read time-out). After a few seconds this side closes them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (finished.load() < kClients) {
      if (std::chrono::steady_clock::now() >= give_up) {
        for (auto& c : connections) c->stop();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : clients) t.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    total_requests += static_cast<std::size_t>(answered.load());
    total_in_flight += static_cast<std::size_t>(in_flight_at_kill.load());

    const DbCheck db = check_database(db_file);
    std::printf("kill point %d: SIGKILL %d ms into the load, %d requests answered (%d at the signal), "
                "%d in flight, %lld rows on disk, integrity_check: %s\n",
                round + 1, delay_ms, answered.load(), answered_at_kill, in_flight_at_kill.load(), db.rows,
                db.integrity.c_str());
    EXPECT_EQ(db.integrity, "ok") << "after kill point " << round + 1;
    EXPECT_EQ(db.values_with_two_tokens, 0);
    EXPECT_EQ(db.tokens_with_two_values, 0);
  }

  // Last restart: everything answered before any of the kills.
  AgentProcess agent(agent_options(data));
  Api api(agent);
  ASSERT_EQ(api.post("/unlock", {{"password", kPassword}}, false).status, 200);
  const std::vector<Answered> all = ledger.all();
  const VerifyResult v = verify(agent, all);
  const DbCheck db = check_database(db_file);
  std::printf("crash durability: %d kill points, %zu requests answered, %zu in flight at the kills, "
              "tokens checked %zu, tokens lost %zu, values with a second token %zu, "
              "conflicting answers %zu, integrity_check: %s\n",
              kill_points, total_requests, total_in_flight, v.checked, v.lost, v.retokened, ledger.conflicts(),
              db.integrity.c_str());
  EXPECT_GT(v.checked, 0u);
  EXPECT_EQ(v.lost, 0u);
  EXPECT_EQ(v.retokened, 0u);
  EXPECT_EQ(ledger.conflicts(), 0u);
  EXPECT_EQ(db.integrity, "ok");
  EXPECT_EQ(db.values_with_two_tokens, 0);
  EXPECT_EQ(db.tokens_with_two_values, 0);
}

// SIGTERM and SIGINT stop the server and end the process normally, whichever of its
// threads (its own or a library's) takes the signal, and nothing is lost. Under Wine
// SIGINT arrives as Ctrl+C; SIGTERM is Wine's hard kill (Windows has no such request), so
// only SIGINT is sent there.
TEST(StopSignal, EndsTheAgentCleanlyAndKeepsEverything) {
  TempDir home;
  const std::filesystem::path data = home.path() / "data";
  std::string token;
  std::vector<int> signals = {SIGTERM, SIGINT};
  if (agent_under_launcher()) signals = {SIGINT};
  for (int sig : signals) {
    AgentProcess agent(agent_options(data));
    Api api(agent);
    if (token.empty()) {
      api.setup(kPassword);
      token = api.post("/mask/text", {{"text", "12345678901"}}).body.value("masked_text", "");
      ASSERT_EQ(token, "[TCKN_1]");
    } else {
      ASSERT_EQ(api.post("/unlock", {{"password", kPassword}}, false).status, 200);
      EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {token}}}).body.value("map", OJson()),
                OJson({{token, "12345678901"}}));
    }
    ASSERT_EQ(::kill(agent.pid(), sig), 0);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(10)), std::optional<int>(0))
        << "signal " << sig << ": " << agent.stderr_text();
  }
}

}  // namespace
}  // namespace orv::testing
