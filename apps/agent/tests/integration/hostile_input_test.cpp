// Hostile input over HTTP, as a table of cases sent byte for byte over a raw socket.
// Every case must be refused with a JSON body holding a Turkish `detail` (or, where the
// input is legal, answered as the endpoint defines), must leave the database exactly as
// it was and the lock state as it was, and the agent must go on serving.
#include "api_client.h"
#include "support/expectations.h"
#include "support/raw_db.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <regex>
#include <set>

namespace orv::testing {
namespace {

using namespace std::string_literals;

// The agent's own messages, by shorter names.
constexpr const char* kBadBody = msg::kBadBody;
constexpr const char* kMediaType = msg::kUnsupportedMediaType;
constexpr const char* kWrongType = msg::kWrongMemberType;
constexpr const char* kTooLarge = msg::kPayloadTooLarge;
constexpr const char* kForeignHost = msg::kForeignHost;
constexpr const char* kPairing = msg::kPairingRequired;
constexpr const char* kWrongSecret = msg::kWrongSecret;
constexpr const char* kConfigured = msg::kAlreadyConfigured;
constexpr const char* kInternal = msg::kInternalError;
constexpr const char* kAnyDetail = "";  // any non-empty detail

constexpr const char* kPassword = "parola-1";
constexpr std::size_t kBig = 50u * 1024u * 1024u;

// ---------------------------------------------------------------------------------
// Raw HTTP over a socket: the request goes out exactly as written.

// A run of bytes sent `times` times in a row (so 300 MB need not be held at once).
struct Piece {
  std::string bytes;
  std::size_t times = 1;
};

struct RawAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  bool has_header(std::string_view name) const {
    std::string h = head, n(name);
    for (auto* s : {&h, &n}) {
      for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return h.find("\r\n" + n + ":") != std::string::npos;
  }
};

// Sends the pieces and reads the answer. Stops sending as soon as the agent answers
// (it may refuse before reading a large body) and stops reading once the answer is
// complete by its Content-Length or the connection closes.
RawAnswer exchange(int port, const std::vector<Piece>& pieces) {
  RawAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t piece = 0, rep = 0, offset = 0;
  bool sending = !pieces.empty();
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  auto complete = [&] {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = in.substr(0, end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) return false;
    const std::size_t length = std::stoul(head.substr(cl + 17));
    return in.size() >= end + 4 + length;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        sending = false;  // the answer is final; the rest of the body is not wanted
        if (complete()) break;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      const Piece& pc = pieces[piece];
      const ssize_t n = ::send(fd, pc.bytes.data() + offset, pc.bytes.size() - offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) sending = false;
      } else {
        offset += static_cast<std::size_t>(n);
        if (offset == pc.bytes.size()) {
          offset = 0;
          if (++rep == pc.times) {
            rep = 0;
            if (++piece == pieces.size()) sending = false;
          }
        }
      }
    }
  }
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::atoi(in.c_str() + 9);
  out.head = in.substr(0, end);
  out.body = in.substr(end + 4);
  return out;
}

// One request: method, path, extra header lines (each without CRLF unless the case is
// about CR/LF), a body; Host and Content-Length are added unless the case sets them.
struct Request {
  std::string method = "POST";
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  bool json = true;         // Content-Type: application/json
  bool paired = true;       // the right X-ORV-Pair
  bool host = true;         // Host: 127.0.0.1:<port>
  bool length = true;       // Content-Length of body
};

