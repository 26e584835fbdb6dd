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
//                      derivation);
//   --mode idle        N connections (default 2000) that connect and send nothing, each
//                      reopened as soon as the agent closes it;
//   --mode idle-other  the same from another account (uid 65534, through setpriv: this
//                      program again, as its own child, with --hold);
//   --once             the hostile connections are opened once and not reopened (without
//                      it, another account's refused connections become a connect flood).
//
// Prints requests, failures (no answer within 20 s, or not 200), p50, p99 and max.
//
// Usage: panel_latency [--mode alone|starve|unlock|idle|idle-other] [--seconds N] [--hostile N] [--once] [--agent PATH]
//        panel_latency --hold PORT  (holds --hostile idle connections until stopped)
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
  int hostile = -1;  // the mode's default
  int hold_port = 0;
  bool once = false;
  std::string agent = ORV_AGENT_BINARY;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--once") {
      o.once = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: panel_latency [--mode alone|starve|unlock|idle|idle-other] [--seconds N] [--hostile N] [--agent PATH]\n");
      std::exit(64);
    }
    const std::string v = argv[++i];
    if (a == "--mode") o.mode = v;
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--hostile") o.hostile = std::stoi(v);
    else if (a == "--agent") o.agent = v;
    else if (a == "--hold") o.hold_port = std::stoi(v);
    else std::exit(64);
  }
  if (o.hostile < 0) o.hostile = o.mode.rfind("idle", 0) == 0 || o.hold_port != 0 ? 2000 : 64;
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
// With `only_idle` every one of them connects and sends nothing.
void siege(int port, int count, const std::atomic<bool>& stop, bool only_idle, bool once) {
  enum Kind { kIdle, kTrickle, kKept };
  struct Conn {
    Kind kind;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next;
  };
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::vector<Conn> conns;
  for (int i = 0; i < count; ++i) conns.push_back(Conn{only_idle ? kIdle : static_cast<Kind>(i % 3)});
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
        if (!once) open(c);
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(c.fd);
        c.fd = -1;
        if (!once) open(c);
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

// Thousands of connections need more descriptors than a soft limit of 1024.
void raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::atomic<bool> hold_stop{false};

// This program again as uid 65534, holding `count` idle connections until it is stopped.
pid_t start_other_account(int port, int count, bool once) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string p = std::to_string(port), n = std::to_string(count);
    ::execlp("setpriv", "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", self.c_str(), "--hold",
             p.c_str(), "--hostile", n.c_str(), once ? "--once" : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  raise_file_limit();
  if (opt.hold_port != 0) {
    ::signal(SIGTERM, [](int) { hold_stop = true; });
    siege(opt.hold_port, opt.hostile, hold_stop, true, opt.once);
    return 0;
  }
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
  pid_t holder = -1;
  if (opt.mode == "starve" || opt.mode == "idle") {
    other = std::thread(siege, agent.port(), opt.hostile, std::cref(stop), opt.mode == "idle", opt.once);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connections are open
  } else if (opt.mode == "idle-other") {
    holder = start_other_account(agent.port(), opt.hostile, opt.once);
    std::this_thread::sleep_for(std::chrono::seconds(1));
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
  if (holder > 0) {
    ::kill(holder, SIGTERM);
    int status = 0;
    ::waitpid(holder, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "panel_latency: the other account's connections failed\n");
  }

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("mode %-10s requests %6zu  failures %4ld  p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms", opt.mode.c_str(),
              ms.size(), failures, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
  if (opt.mode == "unlock") std::printf("  wrong unlocks %ld", attempts.load());
  if (opt.mode != "alone" && opt.mode != "unlock") {
    std::printf("  hostile connections %d%s", opt.hostile, opt.once ? " (opened once)" : "");
  }
  std::printf("\n");
  return failures == 0 ? 0 : 1;
}
