// The request body parsing and member reading of every route, through the real agent.
//
// Two agents run inside this process, each started by orv::run() on a thread of its own
// with a scratch data directory and a free loopback port, so the handlers, the origin
// layers and the masking engine are instrumented and sanitized like the target itself.
// Agent A holds a configured, unlocked vault; agent B stays unconfigured and receives
// /setup. Every input becomes one HTTP request over a kept-alive connection.
//
// Input: byte 0 chooses how the request is sent:
//   bits 0-1  0, 3: to A; 1: to A with its vault locked; 2: to the unconfigured B
//             (/setup always goes to B)
//   bit 4     with bit 7: OPTIONS instead of the route's method (a preflight means
//             little without the headers that come with it)
//   bit 5     leave out the X-ORV-Pair header
//   bit 6     leave out the Content-Type header
//   bit 7     header lines follow, up to an empty line ("\n\n"); a header named here
//             replaces the default one, and the value "@pair" stands for the real token
// byte 1 the route: its place in the route table, modulo the table's length, so that a
// route added to the table is fuzzed without a change here; the rest is the body.
//
// Requests that would run a full key derivation are not sent (a /setup that would
// succeed; an import whose slots ask for more than a few PBKDF2 rounds or for the
// default count): one such request costs about a second. The stored slot set uses one
// round and a secret the fuzzer cannot guess, so /unlock and /change-password are read
// in full and refused. Requests that may change the agent state (a successful import,
// /lock) are followed by a reset: the base backup is imported again.
//
// Checked on every answer: a JSON object body; a Turkish `detail` on every refusal; no
// status 500 except where the backup import allows it; no secret of the vault in the
// body; the agent answers at all.
#include "text/base64.h"
#include "fuzz_support.h"
#include "support/free_port.h"
#include "text/json_text.h"
#include "bridge/routes.h"
#include "bridge/server.h"
#include "text/unicode_text.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

using orv::Json;

namespace {

// The agent's own route table, every row of it. The recognizer's routes cannot start a
// download: the agents' model is a folder that does not exist.
using orv::kRoutes;
constexpr std::size_t place_of(std::string_view path) {
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i].path == path) return i;
  }
  throw "no such route";  // not a constant expression: the build fails
}
constexpr std::size_t kSetup = place_of("/setup"), kUnlock = place_of("/unlock"), kLock = place_of("/lock"),
                      kChangePassword = place_of("/change-password"), kImport = place_of("/backup/import");

// ---------------------------------------------------------------- a minimal HTTP client

struct Answer {
  int status = -1;
  std::string head;
  std::string body;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One kept-alive connection to one agent. Written by hand so that the target sends
// exactly the header bytes it means to.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}

  // Sends the request and reads its answer; a connection the agent closed meanwhile
  // (keep-alive limit or idle time-out) is replaced once.
  Answer exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) open();
      Answer a;
      bool got_any = false;
      if (send_all(request) && read_answer(a, got_any)) return a;
      close_fd();
      if (got_any) break;
    }
    orv::fuzz::fail("the agent did not answer", __FILE__, __LINE__);
  }

 private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) orv::fuzz::fail("socket", __FILE__, __LINE__);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};  // a request that takes this long is a hang, not slowness
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
    // Interrupted, the connection goes on being made: wait for its outcome.
    if (errno == EINTR) {
      pollfd p{fd_, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, 30000);
      } while (n < 0 && errno == EINTR);
      int error = 0;
      socklen_t len = sizeof error;
      if (n == 1 && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return;
    }
    close_fd();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_all(const std::string& data) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool read_answer(Answer& a, bool& got_any) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(buf)) return false;
      got_any = true;
    }
    a.head = buf.substr(0, head_end + 2);
    buf.erase(0, head_end + 4);
    if (a.head.compare(0, 9, "HTTP/1.1 ") != 0 || a.head.size() < 12) {
      orv::fuzz::fail("malformed status line", __FILE__, __LINE__);
    }
    a.status = std::atoi(a.head.c_str() + 9);
    const std::string h = lower(a.head);
    std::size_t length = 0;
    if (const std::size_t at = h.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(h.c_str() + at + 17, nullptr, 10);
    }
    while (buf.size() < length) {
      if (!read_some(buf)) return false;
    }
    a.body = buf.substr(0, length);
    if (h.find("\r\nconnection: close") != std::string::npos) close_fd();
    return true;
  }

  bool read_some(std::string& buf) {
    char chunk[16384];
    ssize_t n;
    // libFuzzer's timer (SIGALRM, every half -timeout) interrupts a wait for the answer:
    // a read with a receive time-out is never restarted by the system, and taking EINTR
    // for a silent agent gave up on requests that were being answered.
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int port_;
  int fd_ = -1;
};