std::vector<Piece> build(const Request& r, int port, const std::string& token) {
  std::string head = r.method + " " + r.path + " HTTP/1.1\r\n";
  if (r.host) head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "Connection: close\r\n";
  if (r.paired) head += "X-ORV-Pair: " + token + "\r\n";
  if (r.json) head += "Content-Type: application/json\r\n";
  for (const auto& h : r.headers) head += h + "\r\n";
  if (r.length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += "\r\n";
  return {{head + r.body, 1}};
}

// ---------------------------------------------------------------------------------
// The table

struct Case {
  std::string name;
  // Builds the bytes to send (large bodies are made only when the case runs).
  std::function<std::vector<Piece>(int port, const std::string& token)> make;
  std::set<int> statuses;
  std::string detail;  // for refusals: the exact detail, or kAnyDetail
  // For answers that are not refusals, or extra checks of a refusal.
  std::function<void(const RawAnswer&)> check;
};

Case req(std::string name, Request r, std::set<int> statuses, std::string detail,
         std::function<void(const RawAnswer&)> check = {}) {
  return Case{std::move(name),
              [r = std::move(r)](int port, const std::string& token) { return build(r, port, token); },
              std::move(statuses), std::move(detail), std::move(check)};
}

Request post(std::string path, std::string body) {
  Request r;
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

std::string db_dump(const std::filesystem::path& data) {
  RawDb db(data / "yerel-kasa.db", RawDb::Mode::kReadOnly);
  std::string out;
  for (const char* sql : {"SELECT quote(id)||'|'||quote(user_id)||'|'||quote(scope)||'|'||quote(entity_type)||'|'||"
                          "quote(token)||'|'||quote(real_value)||'|'||quote(created_at) FROM mappings ORDER BY id",
                          "SELECT quote(k)||'='||quote(v) FROM vault_meta ORDER BY k",
                          "SELECT seq FROM sqlite_sequence"}) {
    for (const std::string& row : db.rows(sql)) out += row + "\n";
  }
  return out;
}

// Runs every case against one agent and prints one table row per case.
void run_table(const AgentProcess& agent, const std::vector<Case>& cases) {
  Api api(agent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = db_dump(agent.data_dir());
    const OJson health_before = api.health();
    const auto t0 = std::chrono::steady_clock::now();
    const RawAnswer a = exchange(agent.port(), c.make(agent.port(), api.token()));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    std::string detail;
    OJson body;
    try {
      body = OJson::parse(a.body);
      if (body.is_object() && body.contains("detail") && body["detail"].is_string()) detail = body["detail"];
    } catch (const std::exception&) {
      ADD_FAILURE() << "answer is not JSON: " << a.body.substr(0, 200);
    }
    std::printf("| %3d | %6.0f ms | %s | %s |\n", a.status, ms, c.name.c_str(),
                detail.empty() ? "(answered)" : detail.c_str());
    EXPECT_TRUE(c.statuses.contains(a.status)) << "status " << a.status << ": " << a.body.substr(0, 200);
    if (a.status != 200) {
      EXPECT_TRUE(a.has_header("Content-Type")) << a.head;
      EXPECT_FALSE(detail.empty()) << a.body.substr(0, 200);
      if (!c.detail.empty()) EXPECT_EQ(detail, c.detail);
      EXPECT_FALSE(body.contains("pair_token")) << "a refusal handed out the pairing token";
    }
    if (c.check) c.check(a);
    EXPECT_EQ(db_dump(agent.data_dir()), before) << "the vault changed";
    const OJson health_after = api.health();
    EXPECT_EQ(health_after.value("unlocked", OJson()), health_before.value("unlocked", OJson()))
        << "the lock state changed";
    EXPECT_EQ(health_after.value("configured", OJson()), health_before.value("configured", OJson()));
  }
}

// One JSON value of each kind; a rule names the kinds its member accepts, every other
// kind is a wrong type there.
const std::vector<std::pair<std::string, std::string>>& wrong_values() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"integer", "5"},        {"fraction", "1.5"},   {"true", "true"},
      {"array", "[\"x\"]"},    {"object", "{\"a\": \"x\"}"}, {"string", "\"x\""},
      {"null", "null"},        {"big integer", "123456789012345678901234567890"},
  };
  return v;
}

struct MemberRule {
  std::string route;
  std::string member;          // for the name of the case
  std::string body_template;   // "@" is replaced by the wrong value
  std::set<std::string> accepted;  // kinds that are not wrong for this member
  int status;
  std::string detail;
};

std::vector<Case> wrong_type_cases(const std::vector<MemberRule>& rules) {
  std::vector<Case> out;
  for (const auto& r : rules) {
    for (const auto& [kind, value] : wrong_values()) {
      if (r.accepted.contains(kind)) continue;
      std::string body = r.body_template;
      body.replace(body.find('@'), 1, value);
      out.push_back(req(r.route + " " + r.member + " = " + kind, post(r.route, body), {r.status}, r.detail));
    }
  }
  return out;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string s;
  s.reserve(depth * 7);
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\": ";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// A gzip stream of `n` zero bytes (about a thousandth of n).
std::string gzip_of_zeros(std::size_t n) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1u << 20, '\0');
  std::string out;
  char buf[1u << 16];
  std::size_t left = n;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

class HostileInput : public ::testing::Test {
 protected:
  static AgentProcess::Options options() {
    AgentProcess::Options o;
    o.env["NER_MODEL_PATH"] = "/nonexistent/orv-no-model";
    return o;
  }
  HostileInput() : agent(options()), api(agent) {
    recovery = api.setup(kPassword);
    EXPECT_EQ(api.post("/mask/text", {{"text", "Müvekkil 12345678901, ayse@ornek.com.tr"}}).status, 200);
    blob = api.get("/backup/export").body["blob"];
  }
  // The agent still serves: old tokens resolve and a new value is masked as before.
  void expect_still_serving() {
    EXPECT_FALSE(agent.wait_exit(std::chrono::milliseconds(0)).has_value()) << agent.stderr_text();
    const Answer un = api.post("/unmask/tokens", {{"tokens", {"[TCKN_1]", "[EPOSTA_1]"}}});
    EXPECT_EQ(un.status, 200) << un.body.dump();
    EXPECT_EQ(un.body.value("map", OJson()),
              OJson({{"[TCKN_1]", "12345678901"}, {"[EPOSTA_1]", "ayse@ornek.com.tr"}}));
    const Answer masked = api.post("/mask/text", {{"text", "12345678901"}});
    EXPECT_EQ(masked.body.value("masked_text", OJson()), "[TCKN_1]") << masked.body.dump();
  }
  // The exported blob as import body text, with `edit` applied to the blob first.
  std::string import_body(const std::function<void(OJson&)>& edit, const std::string& password = kPassword) {
    OJson b = blob;
    edit(b);
    return OJson({{"blob", b}, {"password", password}}).dump();
  }

  AgentProcess agent;
  Api api;
  std::string recovery;
  OJson blob;
};

// The POST routes that read a JSON object body.
const std::vector<std::string> kBodyRoutes = {"/unlock", "/change-password", "/mask/text",
                                              "/mask/fields", "/unmask/tokens", "/backup/import"};

