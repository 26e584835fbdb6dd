// The recognizer on a fresh machine: the agent fetches the model from a model hub (a
// fake one on loopback, fake_hub.py) into the hub cache, lays it out as the hub's own
// client does, resumes interrupted transfers, refuses a corrupted file, and holds
// masking requests back until the names can be found.
#include "fake_hub.h"
#include "ner/hub/cache_files.h"
#include "ner/hub/hub_cache.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <set>

namespace orv::testing {
namespace {

TEST(NerFetch, FetchesIntoTheHubLayoutWhileMaskingWaitsThenLoadsOfflineAfterARestart) {
  TempDir cache;
  FakeHub hub({"--token", "hf_gizli_anahtar", "--drop-after", "9000", "--delay", "0.01"});
  {
    AgentProcess::Options o = fetch_options(cache.path(), hub.endpoint(), kRepo);
    o.env["HF_TOKEN"] = "hf_gizli_anahtar";
    AgentProcess agent(o);
    Api api(agent);
    api.setup();
    EXPECT_EQ(api.get("/ner/status", false).status, 401);
    EXPECT_EQ(api.post("/ner/prepare", OJson::object(), false).status, 401);
    const Answer idle = api.get("/ner/status");
    EXPECT_EQ(idle.body, OJson({{"state", "idle"}, {"model", kRepo}, {"bytes_done", 0}, {"bytes_total", 0},
                                {"detail", idle.body["detail"]}, {"next_try_in", nullptr}, {"attempts", 0}}));
    EXPECT_FALSE(idle.body["detail"].get<std::string>().empty());

    // Three masking requests at once: each waits for the model and masks the names.
    std::vector<std::future<Answer>> masks;
    for (int i = 0; i < 3; ++i) {
      masks.push_back(std::async(std::launch::async, [&] { return Api(agent).post("/mask/text", {{"text", kText}}); }));
    }
    OJson last;
    std::set<std::uint64_t> progress;
    const auto seen = watch_status(api, [&](const OJson& s) {
      EXPECT_LE(s["bytes_done"].get<std::uint64_t>(), s["bytes_total"].get<std::uint64_t>()) << s.dump();
      if (s["state"] == "fetching") progress.insert(s["bytes_done"].get<std::uint64_t>());
      return settled(s);
    }, &last);
    EXPECT_GE(progress.size(), 2u);  // the count moves while the weights arrive
    for (auto& m : masks) {
      const Answer a = m.get();
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, kMasked);
    }
    EXPECT_EQ(last["state"], "ready") << last.dump();
    // idle, fetching, loading, ready (the masks may start the fetch before the first poll,
    // and the tiny model loads in a few milliseconds, so the polls may miss "idle" and
    // "loading").
    std::vector<std::string> expected = {"idle", "fetching", "loading", "ready"};
    if (std::find(seen.begin(), seen.end(), "loading") == seen.end()) expected.erase(expected.begin() + 2);
    if (!seen.empty() && seen.front() != "idle") expected.erase(expected.begin());
    EXPECT_EQ(seen, expected) << ::testing::PrintToString(seen);
    const std::uint64_t weights = fs::file_size(snapshot_fixture() / "model.safetensors");
    EXPECT_GT(last["bytes_total"].get<std::uint64_t>(), weights);
    EXPECT_EQ(last["bytes_done"], last["bytes_total"]);
    EXPECT_EQ(agent.stderr_text().find("hf_gizli_anahtar"), std::string::npos);
  }

  // The hub client's layout: refs/main, blobs by ETag, relative links in the snapshot.
  const fs::path repo = cache.path() / "models--orv-test--tiny-turkish-ner";
  EXPECT_EQ(read_file(repo / "refs" / "main"), kCommit);
  const std::string weights = read_file(snapshot_fixture() / "model.safetensors");
  const fs::path link = repo / "snapshots" / kCommit / "model.safetensors";
  // The Windows build copies where its runtime makes no links (as the hub's own client
  // does on Windows without the right to make them).
  const bool links = !agent_under_launcher();
  if (links) {
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("../../blobs") / sha256_hex(weights));
  }
  EXPECT_EQ(read_file(link), weights);
  for (const char* f : {"config.json", "tokenizer_config.json", "vocab.txt"}) {
    EXPECT_EQ(fs::is_symlink(repo / "snapshots" / kCommit / f), links) << f;
    EXPECT_EQ(read_file(repo / "snapshots" / kCommit / f), read_file(snapshot_fixture() / f)) << f;
  }
  EXPECT_FALSE(fs::exists(repo / "snapshots" / kCommit / "special_tokens_map.json"));  // the repository has none
  for (const auto& e : fs::directory_iterator(repo / "blobs")) {
    EXPECT_FALSE(e.path().string().ends_with(".incomplete")) << e.path();
  }
  EXPECT_TRUE(fs::is_directory(cache.path() / ".locks" / "models--orv-test--tiny-turkish-ner"));