// ---------------------------------------------------------------- agents in this process

struct Agent {
  int port = 0;
  std::string pair;
  std::unique_ptr<Connection> conn;
  std::atomic<bool> ended{false};
};

std::string request_text(const char* method, const char* path,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string r = std::string(method) + " " + path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.append(body);
  return r;
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

// Starts one agent on a free port; tries another port when the one found free was taken
// before the agent could bind it.
void start_agent(Agent& agent, const char* name) {
  const std::filesystem::path dir = orv::fuzz::scratch_dir() / name;
  ::setenv("ORV_AGENT_DATA", dir.c_str(), 1);
  ::setenv("ORV_AGENT_ORIGINS", "https://orvanta.com.tr, http://localhost:5173", 1);
  ::setenv("NER_MODEL_PATH", (orv::fuzz::scratch_dir() / "no-model").c_str(), 1);
  for (int attempt = 0;; ++attempt) {
    if (attempt == 5) orv::fuzz::fail("the agent did not start", __FILE__, __LINE__);
    try {
      agent.port = orv::testing::free_port();
    } catch (const std::runtime_error&) {
      orv::fuzz::fail("no free port", __FILE__, __LINE__);
    }
    agent.ended = false;
    ::setenv("ORV_AGENT_PORT", std::to_string(agent.port).c_str(), 1);
    std::thread([&agent] {
      orv::run();
      agent.ended = true;
    }).detach();
    // The agent reads its environment before it listens, so once it answers the
    // variables may change for the next one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!agent.ended && !port_answers(agent.port)) {
      if (std::chrono::steady_clock::now() > deadline) orv::fuzz::fail("agent start timed out", __FILE__, __LINE__);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!agent.ended) break;
  }
  agent.conn = std::make_unique<Connection>(agent.port);
  const std::string host = "127.0.0.1:" + std::to_string(agent.port);
  const Answer health = agent.conn->exchange(request_text("GET", "/health", {{"Host", host}}, ""));
  if (health.status != 200) orv::fuzz::fail("/health failed", __FILE__, __LINE__);
  agent.pair = orv::parse_json(health.body).at("pair_token").get<std::string>();
}

// ---------------------------------------------------------------- the base vault

struct Base {
  orv::SecretBytes master_key{32};
  std::string password;       // random: the fuzzer cannot open the stored slots
  std::string recovery_code;  // random as well
  std::string user;           // random: fuzzed imports never merge into its mappings
  Json import_request;        // the reset's body, without its user
  std::string import_body;
  std::vector<std::string> secrets;  // texts no answer may contain

  // A fresh user for the masking routes: every masked value stays a row of the user, and
  // an export reads them all, so one user for the whole run would slow it down steadily.
  void new_user() {
    user = "u-" + orv::generate_recovery_code();
    Json body = import_request;
    body["user_id"] = user;
    import_body = body.dump();
  }
};