TEST_F(HostileInput, BodiesOfTheWrongFormAreRefused) {
  std::vector<Case> cases;
  for (const auto& route : kBodyRoutes) {
    Request empty = post(route, "");
    cases.push_back(req(route + " 0 bytes, application/json", empty, {400}, kBadBody));
    Request bare = empty;
    bare.json = false;
    cases.push_back(req(route + " 0 bytes, no Content-Type", bare, {415}, kMediaType));
    Request plain = post(route, "{\"password\": \"parola-1\", \"text\": \"12345678901\"}");
    plain.json = false;
    plain.headers = {"Content-Type: text/plain;charset=UTF-8"};
    cases.push_back(req(route + " JSON as text/plain", plain, {415}, kMediaType));
    Request form = post(route, "password=parola-1&text=12345678901");
    form.json = false;
    form.headers = {"Content-Type: application/x-www-form-urlencoded"};
    cases.push_back(req(route + " form body", form, {415}, kMediaType));
    Request multi = post(route, "--b\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\n12345678901\r\n--b--\r\n");
    multi.json = false;
    multi.headers = {"Content-Type: multipart/form-data; boundary=b"};
    cases.push_back(req(route + " multipart body", multi, {415}, kMediaType));
    for (const char* not_object : {"[]", "null", "\"metin\"", "12345678901", "{\"text\": \"x\"} fazla", "{\"text\": "}) {
      cases.push_back(req(route + " body " + not_object, post(route, not_object), {400}, kBadBody));
    }
  }
  // /setup on a configured vault answers 409 before it looks at the body at all.
  Request setup = post("/setup", "");
  setup.json = false;
  cases.push_back(req("/setup 0 bytes on a configured vault", setup, {409}, kConfigured));
  run_table(agent, cases);
  expect_still_serving();

  // The same forms on a vault that is not set up yet: /setup reads the body.
  AgentProcess fresh(options());
  std::vector<Case> fresh_cases = {
      req("/setup 0 bytes, application/json", post("/setup", ""), {400}, kBadBody),
      req("/setup body []", post("/setup", "[]"), {400}, kBadBody),
  };
  Request plain = post("/setup", "{\"password\": \"parola-1\"}");
  plain.json = false;
  plain.headers = {"Content-Type: text/plain"};
  fresh_cases.push_back(req("/setup JSON as text/plain", plain, {415}, kMediaType));
  run_table(fresh, fresh_cases);
  EXPECT_EQ(Api(fresh).health()["configured"], false);
}

TEST_F(HostileInput, InvalidUtf8AndLoneSurrogatesAreRefused) {
  const std::vector<std::pair<std::string, std::string>> bad_strings = {
      {"byte FF", "a\xff" "b"},
      {"overlong '/' (C0 AF)", "\xc0\xaf"},
      {"UTF-8 encoded surrogate (ED A0 80)", "\xed\xa0\x80"},
      {"truncated sequence (E2 82)", "x\xe2\x82"},
      {"code point above U+10FFFF (F4 90 80 80)", "\xf4\x90\x80\x80"},
      {"lone high surrogate \\ud800", "\\ud800"},
      {"lone low surrogate \\udc00", "\\udc00"},
      {"high surrogate before a letter \\ud800\\u0041", "\\ud800\\u0041"},
      {"reversed pair \\udc00\\ud800", "\\udc00\\ud800"},
  };
  struct Place {
    std::string route, member, tmpl;
  };
  const std::vector<Place> places = {
      {"/unlock", "password", "{\"password\": \"@\"}"},
      {"/change-password", "new_password", "{\"current_password\": \"parola-1\", \"new_password\": \"@\"}"},
      {"/mask/text", "text", "{\"text\": \"12345678902 @\"}"},
      {"/mask/text", "scope", "{\"text\": \"12345678902\", \"scope\": \"@\"}"},
      {"/mask/text", "member name", "{\"te@xt\": \"12345678902\"}"},
      {"/mask/fields", "value", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}, "
       "\"b\": {\"value\": \"@\"}}}"},
      {"/mask/fields", "field key", "{\"fields\": {\"@\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}}}"},
      {"/unmask/tokens", "token", "{\"tokens\": [\"[TCKN_1]\", \"@\"]}"},
      {"/backup/import", "password", "{\"password\": \"@\", \"blob\": {\"slots\": {\"password\": {}}}}"},
  };
  std::vector<Case> cases;
  for (const auto& p : places) {
    for (const auto& [what, bad] : bad_strings) {
      std::string body = p.tmpl;
      body.replace(body.find('@'), 1, bad);
      cases.push_back(req(p.route + " " + p.member + ": " + what, post(p.route, body), {400}, kBadBody));
    }
  }
  run_table(agent, cases);
  expect_still_serving();
}

