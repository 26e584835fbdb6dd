// Who may connect and how long a connection may hold the agent: a program of another
// operating-system account is refused at the connection, and idle, trickling or
// kept-alive connections of a web page cannot keep the panel from being served.
#include "api_client.h"
#include "support/account_groups.h"
#include "support/expectations.h"
#include "support/raw_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;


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
  return fd;
}

// Whether the agent closed `fd` within `limit` (reads and drops whatever arrives).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// Runs a shell command and returns what it printed.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string db_rows(const std::filesystem::path& data) {
  RawDb db(data / "yerel-kasa.db", RawDb::Mode::kReadOnly);
  std::string out;
  for (const auto& row : db.rows("SELECT user_id, token, real_value FROM mappings ORDER BY id")) out += row + "\n";
  for (const auto& row : db.rows("SELECT k, v FROM vault_meta ORDER BY k")) out += row + "\n";
  return out;
}

// Another account on the same computer must not take the vault over: with the vault
// locked, a /backup/import of its own slot set (no pairing needed) would replace the
// owner's slots. Run as uid 65534 through setpriv, it gets 403 and changes nothing.
TEST(PeerAccount, AnotherAccountIsRefusedAndTheVaultStaysTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  if (agent_under_launcher()) GTEST_SKIP() << "Wine cannot name the owner of a connection from a Linux program";
  if (run_command("command -v setpriv >/dev/null && command -v curl >/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "needs setpriv and curl";
  AgentProcess agent;
  Api api(agent);
  api.setup("sahibin-parolasi");
  ASSERT_EQ(api.post("/mask/text", {{"text", "TCKN 12345678901"}}).status, 200);
  ASSERT_EQ(api.post("/lock").status, 200);

  // The intruder's own vault and its backup.
  AgentProcess other;
  Api other_api(other);
  other_api.setup("saldirgan-parola");
  const OJson blob = other_api.get("/backup/export").body["blob"];

  char path[] = "/tmp/orv-intruder-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = OJson({{"blob", blob}, {"password", "saldirgan-parola"}}).dump();
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::fchmod(fd, 0644);
  ::close(fd);
  const std::string before = db_rows(agent.data_dir());
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -w '\\n%{http_code}' ";
  const std::string url = "http://127.0.0.1:" + std::to_string(agent.port());
  const std::string health = run_command(as_nobody + url + "/health");
  const std::string import = run_command(as_nobody + "-H 'Content-Type: application/json' --data-binary @" +
                                         path + " " + url + "/backup/import");
  ::unlink(path);

  for (const std::string& answer : {health, import}) {
    EXPECT_EQ(answer.substr(answer.rfind('\n') + 1), "403") << answer;
    EXPECT_NE(answer.find(msg::kForeignPeer), std::string::npos) << answer;
    EXPECT_EQ(answer.find("pair_token"), std::string::npos) << answer;
  }
  EXPECT_EQ(db_rows(agent.data_dir()), before);
  // The owner's password still opens the vault, and the data is the owner's.
  EXPECT_EQ(api.post("/unlock", {{"password", "sahibin-parolasi"}}, false).status, 200);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", {"[TCKN_1]"}}}).body["map"]["[TCKN_1]"], "12345678901");
}

// A program of another account that connects and says nothing is answered 403 and
// closed at once, rather than holding a connection open until its idle time runs out.
TEST(PeerAccount, AnotherAccountsSilentConnectionIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  if (agent_under_launcher()) GTEST_SKIP() << "Wine cannot name the owner of a connection from a Linux program";
  if (run_command("command -v setpriv >/dev/null && test -x /usr/bin/python3 && echo yes") != "yes\n") {
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  }
  AgentProcess agent;
  // Connects, sends nothing, and prints the status line and whether the agent closed
  // the connection within 3 s (well under the 5 s that an idle connection may wait).
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(agent.port()) + "))\n"
      "s.settimeout(3)\n"
      "d=b''\n"
      "try:\n"
      "  while True:\n"
      "    c=s.recv(4096)\n"
      "    if not c: break\n"
      "    d+=c\n"
      "  closed='closed'\n"
      "except socket.timeout:\n"
      "  closed='open'\n"
      "sys.stdout.write(d.split(b'\\r\\n')[0].decode()+'|'+closed+'|'+d.decode('utf-8','replace'))\n";
  const std::string out = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"$(cat <<'EOF'\n" +
                                      script + "EOF\n)\"");
  EXPECT_EQ(out.substr(0, out.find('|', out.find('|') + 1)), "HTTP/1.1 403 Forbidden|closed") << out;
  EXPECT_NE(out.find(msg::kForeignPeer), std::string::npos) << out;
  // The agent itself goes on serving its own account.
  EXPECT_EQ(agent.client().Get("/health")->status, 200);
}

// Connections that have not sent a whole request head hold no worker: with many more of
// them than the agent has workers (idle, or stopped in the middle of a head), the panel's
// requests are still answered at once, not when their idle or head time runs out.
TEST(Starvation, ThousandsOfIdleConnectionsHoldNoWorker) {
  AgentProcess agent;
  Api api(agent);
  api.setup();
  std::vector<int> idle;
  const std::string part = "POST /mask/text HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  // Wine's WSAPoll takes some 4 us a socket at a thousand sockets (poll(2) 0.1 us), and
  // the watcher polls them all at each arrival: under Wine fewer, still more than the
  // agent's 256 workers.
  const int connections = agent_under_launcher() ? 400 : 1200;
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_to(agent.port());
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 1) ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    idle.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::Client fresh("127.0.0.1", agent.port());
    fresh.set_read_timeout(std::chrono::seconds(2));
    fresh.set_write_timeout(std::chrono::seconds(2));
    if (auto r = fresh.Post("/mask/text", {{"X-ORV-Pair", api.token()}}, R"({"text": "12345678901"})",
                            "application/json");
        r && r->status == 200) {
      ++answered;
    }
  }
  EXPECT_EQ(answered, 20);
  // The idle ones are still closed when their time runs out.
  EXPECT_TRUE(closed_within(idle.front(), std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(idle.back(), std::chrono::seconds(10)));
  for (int fd : idle) ::close(fd);
}