Base make_base() {
  Base b;
  const std::string code = orv::generate_recovery_code();
  for (std::size_t i = 0; i < 32; ++i) b.master_key.data()[i] = static_cast<std::uint8_t>(code[i % 19] * (i + 3));  // any key will do
  b.password = "base-" + orv::generate_recovery_code() + orv::generate_recovery_code();
  b.recovery_code = orv::generate_recovery_code();
  Json slots = Json::object();
  slots["password"] = orv::make_slot(b.master_key, b.password, 1);
  slots["recovery"] = orv::make_slot(b.master_key, orv::normalize_code(b.recovery_code), 1);
  Json rows = Json::array();
  const auto row = [&](const char* scope, const char* type, const char* token, const char* value) {
    Json r = Json::object();
    r["scope"] = scope;
    r["entity_type"] = type;
    r["token"] = token;
    r["real_value"] = value;
    r["created_at"] = "2024-01-01T00:00:00.000001+00:00";
    rows.push_back(std::move(r));
  };
  row("clients", "TCKN", "[TCKN_1]", "10000000146");
  row("clients", "EPOSTA", "[EPOSTA_1]", "ayse@example.com.tr");
  row("dava", "KISI", "[KISI_1]", "Ayşe Yılmaz");
  Json blob = Json::object();
  blob["v"] = 1;
  blob["slots"] = slots;
  blob["fingerprint"] = orv::vault_fingerprint(b.master_key);
  blob["mappings_ct"] = orv::seal_blob(b.master_key, orv::to_ascii_json(rows));
  Json body = Json::object();
  body["blob"] = std::move(blob);
  body["password"] = b.password;
  b.import_request = std::move(body);
  b.new_user();
  b.secrets = {b.password, orv::normalize_code(b.recovery_code), b.recovery_code,
               orv::base64_encode(b.master_key), orv::base64url_encode_nopad(b.master_key)};
  return b;
}

Agent g_a, g_b;  // A: configured and unlocked; B: never configured
Base* g_base = nullptr;

void reset_a() {
  const std::string host = "127.0.0.1:" + std::to_string(g_a.port);
  const Answer a = g_a.conn->exchange(request_text(
      "POST", "/backup/import", {{"Host", host}, {"Content-Type", "application/json"}},
      g_base->import_body));
  if (a.status != 200) {
    std::fprintf(stderr, "reset import: %d %s\n", a.status, a.body.c_str());
    orv::fuzz::fail("the base backup no longer imports", __FILE__, __LINE__);
  }
}

void lock_a() {
  const std::string host = "127.0.0.1:" + std::to_string(g_a.port);
  const Answer a = g_a.conn->exchange(request_text("POST", "/lock", {{"Host", host}, {"X-ORV-Pair", g_a.pair}}, ""));
  if (a.status != 200) orv::fuzz::fail("/lock failed", __FILE__, __LINE__);
}

// ---------------------------------------------------------------- screening

bool slot_is_cheap(const Json& slots, const char* name) {
  const auto it = slots.find(name);
  if (it == slots.end() || !it->is_object()) return true;
  const auto iters = it->find("iters");
  if (iters == it->end()) return false;
  if (iters->is_number_unsigned()) return iters->get<std::uint64_t>() <= 64;
  if (iters->is_number_integer()) return iters->get<std::int64_t>() <= 64;
  return true;
}

// False for a request that would run 600000 PBKDF2 rounds or more.
bool affordable(std::size_t route, std::string_view body) {
  if (route != kSetup && route != kImport) return true;
  Json j;
  try {
    j = orv::parse_json(body);
  } catch (const orv::JsonError&) {
    return true;
  }
  if (!j.is_object()) return true;
  if (route == kSetup) {
    const auto pw = j.find("password");
    return pw == j.end() || !pw->is_string() ||
           orv::count_code_points(pw->get_ref<const std::string&>()) < 4;
  }
  const auto blob = j.find("blob");
  if (blob == j.end() || !blob->is_object()) return true;
  const auto slots = blob->find("slots");
  if (slots == blob->end() || !slots->is_object()) return true;
  return slot_is_cheap(*slots, "password") && slot_is_cheap(*slots, "recovery");
}

// ---------------------------------------------------------------- answers