TEST_F(HostileInput, DeepNestingIsRefused) {
  std::vector<Case> cases = {
      req("/mask/text body of 100000 nested arrays", post("/mask/text", nested_arrays(100000)), {400}, kBadBody),
      req("/mask/text text = 100000 nested arrays",
          post("/mask/text", "{\"text\": " + nested_arrays(100000) + "}"), {400}, kBadBody),
      req("/mask/text text = 100000 nested objects",
          post("/mask/text", "{\"text\": " + nested_objects(100000) + "}"), {400}, kBadBody),
      req("/mask/text text = 513 nested arrays (one past the limit)",
          post("/mask/text", "{\"text\": " + nested_arrays(512) + "}"), {400}, kBadBody),
      req("/mask/fields value = 100000 nested arrays",
          post("/mask/fields", "{\"fields\": {\"a\": {\"value\": " + nested_arrays(100000) + "}}}"), {400}, kBadBody),
      req("/unmask/tokens tokens = 100000 nested arrays",
          post("/unmask/tokens", "{\"tokens\": " + nested_arrays(100000) + "}"), {400}, kBadBody),
      req("/unlock 100000 unclosed arrays", post("/unlock", "{\"password\": " + std::string(100000, '[')), {400},
          kBadBody),
      req("/backup/import blob = 100000 nested objects",
          post("/backup/import", "{\"blob\": " + nested_objects(100000) + "}"), {400}, kBadBody),
  };
  // Within the limit the nesting itself is no reason to refuse: the member is just of
  // the wrong type.
  cases.push_back(req("/mask/text text = 500 nested arrays (within the limit)",
                      post("/mask/text", "{\"text\": " + nested_arrays(500) + "}"), {400}, kWrongType));
  run_table(agent, cases);
  expect_still_serving();
}

TEST_F(HostileInput, HugeBodiesAreRefusedOrAnsweredWithoutHarm) {
  const auto big_text = [](char c) { return std::string(kBig, c); };
  std::vector<Case> cases;
  cases.push_back(req("/mask/text text of 50 MB without personal data",
                      post("/mask/text", "{\"text\": \"" + big_text('a') + "\"}"), {200}, "",
                      [](const RawAnswer& a) {
                        const OJson b = OJson::parse(a.body);
                        EXPECT_EQ(b["masked_count"], 0);
                        EXPECT_EQ(b["masked_text"].get_ref<const std::string&>().size(), kBig);
                      }));
  cases.push_back(req("/unlock password of 50 MB", post("/unlock", "{\"password\": \"" + big_text('p') + "\"}"),
                      {401}, kWrongSecret));
  cases.push_back(req("/unmask/tokens one token of 50 MB",
                      post("/unmask/tokens", "{\"tokens\": [\"[" + big_text('T') + "]\"]}"), {200}, "",
                      [](const RawAnswer& a) {
                        const OJson b = OJson::parse(a.body);
                        EXPECT_EQ(b["map"], OJson::object());
                        EXPECT_EQ(b["missing"].size(), 1u);
                      }));
  cases.push_back(req("/mask/text 50 MB string with a byte FF at the end",
                      post("/mask/text", "{\"text\": \"" + big_text('a') + "\xff\"}"), {400}, kBadBody));
  cases.push_back(req("/mask/fields 50 MB member name",
                      post("/mask/fields", "{\"fields\": {\"" + big_text('k') + "\": 5}}"), {400}, kWrongType));
  // Content-Length above the agent's limit: refused before any of the body is read.
  Request over = post("/mask/text", "");
  over.length = false;
  over.headers = {"Content-Length: 300000000"};
  cases.push_back(req("/mask/text Content-Length 300 MB (nothing sent)", over, {413}, kTooLarge));

  // A web page may send text/plain bodies cross-site without a preflight: one that no
  // handler would read must be refused before it is read, not held in memory first.
  // Announced and never sent, it can only be refused unread.
  Request foreign_plain = post("/mask/text", "");
  foreign_plain.json = false;
  foreign_plain.paired = false;
  foreign_plain.length = false;
  foreign_plain.headers = {"Origin: https://evil.example", "Content-Type: text/plain",
                           "Content-Length: 200000000"};
  cases.push_back(req("/mask/text text/plain body of 200 MB from a foreign page (announced, not sent)",
                      foreign_plain, {415}, kMediaType));
  // Routes that read no body, /setup on a configured vault and paths that no route
  // serves refuse such a body unread as well.
  const auto announced = [](std::string method, std::string path) {
    Request r = post(std::move(path), "");
    r.method = std::move(method);
    r.json = false;
    r.paired = false;
    r.length = false;
    r.headers = {"Origin: https://evil.example", "Content-Type: text/plain", "Content-Length: 200000000"};
    return r;
  };
  cases.push_back(req("/lock text/plain body of 200 MB (announced, not sent)", announced("POST", "/lock"), {413},
                      kTooLarge));
  cases.push_back(req("/setup on a configured vault, text/plain body of 200 MB (announced, not sent)",
                      announced("POST", "/setup"), {409}, kConfigured));
  cases.push_back(req("POST to an unknown path, body of 200 MB (announced, not sent)",
                      announced("POST", "/no/such/path"), {404}, msg::kNotFound));
  cases.push_back(req("GET /health with a body of 200 MB (announced, not sent)", announced("GET", "/health"), {413},
                      kTooLarge));
  // Neither Content-Length nor Transfer-Encoding: the body would be read until the peer
  // closes, past every limit. Refused before reading.
  for (const char* path : {"/mask/text", "/lock"}) {
    cases.push_back(Case{std::string(path) + " body of 100 MB with no length",
                         [path](int port, const std::string& token) {
                           Request r = post(path, "");
                           r.length = false;
                           std::vector<Piece> p = build(r, port, token);
                           p.push_back({std::string(1u << 20, ' '), 100});
                           return p;
                         },
                         {411},
                         msg::kLengthRequired,
                         {}});
  }
  // A compressed body must not get past the size limit: 300 MB of zeros in a 0.3 MB
  // gzip stream. Compressed request bodies are refused before they are read.
  cases.push_back(Case{"/mask/text gzip body inflating to 300 MB",
                       [](int port, const std::string& token) {
                         std::string gz = gzip_of_zeros(300000000);
                         Request r = post("/mask/text", gz);
                         r.headers = {"Content-Encoding: gzip"};
                         return build(r, port, token);
                       },
                       {415},
                       kAnyDetail,
                       {}});
  Request brotli = post("/mask/text", "\x0b\x05\x80{\"text\": \"x\"}\x03");
  brotli.headers = {"Content-Encoding: br"};
  cases.push_back(req("/mask/text brotli body", brotli, {415}, kAnyDetail));
  // Chunked bodies carry no length to check in advance: 300 MB in 1 MB chunks.
  cases.push_back(Case{"/mask/text chunked body of 300 MB",
                       [](int port, const std::string& token) {
                         Request r = post("/mask/text", "");
                         r.length = false;
                         r.headers = {"Transfer-Encoding: chunked"};
                         std::vector<Piece> p = build(r, port, token);
                         p.push_back({"100000\r\n" + std::string(0x100000, ' ') + "\r\n", 300});
                         p.push_back({"0\r\n\r\n", 1});
                         return p;
                       },
                       {411, 413},
                       kAnyDetail,
                       {}});
  run_table(agent, cases);
  expect_still_serving();
}