  // The token went to the hub and never to the host it redirected to; the dropped
  // transfer was resumed with a range request, not started over.
  int ranged = 0, cdn = 0;
  for (const OJson& r : hub.requests()) {
    const std::string host = r["host"];
    if (r["path"].get<std::string>().starts_with("/cdn/")) {
      ++cdn;
      EXPECT_TRUE(host.starts_with("localhost:")) << r.dump();
      EXPECT_FALSE(r["token"].get<bool>()) << r.dump();
      if (r["range"].is_string()) {
        ++ranged;
        EXPECT_EQ(r["range"], "bytes=9000-");
      }
    } else {
      EXPECT_TRUE(r["token"].get<bool>()) << r.dump();
      EXPECT_EQ(r["status"].get<int>() == 401, false) << r.dump();
    }
  }
  EXPECT_EQ(cdn, 2);
  EXPECT_EQ(ranged, 1);

  // Restart without the hub and offline: the cached model loads at once.
  hub.stop();
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kRepo, true));
  Api api(agent);
  api.setup();
  const Answer started = api.post("/ner/prepare");
  EXPECT_EQ(started.status, 200);
  EXPECT_TRUE(started.body["state"] == "loading" || started.body["state"] == "ready") << started.body.dump();
  EXPECT_EQ(started.body["model"], kRepo);
  OJson last;
  const auto seen = watch_status(api, settled, &last, std::chrono::seconds(10));
  EXPECT_EQ(last["state"], "ready") << last.dump();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "fetching"), 0);
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
}

TEST(NerFetch, RepositoryWithOnlyAPytorchCheckpointIsReadNatively) {
  if (agent_under_launcher()) {
    // Wine keeps Windows file locks to itself; this process's flock() is not one of them.
    GTEST_SKIP() << "the lock held by a Linux process is invisible to a program under Wine";
  }
  TempDir cache;
  FakeHub hub({"--delay", "0.02"});
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kPtRepo));
  Api api(agent);
  api.setup();

  // Another program holds the blob's lock: the agent waits and writes nothing meanwhile.
  const std::string checkpoint = read_file(kFixtures / "pytorch" / "pytorch_model.bin");
  const std::string sha = sha256_hex(checkpoint);
  const fs::path locks = cache.path() / ".locks" / "models--orv-test--tiny-turkish-ner-pt";
  fs::create_directories(locks);
  auto lock = std::make_unique<ner::FileLock>(locks / (sha + ".lock"));
  ASSERT_TRUE(lock->try_lock());
  const Answer started = api.post("/ner/prepare");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body["state"], "fetching");  // known from the empty cache at once
  EXPECT_EQ(api.post("/ner/prepare").body["state"], "fetching");  // a second call changes nothing
  watch_status(api, [](const OJson& s) { return s["state"] == "fetching" && s["bytes_total"] > 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(api.get("/ner/status").body["state"], "fetching");
  const fs::path blob = cache.path() / "models--orv-test--tiny-turkish-ner-pt" / "blobs" / sha;
  EXPECT_FALSE(fs::exists(fs::path(blob).concat(".incomplete")));
  lock.reset();

  OJson last;
  watch_status(api, settled, &last);
  EXPECT_EQ(last["state"], "ready") << last.dump();
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);  // same as the safetensors twin
  const fs::path snapshot = cache.path() / "models--orv-test--tiny-turkish-ner-pt" / "snapshots" / kCommit;
  EXPECT_EQ(read_file(snapshot / "pytorch_model.bin"), checkpoint);
  EXPECT_TRUE(fs::exists(snapshot / "special_tokens_map.json"));
  EXPECT_FALSE(fs::exists(snapshot / "model.safetensors"));
  bool asked_for_safetensors = false;
  for (const OJson& r : hub.requests()) {
    if (r["path"].get<std::string>().ends_with("/model.safetensors")) {
      asked_for_safetensors = true;
      EXPECT_EQ(r["status"], 404);
    }
  }
  EXPECT_TRUE(asked_for_safetensors);
}