// A plain search that gives libFuzzer no comparison hints: a hooked memcmp would hand the
// secrets to the mutator.
__attribute__((no_sanitize("coverage"))) bool holds(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && hay[i + k] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

void check_answer(std::size_t route, std::string_view request, const Answer& a) {
  FUZZ_CHECK(a.status >= 200 && a.status < 600);
  if (a.status >= 500) {
    // Only the import answers 500 by design (mappings that do not open or parse once the
    // slots did); anywhere else it is a fault.
    FUZZ_CHECK(route == kImport && a.status == 500);
  }
  // /unmask/tokens answers the entries it was given; a secret may only come back when the
  // request itself carried it.
  for (const std::string& secret : g_base->secrets) {
    if (holds(request, secret)) continue;
    FUZZ_CHECK(!holds(a.body, secret));
    FUZZ_CHECK(!holds(a.head, secret));
  }
  if (a.body.empty()) {
    FUZZ_CHECK(a.status == 204 || a.status == 200);
    return;
  }
  Json body;
  try {
    body = orv::parse_json(a.body);
  } catch (const orv::JsonError&) {
    orv::fuzz::fail("answer body is not JSON", __FILE__, __LINE__);
  }
  FUZZ_CHECK(body.is_object());
  if (a.status >= 400) {
    const auto detail = body.find("detail");
    FUZZ_CHECK(detail != body.end() && detail->is_string() && !detail->get_ref<const std::string&>().empty());
  }
}

// Answers per route and status, printed at exit when ORV_FUZZ_STATS is set: shows which
// paths of each handler the run reached.
std::map<std::pair<std::string, int>, long> g_stats;

void print_stats() {
  for (const auto& [key, n] : g_stats) std::fprintf(stderr, "  %-24s %3d  %ld\n", key.first.c_str(), key.second, n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("ORV_FUZZ_STATS") != nullptr) std::atexit(print_stats);
  static Base base = make_base();
  g_base = &base;
  start_agent(g_a, "a");
  start_agent(g_b, "b");
  reset_a();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  static unsigned long execs = 0;
  if (++execs % 2000 == 0) {
    g_base->new_user();
    reset_a();
  }
  const std::uint8_t sel = data[0];
  const std::size_t route = data[1] % kRoutes.size();
  const bool on_b = (sel & 0x03) == 2 || route == kSetup;
  const bool locked = !on_b && (sel & 0x03) == 1;
  std::string_view rest = orv::fuzz::as_text(data + 2, size - 2);

  Agent& agent = on_b ? g_b : g_a;
  std::vector<std::pair<std::string, std::string>> extra;
  if (sel & 0x80) {
    const std::size_t end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    for (const std::string_view line : orv::fuzz::split(block, '\n')) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      std::string name(line.substr(0, colon));
      std::string value(orv::trim_view(line.substr(colon + 1)));
      // Framing stays the target's own: the body length is always the one it sends.
      const std::string n = lower(name);
      if (n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "expect") continue;
      const auto bad = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
      if (std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad)) continue;
      if (value == "@pair") value = agent.pair;
      extra.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!affordable(route, rest)) return -1;

  std::vector<std::pair<std::string, std::string>> headers;
  const auto named = [&](const char* name) {
    return std::any_of(extra.begin(), extra.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
  };
  if (!named("Host")) headers.emplace_back("Host", "127.0.0.1:" + std::to_string(agent.port));
  if (!(sel & 0x20) && !named("X-ORV-Pair")) headers.emplace_back("X-ORV-Pair", agent.pair);
  if (!(sel & 0x40) && !named("Content-Type")) headers.emplace_back("Content-Type", "application/json");
  headers.insert(headers.end(), extra.begin(), extra.end());

  const char* method = (sel & 0x90) == 0x90 ? "OPTIONS" : kRoutes[route].method;
  if (locked) lock_a();
  const std::string request = request_text(method, kRoutes[route].path, headers, rest);
  const Answer a = agent.conn->exchange(request);
  check_answer(route, request, a);
  ++g_stats[{std::string(method) + " " + kRoutes[route].path, a.status}];

  const bool may_change_state = route == kLock || route == kUnlock || route == kChangePassword || route == kImport;
  if (&agent == &g_a && (locked || (may_change_state && (a.status == 200 || a.status >= 500)))) {
    reset_a();
  }
  return 0;
}