TEST_F(HostileInput, MembersOfEveryWrongTypeAreRefusedOnEveryRoute) {
  const std::set<std::string> text_or_null = {"string", "null"};
  const std::set<std::string> text = {"string"};
  const std::vector<MemberRule> rules = {
      {"/unlock", "recovery_code", "{\"recovery_code\": @, \"password\": \"parola-1\"}", text_or_null, 400, kWrongType},
      {"/unlock", "password", "{\"password\": @}", text, 400, kWrongType},
      {"/unlock", "user_id", "{\"password\": \"parola-1\", \"user_id\": @}", text_or_null, 400, kWrongType},
      {"/change-password", "recovery_code", "{\"recovery_code\": @, \"current_password\": \"parola-1\", "
       "\"new_password\": \"yeni-parola\"}", text_or_null, 400, kWrongType},
      {"/change-password", "current_password", "{\"current_password\": @, \"new_password\": \"yeni-parola\"}",
       text, 400, kWrongType},
      {"/change-password", "new_password", "{\"current_password\": \"parola-1\", \"new_password\": @}", text, 400,
       kWrongType},
      {"/mask/text", "text", "{\"text\": @}", text, 400, kWrongType},
      {"/mask/text", "scope", "{\"text\": \"12345678903\", \"scope\": @}", text, 400, kWrongType},
      {"/mask/text", "user_id", "{\"text\": \"12345678903\", \"user_id\": @}", text_or_null, 400, kWrongType},
      // Empty values (null, false, 0, "", [], {}) mean "no fields"; objects are fields.
      {"/mask/fields", "fields", "{\"fields\": @}", {"object", "null"}, 400, kWrongType},
      {"/mask/fields", "field spec", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}, \"b\": @}}",
       {"object", "null"}, 400, kWrongType},
      // Texts and integers are values; a fraction is written out as text.
      {"/mask/fields", "value", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}, "
       "\"b\": {\"value\": @}}}", {"string", "null", "integer", "big integer", "fraction"}, 400, kWrongType},
      {"/mask/fields", "scope", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}, "
       "\"b\": {\"value\": \"12345678903\", \"scope\": @}}}", text, 400, kWrongType},
      {"/mask/fields", "type", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}, "
       "\"b\": {\"value\": \"12345678903\", \"type\": @}}}", text_or_null, 400, kWrongType},
      {"/mask/fields", "user_id", "{\"fields\": {\"a\": {\"value\": \"Yeni Kişi\", \"type\": \"KISI\"}}, "
       "\"user_id\": @}", text_or_null, 400, kWrongType},
      {"/unmask/tokens", "tokens", "{\"tokens\": @}", {"array", "null"}, 400, kWrongType},
      {"/unmask/tokens", "tokens element", "{\"tokens\": [\"[TCKN_1]\", @]}", text, 400, kWrongType},
      {"/unmask/tokens", "user_id", "{\"tokens\": [\"[TCKN_1]\"], \"user_id\": @}", text_or_null, 400, kWrongType},
      // Import: a secret of another type is a wrong secret, a blob that is no object an
      // internal error (as the backup rules have it); both before anything is written.
      {"/backup/import", "user_id", "{\"user_id\": @, \"password\": \"parola-1\"}", text_or_null, 400, kWrongType},
      {"/backup/import", "blob", "{\"blob\": @, \"password\": \"parola-1\"}", {"object", "null"}, 500, kInternal},
  };
  std::vector<Case> cases = wrong_type_cases(rules);
  // The blob's own members need the exported blob.
  for (const auto& [kind, value] : wrong_values()) {
    const std::string blob_text = blob.dump();
    auto with_member = [&](const std::string& name) {
      OJson b = blob;
      b[name] = "@@";
      std::string s = b.dump();
      s.replace(s.find("\"@@\""), 4, value);
      return s;
    };
    if (kind != "null" && kind != "object") {
      cases.push_back(req("/backup/import slots = " + kind,
                          post("/backup/import", "{\"blob\": " + with_member("slots") + ", \"password\": \"parola-1\"}"),
                          {401}, kWrongSecret));
    }
    if (kind != "string") {
      cases.push_back(req("/backup/import mappings_ct = " + kind + " (right password)",
                          post("/backup/import",
                               "{\"blob\": " + with_member("mappings_ct") + ", \"password\": \"parola-1\"}"),
                          {500}, kInternal));
    }
    if (kind != "string" && kind != "null") {
      cases.push_back(req("/backup/import password = " + kind,
                          post("/backup/import", "{\"blob\": " + blob_text + ", \"password\": " + value + "}"), {401},
                          kWrongSecret));
      cases.push_back(req("/backup/import recovery_code = " + kind,
                          post("/backup/import", "{\"blob\": " + blob_text + ", \"recovery_code\": " + value + "}"),
                          {401}, kWrongSecret));
    }
  }
  run_table(agent, cases);
  expect_still_serving();

  // /setup reads its members only on a vault that is not set up yet.
  AgentProcess fresh(options());
  const std::vector<MemberRule> setup_rules = {
      {"/setup", "password", "{\"password\": @}", text, 400, kWrongType},
      {"/setup", "user_id", "{\"password\": \"parola-1\", \"user_id\": @}", text_or_null, 400, kWrongType},
  };
  run_table(fresh, wrong_type_cases(setup_rules));
  EXPECT_EQ(Api(fresh).health()["configured"], false);
}