// The loader, the cache and the fetch take their weight files from one list, and the fake
// hub serves every format on it: each fetched format comes from a repository that holds
// it alone, is counted complete and is read.
TEST(NerFetch, EveryFetchedWeightFormatIsFetchedAndRead) {
  FakeHub hub;
  for (const ner::WeightFormat& w : ner::weight_formats()) {
    if (!w.fetched) continue;
    SCOPED_TRACE(w.file_name);
    TempDir cache;
    AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), only_weights_repo(w.file_name)));
    Api api(agent);
    api.setup();
    EXPECT_EQ(api.post("/ner/prepare").status, 200);
    OJson last;
    watch_status(api, settled, &last);
    EXPECT_EQ(last["state"], "ready") << last.dump();
    EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
    const fs::path snapshot = cache.path() / ner::hub_model_folder_name(only_weights_repo(w.file_name)) / "snapshots" / kCommit;
    EXPECT_EQ(read_file(snapshot / w.file_name), read_file(weight_fixture(w.file_name)));
  }
}

TEST(NerFetch, CorruptedDownloadIsDeletedAndMaskingGoesOnWithPatterns) {
  TempDir cache;
  FakeHub hub({"--bad-checksum"});
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kRepo));
  Api api(agent);
  api.setup();
  const Answer a = api.post("/mask/text", {{"text", std::string(kText) + " 12345678901"}});
  EXPECT_EQ(a.body["masked_text"], std::string(kText) + " [TCKN_1]");
  const Answer s = api.get("/ner/status");
  EXPECT_EQ(s.body["state"], "failed");
  EXPECT_NE(s.body["detail"].get<std::string>().find("SHA-256"), std::string::npos) << s.body.dump();
  const fs::path blobs = cache.path() / "models--orv-test--tiny-turkish-ner" / "blobs";
  const std::string sha = sha256_hex(read_file(snapshot_fixture() / "model.safetensors"));
  EXPECT_FALSE(fs::exists(blobs / sha));
  EXPECT_FALSE(fs::exists(blobs / (sha + ".incomplete")));
  EXPECT_FALSE(fs::exists(cache.path() / "models--orv-test--tiny-turkish-ner" / "refs" / "main"));
}

TEST(NerFetch, TransferCutEveryTimeFailsAndTheNextStartResumesIt) {
  TempDir cache;
  const std::string sha = sha256_hex(read_file(snapshot_fixture() / "model.safetensors"));
  const fs::path part = cache.path() / "models--orv-test--tiny-turkish-ner" / "blobs" / (sha + ".incomplete");
  std::uintmax_t kept = 0;
  {
    FakeHub hub({"--drop-every", "3000"});
    AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kRepo));
    Api api(agent);
    api.setup();
    api.post("/ner/prepare");
    OJson last;
    watch_status(api, settled, &last);
    EXPECT_EQ(last["state"], "failed");
    EXPECT_NE(last["detail"].get<std::string>().find("bağlantı"), std::string::npos) << last.dump();
    ASSERT_TRUE(fs::exists(part));
    kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);
  }
  FakeHub hub;
  AgentProcess agent(fetch_options(cache.path(), hub.endpoint(), kRepo));
  Api api(agent);
  api.setup();
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
  std::vector<std::string> ranges;
  for (const OJson& r : hub.requests()) {
    if (r["path"].get<std::string>().starts_with("/cdn/")) ranges.push_back(r["range"].is_string() ? r["range"] : "");
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  EXPECT_FALSE(fs::exists(part));
}

TEST(NerFetch, FailuresNameTheirReason) {
  struct Case {
    const char* why;
    std::string model;
    std::vector<std::string> hub_flags;
    bool offline;
    bool dead_hub;
    const char* fragment;
  };
  const Case cases[] = {
      {"unknown repository", "orv-test/yok-boyle-model", {}, false, false, "bulunamadı"},
      {"token refused", kRepo, {"--token", "baska"}, false, false, "HF_TOKEN"},
      {"offline without the model", kRepo, {}, true, false, "HF_HUB_OFFLINE"},
      {"no hub listening", kRepo, {}, false, true, "bağlanılamadı"},
  };
  for (const Case& c : cases) {
    TempDir cache;
    FakeHub hub(c.hub_flags);
    // Port 1: nothing listens there, and no other test can take it meanwhile.
    const std::string endpoint = c.dead_hub ? "http://127.0.0.1:1" : hub.endpoint();
    AgentProcess agent(fetch_options(cache.path(), endpoint, c.model, c.offline));
    Api api(agent);
    api.setup();
    api.post("/ner/prepare");
    OJson last;
    watch_status(api, settled, &last);
    EXPECT_EQ(last["state"], "failed") << c.why;
    EXPECT_NE(last["detail"].get<std::string>().find(c.fragment), std::string::npos) << c.why << ": " << last.dump();
    EXPECT_EQ(api.post("/mask/text", {{"text", "TC 12345678901"}}).body["masked_text"], "TC [TCKN_1]") << c.why;
  }
}