// One web page can hold 6 connections per host name (12 with 127.0.0.1 and localhost);
// several pages, or a hostile one that trickles its headers, more. With 64 such
// connections open, the panel is still answered, and a head that never completes is
// dropped after a few seconds.
TEST(Starvation, IdleTricklingAndKeptAliveConnectionsDoNotStarveThePanel) {
  AgentProcess agent;
  Api api(agent);
  api.setup();
  std::vector<int> idle, trickling, kept;
  for (int i = 0; i < 22; ++i) idle.push_back(connect_to(agent.port()));
  for (int i = 0; i < 21; ++i) trickling.push_back(connect_to(agent.port()));
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 21; ++i) {
    const int fd = connect_to(agent.port());
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // answered; the connection stays open
    kept.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string slow = "POST /mask/text HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 0; i < slow.size() && !stop; ++i) {
      for (int fd : trickling) ::send(fd, &slow[i], 1, MSG_NOSIGNAL);
      for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The panel: new connections and kept-alive ones, each answered in time.
  auto client = agent.client();
  client.set_read_timeout(std::chrono::seconds(3));
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::Client fresh("127.0.0.1", agent.port());
    fresh.set_read_timeout(std::chrono::seconds(3));
    if (auto r = fresh.Post("/mask/text", {{"X-ORV-Pair", api.token()}}, R"({"text": "12345678901"})",
                            "application/json");
        r && r->status == 200) {
      ++answered;
    }
    if (auto r = client.Get("/health"); r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 40);

  // The trickling heads began about a second ago; they are dropped within the head
  // deadline, well before the header would be complete.
  for (int fd : trickling) EXPECT_TRUE(closed_within(fd, std::chrono::seconds(10)));
  stop = true;
  trickle.join();
  for (auto* list : {&idle, &trickling, &kept}) {
    for (int fd : *list) ::close(fd);
  }
}