TEST_F(HostileInput, HeadersWithCrLfAndForeignHostsAreRefused) {
  auto raw = [](std::string name, std::string text, std::set<int> statuses, std::string detail,
                std::function<void(const RawAnswer&)> check = {}) {
    return Case{std::move(name),
                [text = std::move(text)](int port, const std::string& token) {
                  std::string t = text;
                  for (std::size_t at; (at = t.find("{T}")) != std::string::npos;) t.replace(at, 3, token);
                  for (std::size_t at; (at = t.find("{T1}")) != std::string::npos;) t.replace(at, 4, token.substr(0, 16));
                  for (std::size_t at; (at = t.find("{T2}")) != std::string::npos;) t.replace(at, 4, token.substr(16));
                  for (std::size_t at; (at = t.find("{P}")) != std::string::npos;) t.replace(at, 3, std::to_string(port));
                  return std::vector<Piece>{{t, 1}};
                },
                std::move(statuses), std::move(detail), std::move(check)};
  };
  const std::string end = "Connection: close\r\nContent-Length: 0\r\n\r\n";
  const auto no_injected_header = [](const RawAnswer& a) {
    EXPECT_FALSE(a.has_header("X-Evil")) << a.head;
    EXPECT_FALSE(a.has_header("Set-Cookie")) << a.head;
    EXPECT_FALSE(a.has_header("Access-Control-Allow-Origin")) << a.head;
  };
  Request foreign = post("/mask/text", "{\"text\": \"12345678904\"}");
  foreign.host = false;
  foreign.headers = {"Host: evil.example"};
  Request rebound = foreign;
  rebound.headers = {"Host: 127.0.0.1.evil.example:80"};
  Request two_hosts = foreign;
  two_hosts.host = true;
  std::vector<Case> cases = {
      raw("GET /health with Host evil.example", "GET /health HTTP/1.1\r\nHost: evil.example\r\n" + end, {403},
          kForeignHost),
      raw("GET /health with Host localhost at another port",
          "GET /health HTTP/1.1\r\nHost: localhost:1\r\n" + end, {403}, kForeignHost),
      req("POST /mask/text with Host evil.example", foreign, {403}, kForeignHost),
      req("POST /mask/text with Host 127.0.0.1.evil.example", rebound, {403}, kForeignHost),
      req("POST /mask/text with its own Host and a second foreign one", two_hosts, {403}, kForeignHost),
      raw("Host with a bare CR inside", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\revil.example\r\n" + end, {403},
          kForeignHost),
      raw("Host with a NUL inside", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{P}\0.evil\r\n"s + end,
          {403}, kForeignHost),
      raw("X-ORV-Pair token + bare LF + injected header",
          "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: {T}\nX-Evil: 1\r\n" + end, {401}, kPairing,
          no_injected_header),
      raw("X-ORV-Pair token + bare CR + injected header",
          "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: {T}\rX-Evil: 1\r\n" + end, {401}, kPairing,
          no_injected_header),
      // The server drops a folded continuation line, so only the first half counts.
      raw("X-ORV-Pair split in two by an obsolete line fold",
          "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: {T1}\r\n {T2}\r\n" + end, {401}, kPairing),
      // The comparison is exact: bytes after a NUL count like any others.
      raw("X-ORV-Pair token + NUL + junk",
          "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: {T}\0junk\r\n"s + end, {401},
          kPairing),
      raw("X-ORV-Pair twice: the right token, then another",
          "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: {T}\r\nX-ORV-Pair: x\r\n" + end, {401}, kPairing),
      raw("X-ORV-Pair of 100 kB", "POST /lock HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ORV-Pair: " +
                                        std::string(100000, 'a') + "\r\n" + end,
          {400}, msg::kBadRequest),
      raw("Origin with CR + Set-Cookie on GET /health",
          "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://orvanta.com.tr\rSet-Cookie: a=b\r\n" + end,
          {200}, "", no_injected_header),
      raw("Origin with CR + header on a preflight",
          "OPTIONS /mask/text HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://orvanta.com.tr\rX-Evil: 1\r\n"
          "Access-Control-Request-Method: POST\r\n" + end,
          {403}, msg::kOriginNotAllowed, no_injected_header),
      raw("request line with a bare CR in the path", "GET /health\r HTTP/1.1\r\nHost: 127.0.0.1\r\n" + end,
          {404}, msg::kNotFound),
      raw("path with an encoded NUL", "GET /health%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + end, {404},
          msg::kNotFound),
  };
  run_table(agent, cases);
  expect_still_serving();
}

