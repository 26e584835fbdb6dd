// Start-up, configuration, GET /health, the pairing guard and the server's own refusals,
// against the real binary.
#include "api_client.h"
#include "support/expectations.h"
#include "support/raw_db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace orv::testing {
namespace {

using namespace std::chrono_literals;

// Starts the real agent process and judges it from outside: by its HTTP answers, its exit status
// and stderr, and the files in its data directory. Where a start is meant to fail, a test sets
// wait_ready to false, takes the status from wait_exit and only then reads stderr. Most requests
// go through the httplib client; raw_request writes bytes to a plain socket where the Host header
// or the request line itself is under test. A test that prepares or reuses a data directory hands
// over a TempDir through ORV_AGENT_DATA, declared ahead of the process so that it outlives it.
TEST(Health, AnswersOnANewDataDirectoryWithMembersInOrder) {
  AgentProcess agent;
  auto c = agent.client();
  auto r = c.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const auto body = body_json(r);
  // The names are compared as an ordered list, so a moved, missing or additional member fails
  // here.
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"ok", "version", "configured", "unlocked", "pair_token"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["version"], "1.0.0");
  EXPECT_EQ(body["configured"], false);
  EXPECT_EQ(body["unlocked"], false);
  const std::string token = body["pair_token"];
  // regex_match must cover the whole string, so 33 characters fail as 31 do. 32 characters of this
  // alphabet are what 24 bytes give in unpadded URL-safe Base64 (24 * 8 / 6 = 32).
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{32}"))) << token;
  // The data directory and the database were made, the file for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((agent.data_dir() / "yerel-kasa.db").c_str(), &st), 0);
  // Under Wine the Windows access list becomes Wine's own choice of bits (the owner's bits
  // for the group too); the Windows unit tests check the list itself.
  if (!agent_under_launcher()) EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST(Pairing, EveryStartHasItsOwnTokenAndAnOldOneIsRefused) {
  // Both starts use this one directory, so a token kept on disk would come back and make the two
  // equal.
  TempDir data;
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_DATA"] = data.path().string();
  std::string first;
  {
    // The inner scope ends the first agent before the second one opens the same directory.
    AgentProcess agent(opts);
    first = agent.pair_token();
  }
  AgentProcess agent(opts);
  const std::string second = agent.pair_token();
  EXPECT_NE(first, second);
  auto c = agent.client();

  struct Case {
    const char* name;
    // nullopt sends no header at all, while an empty string sends the header with an empty value;
    // both must be refused.
    std::optional<std::string> header;
    int status;
  };
  std::string one_letter_case = second;
  // Changes the first letter only, passing over digits, '-' and '_': "7aB" becomes "7AB". The
  // length and all other characters stay right, so a comparison that ignores case would accept it.
  for (char& ch : one_letter_case) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch);
      break;
    }
  }
  const Case cases[] = {
      {"earlier start's token", first, 401},
      {"no header", std::nullopt, 401},
      {"empty header", std::string(), 401},
      {"one letter in another case", one_letter_case, 401},
      {"token with a prefix", "x" + second, 401},
      {"right token", second, 200},
  };
  for (const auto& tc : cases) {
    httplib::Headers h;
    if (tc.header) h.emplace("X-ORV-Pair", *tc.header);
    // /lock suits as a probe because it answers 200 to the right token even though no vault was
    // set up here, so the status depends on the header alone.
    auto r = c.Post("/lock", h, "", "application/json");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 401) EXPECT_EQ(body_json(r)["detail"], msg::kPairingRequired) << tc.name;
  }
  // The header name is matched without regard to case.
  auto r = c.Post("/lock", {{"x-orv-pair", second}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_json(r), nlohmann::ordered_json({{"ok", true}}));
}

