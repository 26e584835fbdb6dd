// The masking path end to end: the real agent over HTTP on loopback, the Turkish legal
// corpus as one /mask/text body. Prints, in one run:
//
//   start-up         process start to the first GET /health answer (median of --starts)
//   1 MiB known      /mask/text of the whole corpus when every value already has its token
//   1 MiB new        the same text for a user with no mappings yet (every value new)
//   2 KB req/s       wrk, keep-alive, 8 connections, a 2 KB text with five known values
//
// Times are from the client's side: sending the body, the agent's work and reading the
// answer. No recognizer is loaded (an empty model cache), so the figures are those of the
// regular-expression path and the vault.
//
// Usage: mask_http_bench [--agent PATH] [--corpus PATH] [--runs N] [--new-runs N]
//                        [--starts N] [--wrk-seconds S]
#include "agent_process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string agent = ORV_AGENT_BINARY;
  std::string corpus = ORV_BENCH_CORPUS;
  int runs = 20;
  int new_runs = 7;
  int starts = 15;
  int wrk_seconds = 5;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The real agent, started by the tests' launcher; it asks for /health often, since the
// start is timed.
class Agent {
 public:
  // `data`: a data directory to use (kept afterwards); by default a fresh one.
  explicit Agent(const std::string& binary, const fs::path& data = {})
      : process_(options(binary, data)), token_(process_.pair_token()) {}

  // Milliseconds from the process's start to its first answer to GET /health.
  double wait_ready() const { return process_.ready_ms(); }
  int port() const { return process_.port(); }
  const std::string& token() const { return token_; }
  const fs::path& dir() const { return process_.scratch(); }

 private:
  static orv::testing::AgentProcess::Options options(const std::string& binary, const fs::path& data) {
    orv::testing::AgentProcess::Options o;
    o.binary = binary;
    o.poll_interval = std::chrono::microseconds(200);
    o.env["NER_MODEL_PATH"] = std::nullopt;
    if (!data.empty()) o.env["ORV_AGENT_DATA"] = data.string();
    return o;
  }

  orv::testing::AgentProcess process_;
  std::string token_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One /mask/text request; its time in milliseconds. Fails on any answer but 200.
double post_mask(httplib::Client& c, const Agent& agent, const std::string& body, std::size_t* count = nullptr) {
  httplib::Headers h{{"X-ORV-Pair", agent.token()}};
  const auto t0 = Clock::now();
  auto r = c.Post("/mask/text", h, body, "application/json");
  const double ms = ms_since(t0);
  if (!r || r->status != 200) {
    throw std::runtime_error("/mask/text failed: " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
  }
  if (count != nullptr) *count = nlohmann::json::parse(r->body).at("masked_count").get<std::size_t>();
  return ms;
}

std::string mask_body(const std::string& text, const std::string& user) {
  nlohmann::json body = nlohmann::json::object();
  body["text"] = text;
  body["user_id"] = user;
  return body.dump();
}

// wrk's requests per second for POST /mask/text with `body`, or 0 when wrk failed.
double wrk_rate(const Agent& agent, const std::string& body, int seconds) {
  const fs::path file = agent.dir() / "small.json";
  std::ofstream(file, std::ios::binary) << body;
  const std::string cmd = "BODY_FILE='" + file.string() + "' ORV_PAIR='" + agent.token() +
                          "' wrk -t2 -c8 -d" + std::to_string(seconds) + "s -s '" ORV_BENCH_DIR
                          "/post_json.lua' http://127.0.0.1:" + std::to_string(agent.port()) +
                          "/mask/text 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  if (out.find("Non-2xx") != std::string::npos) {
    std::cerr << out;
    throw std::runtime_error("wrk saw answers other than 200");
  }
  const std::size_t at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::cerr << out;
    return 0;
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--agent") o.agent = v;
    else if (k == "--corpus") o.corpus = v;
    else if (k == "--runs") o.runs = std::stoi(v);
    else if (k == "--new-runs") o.new_runs = std::stoi(v);
    else if (k == "--starts") o.starts = std::stoi(v);
    else if (k == "--wrk-seconds") o.wrk_seconds = std::stoi(v);
    else throw std::runtime_error("unknown option " + k);
  }
  if (const char* env = std::getenv("ORV_BENCH_CORPUS")) o.corpus = env;
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options o = parse_args(argc, argv);
  if (o.starts < 2) throw std::runtime_error("--starts must be at least 2");
  const std::string corpus = read_file(o.corpus);