// A body that a GET or a preflight carries is never read, so the agent closes the
// connection after the answer; the answer says so, or a kept-alive client would send its
// next request into a closed socket. The requests here ask to keep the connection.
TEST_F(HostileInput, AnswersBeforeAClosedConnectionSaySo) {
  const auto says_close = [](const RawAnswer& a) {
    std::string head = a.head;
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("\r\nconnection: close") != std::string::npos;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
  const struct {
    std::string why;
    std::string request;
    bool closes;
  } cases[] = {
      {"GET /health without a body", "GET /health HTTP/1.1\r\n" + host + "\r\n", false},
      {"GET /health with an unread body", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde",
       true},
      {"preflight with an unread body",
       "OPTIONS /mask/text HTTP/1.1\r\n" + host +
           "Origin: https://orvanta.com.tr\r\nAccess-Control-Request-Method: POST\r\nContent-Length: 3\r\n\r\nabc",
       true},
      {"refused with an unread body", "GET /no/such/path HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
       true},
  };
  for (const auto& c : cases) {
    const RawAnswer a = exchange(agent.port(), {{c.request, 1}});
    ASSERT_NE(a.status, 0) << c.why;
    EXPECT_EQ(says_close(a), c.closes) << c.why << "\n" << a.head;
    if (c.closes) EXPECT_FALSE(a.has_header("Keep-Alive")) << c.why << "\n" << a.head;
  }
  expect_still_serving();
}

// The request reader takes the first Content-Length and reads it with a sign: a second,
// different length or a signed one would let the rest of this body be read as a request
// of its own (here one that asks for the pairing token).
TEST_F(HostileInput, ContentLengthsThatDisagreeOrCarryASignAreRefused) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string body = "{}" + smuggled;
  const auto with_lengths = [&](std::vector<std::string> lengths) {
    Request r = post("/mask/text", body);
    r.length = false;
    for (auto& l : lengths) r.headers.push_back("Content-Length: " + l);
    return r;
  };
  const std::string all = std::to_string(body.size());
  const auto nothing_smuggled = [](const RawAnswer& a) {
    EXPECT_EQ(a.body.find("pair_token"), std::string::npos) << a.body;
  };
  std::vector<Case> cases = {
      req("two lengths, the short one first", with_lengths({"2", all}), {400}, msg::kBadContentLength,
          nothing_smuggled),
      req("two lengths, the long one first", with_lengths({all, "2"}), {400}, msg::kBadContentLength,
          nothing_smuggled),
      req("a length with a plus sign", with_lengths({"+2"}), {400}, msg::kBadContentLength, nothing_smuggled),
      req("a length with a minus sign", with_lengths({"-0"}), {400}, msg::kBadContentLength, nothing_smuggled),
      req("a length as a list", with_lengths({"2, 2"}), {400}, msg::kBadContentLength, nothing_smuggled),
      req("a length of hex digits", with_lengths({"0x2"}), {400}, msg::kBadContentLength, nothing_smuggled),
  };
  run_table(agent, cases);
  // The same length twice is one length.
  Request twice = post("/unmask/tokens", R"({"tokens": ["[TCKN_1]"]})");
  twice.length = false;
  twice.headers = {"Content-Length: " + std::to_string(twice.body.size()),
                   "Content-Length: " + std::to_string(twice.body.size())};
  const RawAnswer a = exchange(agent.port(), build(twice, agent.port(), api.token()));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("12345678901"), std::string::npos) << a.body;
  expect_still_serving();
}

// A caller's field type becomes part of a token that goes to the cloud: one that could
// pass for another token or for text around it, that the token pattern cannot read, or
// that carries a value is refused, and nothing is stored.
TEST_F(HostileInput, FieldTypesThatCouldForgeATokenOrCarryAValueAreRefused) {
  const auto fields = [](const std::string& type) {
    return post("/mask/fields", OJson({{"fields", {{"ad", {{"value", "Ahmet Yılmaz"}, {"type", type}}}}}}).dump());
  };
  std::vector<Case> cases;
  for (const std::string type :
       {"ZZZ 10000000146"s, "X] [TCKN"s, "A[B"s, "A]"s, "A\tB"s, "A\nB"s, "A\x01"s, "A\x7f"s, "A\u0085B"s,
        "A\u00a0B"s, "A\u3000B"s, std::string(65, 'A'), std::string(40, 'A') + std::string(25, 'x'),
        "MÜVEKKİL-ADI"s, std::string(64, 'A'), std::string(33, 'A'), "kişi"s, "10000000146"s, "KISI_10000000146"s,
        "K"s}) {
    cases.push_back(req("type " + OJson(type).dump(), fields(type), {400}, msg::kBadFieldType));
  }
  run_table(agent, cases);
  // The types of the rule: each one token of its own type.
  for (const std::string type : {"AD_SOYAD"s, "KISI"s, "VKN"s, "MÜVEKKİL_ADI"s, std::string(32, 'A')}) {
    const Answer a = api.post("/mask/fields", {{"fields", {{"ad", {{"value", "Ahmet " + type}, {"type", type}}}}}});
    ASSERT_EQ(a.status, 200) << type << ": " << a.body.dump();
    const std::string token = a.body["fields"]["ad"];
    EXPECT_EQ(token.rfind("[" + type + "_", 0), 0u) << type << ": " << token;
  }
  expect_still_serving();
}