TEST(StartUp, BadPortStopsBeforeTheDataDirectoryExists) {
  // An empty value is an error and not a request for the default. 0 and 65536 lie just outside
  // 1..65535, and "8791x", "12 34", "1.5" and "0x1F" begin with digits, so a parser that stops at
  // the first odd character would take them.
  for (const char* port : {"", "abc", "8791x", "0", "65536", "-5", "12 34", "1.5", "0x1F"}) {
    TempDir scratch;
    const auto data = scratch.path() / "never" / "made";
    AgentProcess::Options opts;
    opts.env["ORV_AGENT_PORT"] = port;
    opts.env["ORV_AGENT_DATA"] = data.string();
    opts.wait_ready = false;
    AgentProcess agent(opts);
    const auto status = agent.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << port;
    EXPECT_NE(*status, 0) << port;
    // The upper of the two missing levels is checked, so a path created only in part is noticed
    // too.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "never")) << port;
    const std::string err = agent.stderr_text();
    EXPECT_NE(err.find("ORV_AGENT_PORT"), std::string::npos) << err;
    // Exactly one newline means the reason is a single line, with no second message after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(StartUp, PortIsTrimmedAndMaySignItself) {
  // The number is picked beforehand because the test must know where to ask. Both texts name the
  // same port, so the agent of one round has to be gone before the next round starts; it is
  // destroyed at the end of the loop body.
  const int port = free_port();
  // The first text opens with a no-break space, two bytes in UTF-8, which trimming by ASCII white
  // space alone would leave in place.
  for (const std::string text : {"\u00a0 " + std::to_string(port) + "\t\n", "+" + std::to_string(port)}) {
    AgentProcess::Options opts;
    opts.env["ORV_AGENT_PORT"] = text;
    opts.wait_ready = false;
    AgentProcess agent(opts);
    bool answered = false;
    // Polls for readiness itself, as wait_ready is off: up to 200 tries with pauses of 20 ms, so
    // about 4 seconds at least before it gives up.
    for (int i = 0; i < 200 && !answered; ++i) {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Get("/health");
      answered = r && r->status == 200;
      if (!answered) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(answered) << text << agent.stderr_text();
  }
}

TEST(StartUp, DataDirectoryAndDatabaseFailuresEndTheProcess) {
  TempDir scratch;
  std::ofstream(scratch.path() / "file") << "x";
  // A directory under the database's name: the data directory itself is usable and only opening
  // the database can fail.
  std::filesystem::create_directories(scratch.path() / "dbdir" / "yerel-kasa.db");
  std::filesystem::create_directories(scratch.path() / "garbage");
  // The file has no SQLite header. SQLite opens files lazily, so this comes to light only when the
  // content is first read.
  std::ofstream(scratch.path() / "garbage" / "yerel-kasa.db") << std::string(4096, 'x');
  // The first three cases must fail at the data directory (empty value, a plain file, a path below
  // a plain file), the last two at the database, each with its own message.
  struct Case {
    std::string data;
    const char* expect;
  } cases[] = {
      {"", msg::kDataDirFailed},
      {(scratch.path() / "file").string(), msg::kDataDirFailed},
      {(scratch.path() / "file" / "below").string(), msg::kDataDirFailed},
      {(scratch.path() / "dbdir").string(), msg::kDatabaseFailed},
      {(scratch.path() / "garbage").string(), msg::kDatabaseFailed},
  };
  for (const auto& tc : cases) {
    AgentProcess::Options opts;
    opts.env["ORV_AGENT_DATA"] = tc.data;
    opts.wait_ready = false;
    AgentProcess agent(opts);
    const auto status = agent.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << tc.data;
    EXPECT_NE(*status, 0) << tc.data;
    const std::string err = agent.stderr_text();
    EXPECT_NE(err.find(tc.expect), std::string::npos) << tc.data << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(StartUp, PortInUseEndsTheProcess) {
  AgentProcess first;
  AgentProcess::Options opts;
  // The first agent lives until the test ends, so its port stays taken while the second tries to
  // bind it.
  opts.env["ORV_AGENT_PORT"] = std::to_string(first.port());
  opts.wait_ready = false;
  AgentProcess second(opts);
  const auto status = second.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.stderr_text().find(msg::kBindFailed), std::string::npos);
}

TEST(StartUp, NestedDataDirectoryIsCreatedAndAnExistingDatabaseReused) {
  TempDir scratch;
  const auto data = scratch.path() / "a" / "b" / "c";
  AgentProcess::Options opts;
  opts.env["ORV_AGENT_DATA"] = data.string();
  { AgentProcess agent(opts); }
  const auto db = data / "yerel-kasa.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  // Put a row and a setting in place with other permission bits, then start again.
  RawDb(db).exec(
      "INSERT INTO mappings(user_id, scope, entity_type, token, real_value, created_at) "
      "VALUES('u','clients','TCKN','[TCKN_1]','12345678901','2026-01-01T00:00:00+00:00');"
      "INSERT INTO vault_meta(k, v) VALUES('slots', '{}');");
  ::chmod(db.c_str(), 0640);
  {
    AgentProcess agent(opts);
    // The inserted 'slots' row alone turns configured to true, even with "{}" as its value.
    EXPECT_EQ(body_json(agent.client().Get("/health"))["configured"], true);
  }
  // The database is limited to its owner again at every start. (Wine keeps a file's access
  // list apart from its unix bits, which the chmod above changed alone: there the agent
  // finds the list still owner-only and rightly leaves the file be.)
  if (!agent_under_launcher()) {
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  // One row with its value as inserted: the second start neither recreated the table nor changed
  // what was in it.
  EXPECT_EQ(RawDb(db).one("SELECT count(*), max(real_value) FROM mappings"), "1|12345678901");
}

// Sends raw bytes and returns the whole answer (the connection is closed by the agent).
std::string raw_request(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connection gives an empty string, which then fails the callers' check of the status
    // line.
    return {};
  }
  timeval tv{1, 0};  // a kept-alive connection ends the read after a second
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), 0);
  std::string out;
  char buf[4096];
  // The answer may arrive in pieces. recv returns 0 once the agent closes and a negative value on
  // the timeout, and either one ends the loop with what was read so far.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(HostCheck, OnlyTheAgentsOwnHostNamesAreServed) {
  AgentProcess agent;
  const std::string port = std::to_string(agent.port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"127.0.0.1", 200},
      {"localhost", 200},         {"LOCALHOST:" + port, 200}, {"evil.example:" + port, 403},
      {"evil.example", 403},      {"127.0.0.1:1", 403},       {"127.0.0.1.nip.io:" + port, 403},
      {"[::1]:" + port, 403},
  };
  for (const auto& tc : cases) {
    const std::string answer = raw_request(
        agent.port(), "GET /health HTTP/1.1\r\nHost: " + tc.host + "\r\nConnection: close\r\n\r\n");
    // Twelve characters are "HTTP/1.1 " (nine) and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(tc.status)) << tc.host << answer;
    if (tc.status == 403) {
      EXPECT_NE(answer.find("\"detail\""), std::string::npos) << answer;
      // /health hands out the pairing token without asking for one, so a refusal by host must not
      // carry it.
      EXPECT_EQ(answer.find("pair_token"), std::string::npos) << answer;
    }
  }
  // Without a Host header the request is refused like a foreign one: nothing shows
  // that it was addressed to this agent.
  const std::string answer = raw_request(agent.port(), "GET /health HTTP/1.0\r\n\r\n");
  // The request was sent as HTTP/1.0, where Host is optional, yet the status line still reads
  // HTTP/1.1.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
  EXPECT_NE(answer.find("İstek bu ajana ait olmayan bir adrese yapılmış"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("pair_token"), std::string::npos) << answer;
}

TEST(OwnRefusals, AreJsonWithATurkishDetail) {
  AgentProcess agent;
  auto c = agent.client();
  // An unknown path gives 404 whatever the method; a known path asked with the wrong method gives
  // 405.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/nope", 404},
      {"POST", "/nope", 404},
      {"POST", "/health", 405},
      {"GET", "/lock", 405},
      {"DELETE", "/health", 405},
  };
  for (const auto& tc : cases) {
    // Built by hand so that GET, POST and DELETE take the same route through send.
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    if (std::string(tc.method) == "POST") req.set_header("Content-Type", "application/json");
    auto r = c.send(req);
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.method << " " << tc.path;
    const auto body = body_json(r);
    // Must stop the test here: body is const, and reading a missing member of a const JSON object
    // with [] is undefined.
    ASSERT_TRUE(body.contains("detail")) << r->body;
    EXPECT_FALSE(body["detail"].get<std::string>().empty());
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  // A malformed request line gets a JSON refusal and the agent keeps serving.
  const std::string answer = raw_request(agent.port(), "BROKEN\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  EXPECT_EQ(c.Get("/health")->status, 200);
}

}  // namespace
}  // namespace orv::testing
