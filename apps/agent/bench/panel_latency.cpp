// The panel's latency while something else holds the agent: the real agent, one panel
// client masking a short text over a kept-alive connection (every tenth request on a new
// connection, as a browser opens them), and one of these beside it:
//
//   --mode alone       nothing else (the reference figure);
//   --mode starve      N hostile connections (default 64): a third connect and send
//                      nothing, a third trickle a request head one byte every 2 s, a
//                      third make one kept-alive request and stay open; each reconnects
//                      as soon as the agent closes it;
//   --mode unlock      one local client looping wrong /unlock attempts (each a full key
//                      derivation).
//
// Prints requests, failures (no answer within 20 s, or not 200), p50, p99 and max.
//
// Usage: panel_latency [--mode alone|starve|unlock] [--seconds N] [--hostile N] [--agent PATH]
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "starve";
  int seconds = 10;
  int hostile = 64;
  std::string agent = ORV_AGENT_BINARY;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: panel_latency [--mode alone|starve|unlock] [--seconds N] [--hostile N] [--agent PATH]\n");
      std::exit(64);
    }
    const std::string v = argv[++i];
    if (a == "--mode") o.mode = v;
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--hostile") o.hostile = std::stoi(v);
    else if (a == "--agent") o.agent = v;
    else std::exit(64);
  }
  return o;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The agent on a free port with a temporary data directory, started by the tests'
// launcher: regular expressions only, unless the caller names a model.
class Agent {
 public:
  explicit Agent(const std::string& binary) : process_(options(binary)), pair_(process_.pair_token()) {}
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
};

// Hostile connections, kept at their number: each is reopened when the agent closes it.
void siege(int port, int count, const std::atomic<bool>& stop) {
  enum Kind { kIdle, kTrickle, kKept };
  struct Conn {
    Kind kind;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next;
  };
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::vector<Conn> conns;
  for (int i = 0; i < count; ++i) conns.push_back(Conn{static_cast<Kind>(i % 3)});
  auto open = [&](Conn& c) {
    c.fd = connect_to(port);
    c.sent = 0;
    c.next = Clock::now();
    if (c.kind == kKept && c.fd >= 0) {
      ::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
      c.sent = head.size();
    }
  };
  for (auto& c : conns) open(c);
  while (!stop) {
    for (auto& c : conns) {
      if (c.fd < 0) {
        open(c);
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(c.fd);
        open(c);
        continue;
      }
      if (c.kind == kTrickle && Clock::now() >= c.next && c.sent < head.size()) {
        ::send(c.fd, &head[c.sent], 1, MSG_NOSIGNAL);
        ++c.sent;
        c.next = Clock::now() + std::chrono::seconds(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

void wrong_unlocks(int port, const std::atomic<bool>& stop, std::atomic<long>& attempts) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(30));
  while (!stop) {
    if (auto r = c.Post("/unlock", R"({"password": "yanlis-parola"})", "application/json"); r) ++attempts;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  Agent agent(opt.agent);
  {
    httplib::Client c("127.0.0.1", agent.port());
    c.set_read_timeout(std::chrono::seconds(30));
    auto r = c.Post("/setup", R"({"password": "panel-parola"})", "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "panel_latency: setup failed\n");
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0};
  std::thread other;
  if (opt.mode == "starve") {
    other = std::thread(siege, agent.port(), opt.hostile, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connections are open
  } else if (opt.mode == "unlock") {
    other = std::thread(wrong_unlocks, agent.port(), std::cref(stop), std::ref(attempts));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else if (opt.mode != "alone") {
    std::fprintf(stderr, "panel_latency: unknown mode %s\n", opt.mode.c_str());
    return 64;
  }

  const httplib::Headers headers = {{"X-ORV-Pair", agent.pair()}};
  const std::string body = R"({"text": "Müvekkil TC 12345678901, e-posta ayse@ornek.com.tr"})";
  std::vector<double> ms;
  long failures = 0;
  auto kept = std::make_unique<httplib::Client>("127.0.0.1", agent.port());
  kept->set_read_timeout(std::chrono::seconds(20));
  const auto end = Clock::now() + std::chrono::seconds(opt.seconds);
  for (long i = 0; Clock::now() < end; ++i) {
    std::unique_ptr<httplib::Client> fresh;
    httplib::Client* c = kept.get();
    if (i % 10 == 9) {
      fresh = std::make_unique<httplib::Client>("127.0.0.1", agent.port());
      fresh->set_read_timeout(std::chrono::seconds(20));
      c = fresh.get();
    }
    const auto t0 = Clock::now();
    auto r = c->Post("/mask/text", headers, body, "application/json");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r || r->status != 200) {
      ++failures;
      continue;
    }
    ms.push_back(took);
  }
  stop = true;
  if (other.joinable()) other.join();

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("mode %-7s requests %6zu  failures %4ld  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms", opt.mode.c_str(),
              ms.size(), failures, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
  if (opt.mode == "unlock") std::printf("  wrong unlocks %ld", attempts.load());
  if (opt.mode == "starve") std::printf("  hostile connections %d", opt.hostile);
  std::printf("\n");
  return failures == 0 ? 0 : 1;
}