TEST_F(HostileInput, ForeignSlotSetsAndTamperedMappingsAreRefused) {
  auto iters = [&](const std::string& name, const std::string& slot, const std::string& value,
                   const std::string& secret_member, const std::string& secret) {
    OJson b = blob;
    b["slots"][slot]["iters"] = "@@";
    std::string s = b.dump();
    s.replace(s.find("\"@@\""), 4, value);
    return req(name, post("/backup/import", "{\"blob\": " + s + ", \"" + secret_member + "\": \"" + secret + "\"}"),
               {401}, kWrongSecret);
  };
  const std::string ct = blob["mappings_ct"];
  std::string flipped = ct;
  flipped[ct.size() / 2] = flipped[ct.size() / 2] == 'A' ? 'B' : 'A';
  std::vector<Case> cases = {
      // More rounds than the crypto core allows are refused before any derivation.
      iters("password slot iters = 10^15", "password", "1000000000000000", "password", kPassword),
      iters("password slot iters = 2^63 - 1", "password", "9223372036854775807", "password", kPassword),
      iters("password slot iters = 2^64 (big integer)", "password", "18446744073709551616", "password", kPassword),
      iters("password slot iters = 10000001", "password", "10000001", "password", kPassword),
      iters("recovery slot iters = 10^12", "recovery", "1000000000000", "recovery_code", recovery),
      iters("password slot iters = 0", "password", "0", "password", kPassword),
      iters("password slot iters = -600000", "password", "-600000", "password", kPassword),
      iters("password slot iters = 6e5 (fraction form)", "password", "6e5", "password", kPassword),
      iters("password slot iters = \"600000\"", "password", "\"600000\"", "password", kPassword),
      // Allowed, and slow: one derivation of almost ten million rounds (the wrapped key
      // was made with 600000, so it does not open).
      iters("password slot iters = 9999999 (allowed; slow)", "password", "9999999", "password", kPassword),
      req("mappings_ct with one character changed (right password)",
          post("/backup/import", import_body([&](OJson& b) { b["mappings_ct"] = flipped; })), {500}, kInternal),
      req("mappings_ct cut short (right password)",
          post("/backup/import", import_body([&](OJson& b) { b["mappings_ct"] = ct.substr(0, 20); })), {500},
          kInternal),
      req("mappings_ct empty (right password)",
          post("/backup/import", import_body([&](OJson& b) { b["mappings_ct"] = ""; })), {500}, kInternal),
      req("mappings_ct not base64 (right password)",
          post("/backup/import", import_body([&](OJson& b) { b["mappings_ct"] = "çok gizli"; })), {500}, kInternal),
      req("mappings_ct missing (right password)",
          post("/backup/import", import_body([&](OJson& b) { b.erase("mappings_ct"); })), {500}, kInternal),
      req("slots without a password slot",
          post("/backup/import", import_body([&](OJson& b) { b["slots"].erase("password"); })), {401}, kWrongSecret),
      req("password slot with a wrapped key of the wrong length",
          post("/backup/import", import_body([&](OJson& b) { b["slots"]["password"]["wrapped"] = "AAAA"; })), {401},
          kWrongSecret),
      req("slots empty", post("/backup/import", import_body([&](OJson& b) { b["slots"] = OJson::object(); })), {400},
          msg::kInvalidBackup),
  };
  run_table(agent, cases);
  expect_still_serving();
}

// Values of a foreign blob that the agent stores must come back unchanged in the next
// export: a 30-digit integer is a JSON number, not an internal binary form.
TEST_F(HostileInput, BigIntegersOfAnImportedBlobComeBackUnchanged) {
  std::string body = import_body([](OJson& b) {
    b["fingerprint"] = "@@";
    b["slots"]["extra"] = {{"iters", "@@"}};
  });
  for (std::size_t at; (at = body.find("\"@@\"")) != std::string::npos;) {
    body.replace(at, 4, "123456789012345678901234567890");
  }
  ASSERT_EQ(api.post_raw("/backup/import", body, "application/json").status, 200);
  // Read as text: a JSON reader would turn the number into a double.
  const auto r = agent.client().Get("/backup/export", {{"X-ORV-Pair", api.token()}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(std::regex_search(r->body, std::regex(R"("fingerprint": ?123456789012345678901234567890[,}])")))
      << r->body;
  EXPECT_TRUE(std::regex_search(r->body, std::regex(R"("extra": ?\{"iters": ?123456789012345678901234567890\})")))
      << r->body;
}

}  // namespace
}  // namespace orv::testing