  // Start-up with a fresh data directory (the vault file is created, with its syncs) and
  // with the vault of an earlier start, as on every start but the first.
  std::vector<double> starts, restarts;
  char kept_tmpl[] = "/tmp/orv-http-bench-vault-XXXXXX";
  if (::mkdtemp(kept_tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path kept = kept_tmpl;
  for (int i = 0; i < o.starts; ++i) {
    {
      Agent a(o.agent);
      starts.push_back(a.wait_ready());
    }
    Agent b(o.agent, kept);
    const double ms = b.wait_ready();
    if (i > 0) restarts.push_back(ms);
  }
  std::error_code ec;
  fs::remove_all(kept, ec);

  Agent agent(o.agent);
  agent.wait_ready();
  httplib::Client c("127.0.0.1", agent.port());
  c.set_keep_alive(true);
  c.set_read_timeout(std::chrono::seconds(600));
  c.set_write_timeout(std::chrono::seconds(60));
  if (auto r = c.Post("/setup", R"({"password": "yuk-testi"})", "application/json"); !r || r->status != 200) {
    throw std::runtime_error("/setup failed");
  }

  // Every value known: the first request records them, the timed ones only look up.
  const std::string known_body = mask_body(corpus, "bilinen");
  std::size_t values = 0;
  post_mask(c, agent, known_body, &values);
  std::vector<double> known;
  for (int i = 0; i < o.runs; ++i) known.push_back(post_mask(c, agent, known_body));

  // Every value new: a user with no mappings each time.
  std::vector<double> fresh;
  for (int i = 0; i < o.new_runs; ++i) {
    fresh.push_back(post_mask(c, agent, mask_body(corpus, "yeni-" + std::to_string(i))));
  }

  // The small text of http_load.sh: five values, masked once so that all are known.
  std::string small =
      "TC 12345678901, IBAN TR330006100519786457841326, ayse.kaya@ornek.com.tr, 0532 123 45 67, 23456789012 ";
  while (small.size() < 2048) {
    small += "Davaci vekili, dava dilekcesinde belirtilen hususlari yineleyerek mahkemeden talepte bulunmustur. ";
  }
  small.resize(2048);
  nlohmann::json small_json = {{"text", small}};
  const std::string small_body = small_json.dump();
  post_mask(c, agent, small_body);
  const double rate = o.wrk_seconds > 0 ? wrk_rate(agent, small_body, o.wrk_seconds) : 0;

  std::printf("corpus: %zu bytes, %zu distinct values (a machine shared with other builds: quote medians)\n",
              corpus.size(), values);
  std::printf("start-up to first /health: median %.1f ms (min %.1f, %d starts) with a new vault,"
              " median %.1f ms (min %.1f) with an existing one\n",
              median(starts), *std::min_element(starts.begin(), starts.end()), o.starts, median(restarts),
              restarts.empty() ? 0.0 : *std::min_element(restarts.begin(), restarts.end()));
  std::printf("1 MiB, every value known:  median %.1f ms (min %.1f, %d requests)\n", median(known),
              *std::min_element(known.begin(), known.end()), o.runs);
  std::printf("1 MiB, every value new:    median %.1f ms (min %.1f, %d requests)\n", median(fresh),
              *std::min_element(fresh.begin(), fresh.end()), o.new_runs);
  std::printf("2 KB text, wrk 8 connections: %.0f req/s\n", rate);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "mask_http_bench: %s\n", e.what());
  return 1;
}
