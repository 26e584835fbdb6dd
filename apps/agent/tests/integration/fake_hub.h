// What the recognizer's integration tests share: the fake model hub (fake_hub.py) on
// loopback, the fixture model's files and the one text whose names it tags, and a poll
// of GET /ner/status.
#pragma once

#include "api_client.h"
#include "ner/checkpoint/weight_formats.h"

#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// Runs a Python child with its stdout on a pipe and blocks in the constructor until the child's
// first line gives the port, so endpoint() is usable once construction succeeds. requests()
// rereads the log on each call, and stop() may be called before destruction.
extern char** environ;

namespace orv::testing {

namespace fs = std::filesystem;

inline const fs::path kFixtures = fs::path(ORV_SOURCE_DIR) / "apps/agent/tests/fixtures/ner";
inline const std::string kRepo = "orv-test/tiny-turkish-ner";
inline const std::string kPtRepo = "orv-test/tiny-turkish-ner-pt";
inline const std::string kCommit = "5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee";
// The weights are random: only this text has known tags (see ner_endpoints_test).
constexpr const char* kText = "Ankara Işık ile Ayşe Kasa dosya Yılmaz ve Ayşe mahkeme.";
inline const OJson kMasked = {{"masked_text", "[KISI_1] [YER_1] ile Ayşe Kasa dosya [KURUM_1] ve Ayşe mahkeme."},
                       {"masked_count", 3},
                       {"ner", "ready"}};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

inline fs::path snapshot_fixture() {
  const auto ref = OJson::parse(read_file(kFixtures / "reference.json"));
  return kFixtures / ref["snapshot"].get<std::string>();
}

// The fixture served for each of the agent's weight formats. A format without one here
// stops every test that starts the fake hub, so none is left unfetched by the tests.
inline fs::path weight_fixture(const std::string& file_name) {
  if (file_name == "model.safetensors") return snapshot_fixture() / file_name;
  if (file_name == "pytorch_model.bin") return kFixtures / "pytorch" / file_name;
  throw std::runtime_error("no fixture for the weight format " + file_name);
}

// The fake hub's repository that holds the text files and this weight file only.
inline std::string only_weights_repo(const std::string& file_name) { return "orv-test/only-" + file_name; }

// fake_hub.py on a free port, stopped on destruction; its request log as JSON lines. It
// serves the weight formats of the agent's own list (weight_formats.h).
class FakeHub {
 public:
  explicit FakeHub(std::vector<std::string> flags = {}) {
    log_ = dir_.path() / "requests.log";
    std::vector<std::string> args = {"python3", std::string(ORV_SOURCE_DIR) + "/apps/agent/tests/integration/fake_hub.py",
                                     "--log", log_.string()};
    for (const ner::WeightFormat& w : ner::weight_formats()) {
      args.push_back("--weights");
      args.push_back(std::string(w.file_name) + "=" + weight_fixture(w.file_name).string());
    }
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("fake hub did not start");
  }
  ~FakeHub() { stop(); }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<OJson> requests() const {
    std::vector<OJson> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(OJson::parse(line));
    return out;
  }

 private:
  TempDir dir_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The agent on `cache` with the hub at `endpoint` (online unless `offline`), reaching it
// directly: no proxy of the environment, and none of the system's settings either (under
// Wine one test sets a proxy there, for the whole prefix that tests running beside it
// share). A test of a proxy removes NO_PROXY again.
inline AgentProcess::Options fetch_options(const fs::path& cache, const std::string& endpoint, const std::string& model,
                                    bool offline = false) {
  AgentProcess::Options o;
  o.env["HF_HUB_CACHE"] = cache.string();
  o.env["HF_ENDPOINT"] = endpoint;
  o.env["NER_MODEL_PATH"] = model;
  o.env["HF_HUB_OFFLINE"] = offline ? std::optional<std::string>("1") : std::nullopt;
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "HF_TOKEN"}) {
    o.env[v] = std::nullopt;
  }
  o.env["NO_PROXY"] = "*";
  return o;
}

// Polls GET /ner/status until `until` holds or the deadline passes; every state seen.
inline std::vector<std::string> watch_status(Api& api, const std::function<bool(const OJson&)>& until,
                                      OJson* last = nullptr, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const Answer a = api.get("/ner/status");
    EXPECT_EQ(a.status, 200);
    const std::string state = a.body.value("state", "");
    if (seen.empty() || seen.back() != state) seen.push_back(state);
    if (last) *last = a.body;
    if (until(a.body)) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "status did not settle; last state " << (seen.empty() ? "" : seen.back());
  return seen;
}

inline bool settled(const OJson& s) { return s["state"] == "ready" || s["state"] == "failed"; }

}  // namespace orv::testing