TEST(FileModes, DatabaseFilesAreTightenedAndTheDataDirectoryIsPrivate) {
  // The Windows build keeps access lists, not mode bits (its unit tests check the lists).
  if (agent_under_launcher()) GTEST_SKIP() << "mode bits are not what the Windows build sets";
  TempDir scratch;
  const auto data = scratch.path() / "yeni" / "kasa";
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_DATA"] = data.string();
  { AgentProcess agent(opts); }
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700) << "a data directory made by the agent is its owner's only";

  // A database left readable by all, with its journal files open beside it.
  const auto db = data / "yerel-kasa.db";
  auto open = std::make_unique<RawDb>(db);
  open->exec("PRAGMA journal_mode=WAL; INSERT INTO vault_meta(k, v) VALUES('x', '1');");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = db.string() + suffix;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
  }
  ::chmod(data.c_str(), 0755);  // readable by others is the owner's choice; left alone
  {
    AgentProcess agent(opts);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = db.string() + suffix;
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600) << file;
    }
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755);
  }
  open.reset();

  // A directory that another account owns or may write to: it could swap the database.
  // No start. Group write is another's only for a group that is not the user's private one.
  const auto own = private_group_from_files();
  const auto shared = shared_group(own.value_or(::getegid()));
  struct Refused {
    mode_t mode;
    std::optional<gid_t> group;
    uid_t owner;
    const char* detail;
  };
  const uid_t me = ::geteuid();
  std::vector<Refused> refused = {{0777, std::nullopt, me, msg::kDataDirOpen},
                                  {0703, std::nullopt, me, msg::kDataDirOpen}};
  if (shared) refused.push_back({0770, shared, me, msg::kDataDirOpen});
  if (me == 0) refused.push_back({0700, std::nullopt, 65534, msg::kDataDirForeign});  // nobody's folder
  for (const Refused& r : refused) {
    ASSERT_EQ(::chown(data.c_str(), r.owner, r.group.value_or(static_cast<gid_t>(-1))), 0);
    ::chmod(data.c_str(), r.mode);
    AgentProcess::Options o = opts;
    o.wait_ready = false;
    AgentProcess agent(o);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(10)), 1) << std::oct << r.mode << " owner " << std::dec << r.owner;
    EXPECT_NE(agent.stderr_text().find(r.detail), std::string::npos) << agent.stderr_text();
    ASSERT_EQ(::chown(data.c_str(), me, own.value_or(::getegid())), 0);
  }
  // Made under the umask 002 of user private groups: the group is the user's alone.
  if (own) {
    ::chmod(data.c_str(), 0770);
    AgentProcess agent(opts);
    EXPECT_EQ(Api(agent).health()["ok"], true);
  }
}

// A core dump would hold vault values and the pairing token: the agent leaves none,
// even where the account allows them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(CoreDumps, AreNotWritten) {
  if (agent_under_launcher()) GTEST_SKIP() << "Windows keeps its crash reports its own way";
  // A sanitized agent takes the fault itself and reports it, which fails a sanitizer run.
  if (kSanitized) GTEST_SKIP() << "the agent is a sanitizer build";
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/') GTEST_SKIP() << "core_pattern is " << pattern;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &lim), 0);
  if (lim.rlim_max == 0) GTEST_SKIP() << "core dumps are off for this account";
  const rlimit before = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &lim), 0);
  // A relative core_pattern is taken in the crashing process's folder.
  TempDir cwd;
  const auto back = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  {
    AgentProcess agent;
    std::ifstream limits("/proc/" + std::to_string(agent.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.rfind("Max core file size", 0) == 0) EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
    }
    ::kill(agent.pid(), SIGSEGV);
    EXPECT_EQ(agent.wait_exit(std::chrono::seconds(10)), 128 + SIGSEGV);
  }
  std::filesystem::current_path(back);
  ::setrlimit(RLIMIT_CORE, &before);
  for (const auto& entry : std::filesystem::directory_iterator(cwd.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
  }
}

TEST(Answers, AreNotCached) {
  AgentProcess agent;
  auto c = agent.client();
  for (const auto& r : {c.Get("/health"), c.Post("/lock", "", "application/json"), c.Get("/nowhere")}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << r->status;
  }
}

}  // namespace
}  // namespace orv::testing