TEST(NerFetch, EmptyModelPathTurnsTheRecognizerOff) {
  TempDir cache;
  AgentProcess agent(fetch_options(cache.path(), "http://127.0.0.1:9", ""));
  Api api(agent);
  api.setup();
  const Answer a = api.post("/ner/prepare");
  EXPECT_EQ(a.body["state"], "off");
  EXPECT_EQ(a.body["next_try_in"], nullptr);
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body,
            OJson({{"masked_text", kText}, {"masked_count", 0}, {"ner", "off"}}));
  EXPECT_EQ(api.post("/mask/fields", {{"fields", {{"a", {{"value", kText}}}}}}).body,
            OJson({{"fields", {{"a", kText}}}, {"ner", "off"}}));
}

TEST(NerFetch, ProxyFromTheEnvironmentCarriesTheTransfers) {
  TempDir cache;
  FakeHub proxy;  // the fake hub also answers requests in a proxy's absolute form
  AgentProcess::Options o = fetch_options(cache.path(), "http://hub.orvanta.invalid", kRepo);
  o.env["NO_PROXY"] = std::nullopt;
  o.env["http_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  for (const OJson& r : requests) EXPECT_TRUE(r["absolute"].get<bool>()) << r.dump();
}

// The proxy a Windows user sets in the system's settings, stored the way Windows stores
// it (the switch and server in "Internet Settings", the same in the connection blob that
// WinHTTP reads), in the Wine prefix the agent runs in; removed again on destruction.
class SystemProxySetting {
 public:
  explicit SystemProxySetting(const std::string& server) {
    // Flags: direct connections allowed, and a proxy (PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY).
    std::string blob;
    const auto put = [&](std::uint32_t v) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
      blob += hex;
    };
    const auto put_text = [&](const std::string& t) {
      put(static_cast<std::uint32_t>(t.size()));
      for (unsigned char c : t) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        blob += hex;
      }
    };
    put(0x46);  // the version Windows writes
    put(1);     // change counter
    put(0x3);
    put_text(server);
    put_text("");  // no bypass list
    put_text("");  // no configuration script
    for (int i = 0; i < 8; ++i) put(0);
    reg({"add", kSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"});
    reg({"add", kSettings, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f"});
    reg({"add", kConnections, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", blob, "/f"});
  }
  ~SystemProxySetting() {
    reg({"delete", kSettings, "/v", "ProxyEnable", "/f"});
    reg({"delete", kSettings, "/v", "ProxyServer", "/f"});
    reg({"delete", kConnections, "/v", "DefaultConnectionSettings", "/f"});
  }
  SystemProxySetting(const SystemProxySetting&) = delete;
  SystemProxySetting& operator=(const SystemProxySetting&) = delete;

 private:
  static constexpr const char* kSettings = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  static constexpr const char* kConnections =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

  // Wine's own reg.exe, in the prefix the tests share.
  static void reg(std::vector<std::string> args) {
    args.insert(args.begin(), {agent_launcher(), "reg"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A value that is not there to delete is no failure.
    if (args[2] == "add") EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[5];
  }
};

// On Windows the proxy comes from the user's settings when the environment names none;
// NO_PROXY still keeps a host off it.
TEST(NerFetch, ProxyFromTheSystemSettingsCarriesTheTransfers) {
  if (!agent_under_launcher()) GTEST_SKIP() << "the system's proxy settings are read on Windows only";
  TempDir cache;
  FakeHub proxy;
  SystemProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
  {
    AgentProcess::Options o = fetch_options(cache.path(), "http://hub.orvanta.invalid", kRepo);
    o.env["NO_PROXY"] = std::nullopt;
    AgentProcess agent(o);
    Api api(agent);
    api.setup();
    EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
  }
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  for (const OJson& r : requests) EXPECT_TRUE(r["absolute"].get<bool>()) << r.dump();

  TempDir other;
  FakeHub hub;
  AgentProcess::Options o = fetch_options(other.path(), hub.endpoint(), kRepo);
  o.env["NO_PROXY"] = "127.0.0.1,localhost";
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  EXPECT_EQ(api.post("/mask/text", {{"text", kText}}).body, kMasked);
  EXPECT_EQ(proxy.requests().size(), requests.size());
  ASSERT_FALSE(hub.requests().empty());
  for (const OJson& r : hub.requests()) EXPECT_FALSE(r["absolute"].get<bool>()) << r.dump();
}

}  // namespace
}  // namespace orv::testing
