// The model cache against other accounts and the download against hostile hubs: a cache
// or model folder that another account (uid 65534, through setpriv) owns or may write to
// is not used, links planted in the cache never lead a write or a read elsewhere, a model
// value names a folder only when written as a path, and a hub that announces no size, no
// SHA-256 or more than the disk holds fills nothing (a small tmpfs plays the disk).
#include "api_client.h"
#include "fake_hub.h"
#include "ner/hub/cache_files.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/hub_fetch.h"
#include "support/account_groups.h"
#include "text/messages.h"

#include <openssl/sha.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace orv::testing {
namespace {

constexpr int kOtherUid = 65534;
const std::string kModelFolder = "models--orv-test--tiny-turkish-ner";
constexpr const char* kMaskedText = "[KISI_1] [YER_1] ile Ayşe Kasa dosya [KURUM_1] ve Ayşe mahkeme.";

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Read once and kept for the whole run, since many checks compare against it or hash it.
const std::string& weights() {
  static const std::string w = read_file(snapshot_fixture() / "model.safetensors");
  return w;
}

// Runs `args` as the other account; its exit status.
int run_as_other(const std::vector<std::string>& args) {
  // Changing the user id needs privileges, so the tests that call this must run as root or with
  // equivalent rights. Clearing the supplementary groups keeps the caller's group access from
  // leaking into the command.
  std::string cmd = "setpriv --reuid=" + std::to_string(kOtherUid) + " --regid=" + std::to_string(kOtherUid) +
                    " --clear-groups --";
  // Single quotes protect spaces in paths, but an argument must not itself contain a single quote.
  for (const std::string& a : args) cmd += " '" + a + "'";
  // This is the raw value of std::system, where an exit code of 1 shows up as 256 on Linux.
  // Compare it with 0 only.
  return std::system(cmd.c_str());
}

// The fixture model as the hub's client lays it out in `cache`: blobs named by content,
// relative links in the snapshot, refs/main.
fs::path make_cached_model(const fs::path& cache) {
  const fs::path repo = cache / kModelFolder;
  const fs::path snapshot = repo / "snapshots" / kCommit;
  fs::create_directories(repo / "blobs");
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  for (const auto& e : fs::directory_iterator(snapshot_fixture())) {
    // The blob's name is the hash of its content. Two fixture files with equal content would
    // therefore collide, and copy_file throws when its target exists.
    const fs::path blob = repo / "blobs" / sha256_hex(read_file(e.path()));
    fs::copy_file(e.path(), blob);
    ner::link_or_copy(blob, snapshot / e.path().filename());
  }
  write_file(repo / "refs" / "main", kCommit);
  return snapshot;
}

AgentProcess::Options agent_options(const fs::path& cache, const std::string& endpoint,
                                    const std::string& model = kRepo, bool offline = false) {
  return fetch_options(cache, endpoint, model, offline);
}

// Starts the recognizer and waits until it is ready or has failed; the last status.
OJson settle(Api& api) {
  // The full disk test calls this with a preparation already under way, so a repeated request must
  // not disturb the running one.
  api.post("/ner/prepare");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  OJson s;
  while (std::chrono::steady_clock::now() < deadline) {
    s = api.get("/ner/status").body;
    if (s["state"] == "ready" || s["state"] == "failed") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout is recorded without a throw, and the last status is returned so that the caller's
  // own checks still print what they saw.
  ADD_FAILURE() << "the recognizer did not settle: " << s.dump();
  return s;
}

// The prepared recognizer's outcome in an agent started with `o`: its status, and what
// masking the test text gives.
struct Outcome {
  OJson status;
  std::string masked;
};
// Masking comes after settle, so the text meets the recognizer in its final state and not halfway
// through loading. The agent is local and is destroyed before the caller inspects the cache. A
// reply without masked_text gives an empty string, which matches neither expected text.
Outcome run_agent(const AgentProcess::Options& o) {
  AgentProcess agent(o);
  Api api(agent);
  api.setup();
  Outcome out;
  out.status = settle(api);
  out.masked = api.post("/mask/text", {{"text", kText}}).body.value("masked_text", "");
  return out;
}

void expect_failed_with(const Outcome& o, const char* message, const std::string& why) {
  EXPECT_EQ(o.status["state"], "failed") << why << ": " << o.status.dump();
  // rfind with position 0 can only match at the start, so this is a prefix test: the detail may go
  // on after the message, for instance with specifics of the failure.
  EXPECT_EQ(o.status["detail"].get<std::string>().rfind(message, 0), 0u) << why << ": " << o.status.dump();
  EXPECT_EQ(o.masked, kText) << why;  // patterns only: no name masked
}

// A tmpfs of `mib` MiB mounted on a fresh folder, unmounted on destruction.
class SmallDisk {
 public:
  explicit SmallDisk(int mib) {
    // The mode is given because a tmpfs root is otherwise writable by everyone (1777), and the
    // agent would refuse such a cache as untrusted before the disk's size played any part.
    const std::string options = "size=" + std::to_string(mib) + "m,mode=0755";
    // Mounting needs privileges. A failure is only remembered here, and the test asks mounted() to
    // decide whether to skip.
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // The detaching unmount works even while something still has a file open there. It runs before
    // dir_ is destroyed, so the temporary folder is removed only after the mount is off it.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Writes zeros into `file` until the disk is full.
void fill_disk(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  // In a helper, ASSERT leaves only this function; the calling test goes on with the failure
  // recorded.
  ASSERT_NE(f, nullptr);
  const std::vector<char> block(1 << 16, 0);
  // A short write is the sign that no space is left. With 64 KiB blocks, a 64 MiB disk is full
  // after at most 1024 rounds.
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fclose(f);
}

TEST(HubHardening, CacheThatAnotherAccountOwnsOrMayWriteIsNotUsed) {
  struct Case {
    std::string why;
    std::function<fs::path(const fs::path&)> make;  // makes the cache under a shared folder
    bool offline;  // with a complete model in the cache already
  };
  const Case cases[] = {
      {"cache folder made by the other account",
       [](const fs::path& shared) {
         EXPECT_EQ(run_as_other({"mkdir", (shared / "cache").string()}), 0);
         return shared / "cache";
       },
       false},
      {"cache folder that others may write to",
       [](const fs::path& shared) {
         fs::create_directory(shared / "cache");
         fs::permissions(shared / "cache", fs::perms::all);
         return shared / "cache";
       },
       false},
      {"shared cache where the other account planted a whole model",
       [](const fs::path& shared) {
         fs::create_directory(shared / "cache");
         fs::permissions(shared / "cache", fs::perms::all | fs::perms::sticky_bit);
         TempDir staging;
         fs::permissions(staging.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
         make_cached_model(staging.path());
         EXPECT_EQ(run_as_other({"cp", "-a", (staging.path() / kModelFolder).string(), (shared / "cache").string()}), 0);
         return shared / "cache";
       },
       true},
      {"own cache with a model folder of the other account's",
       [](const fs::path& shared) {
         fs::create_directory(shared / "cache");
         fs::permissions(shared / "cache", fs::perms::all | fs::perms::sticky_bit);
         TempDir staging;
         fs::permissions(staging.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
         make_cached_model(staging.path());
         EXPECT_EQ(run_as_other({"cp", "-a", (staging.path() / kModelFolder).string(), (shared / "cache").string()}), 0);
         fs::permissions(shared / "cache", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
         return shared / "cache";
       },
       true},
  };
  for (const Case& c : cases) {
    TempDir shared;
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);  // like /tmp
    const fs::path cache = c.make(shared.path());
    FakeHub hub;
    const Outcome o = run_agent(agent_options(cache, hub.endpoint(), kRepo, c.offline));
    expect_failed_with(o, msg::kNerCacheUntrusted, c.why);
    if (!c.offline) {
      EXPECT_FALSE(fs::exists(cache / kModelFolder)) << c.why;  // nothing written into it
      EXPECT_TRUE(hub.requests().empty()) << c.why;
    }
  }
}

// Everything under `root` (itself included) given to group `gid`, folders 0775 and
// files 0664, as the hub's own tools leave them under the umask 002; links untouched.
void as_made_under_umask_002(const fs::path& root, gid_t gid) {
  const auto fix = [gid](const fs::path& p) {
    if (fs::is_symlink(p)) return;
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? 0775 : 0664), 0) << p;
  };
  fix(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) fix(e.path());
}

TEST(HubHardening, CacheMadeUnderUmask002IsUsedWhenItsGroupIsTheUsersPrivateOne) {
  // The Windows build judges access lists; Wine shows it no POSIX group to judge.
  if (agent_under_launcher()) GTEST_SKIP() << "group bits are not what the Windows build reads";
  const auto own = private_group_from_files();
  if (!own) GTEST_SKIP() << "the test account's primary group is not a private group";
  const auto shared = shared_group(*own);
  if (!shared) GTEST_SKIP() << "no second group to give the folders";
  TempDir scratch;
  const fs::path cache = scratch.path() / "hub";
  make_cached_model(cache);
  const fs::path folder = scratch.path() / "model";  // a folder named in NER_MODEL_PATH
  fs::create_directory(folder);
  for (const auto& e : fs::directory_iterator(snapshot_fixture())) fs::copy_file(e.path(), folder / e.path().filename());

  struct Case {
    std::string why;
    gid_t gid;
    std::string model;  // the cache's model when empty
    const char* failure;  // nullptr: used, names masked
  };
  const Case cases[] = {
      {"cache of the private group", *own, "", nullptr},
      {"model folder of the private group", *own, folder.string(), nullptr},
      {"cache of a shared group", *shared, "", msg::kNerCacheUntrusted},
      {"model folder of a shared group", *shared, folder.string(), msg::kNerFolderUntrusted},
  };
  for (const Case& c : cases) {
    as_made_under_umask_002(cache, c.gid);
    as_made_under_umask_002(folder, c.gid);
    const Outcome o =
        run_agent(agent_options(cache, "http://127.0.0.1:9", c.model.empty() ? kRepo : c.model, /*offline=*/true));
    if (c.failure == nullptr) {
      EXPECT_EQ(o.status["state"], "ready") << c.why << ": " << o.status.dump();
      EXPECT_EQ(o.masked, kMaskedText) << c.why;
    } else {
      expect_failed_with(o, c.failure, c.why);
    }
  }
}

TEST(HubHardening, LinksPlantedInTheCacheAreNeverWrittenOrReadThrough) {
  // Wine makes no Windows links (a symbolic link is not made, a junction refused) and
  // shows a Linux link as the file it leads to; deleting that file deletes the target.
  if (agent_under_launcher()) GTEST_SKIP() << "Wine has no Windows links to plant, and deletes what a Linux link leads to";
  TempDir cache, victims;
  const fs::path repo = cache.path() / kModelFolder;
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "refs");
  const std::string sha = sha256_hex(weights());
  const struct {
    fs::path link;
    std::string victim;
  } planted[] = {
      {repo / "blobs" / (sha + ".incomplete"), "dava-notlari.txt"},
      {repo / "refs" / "main.tmp", "muvekkil-listesi.txt"},
      {repo / "blobs" / sha, "sozlesme.txt"},  // taken for the finished weights
  };
  for (const auto& p : planted) {
    write_file(victims.path() / p.victim, "kullanıcının dosyası: " + p.victim);
    fs::create_symlink(victims.path() / p.victim, p.link);
  }
  FakeHub hub;
  const Outcome o = run_agent(agent_options(cache.path(), hub.endpoint()));
  EXPECT_EQ(o.status["state"], "ready") << o.status.dump();
  EXPECT_EQ(o.masked, kMaskedText);
  for (const auto& p : planted) {
    EXPECT_EQ(read_file(victims.path() / p.victim), "kullanıcının dosyası: " + p.victim) << p.victim;
  }
  EXPECT_EQ(fs::symlink_status(repo / "blobs" / sha).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(repo / "blobs" / sha), weights());
  EXPECT_EQ(fs::symlink_status(repo / "refs" / "main").type(), fs::file_type::regular);
  EXPECT_EQ(read_file(repo / "refs" / "main"), kCommit);
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "blobs" / (sha + ".incomplete"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "refs" / "main.tmp")));
}

TEST(HubHardening, SnapshotLinkThatLeadsOutOfTheModelFolderIsNotRead) {
  TempDir cache, outside;
  const fs::path snapshot = make_cached_model(cache.path());
  // The file outside has exactly the right content, so the only thing left to refuse is where the
  // link leads.
  write_file(outside.path() / "model.safetensors", weights());
  fs::remove(snapshot / "model.safetensors");
  fs::create_symlink(outside.path() / "model.safetensors", snapshot / "model.safetensors");
  const Outcome o = run_agent(agent_options(cache.path(), "http://127.0.0.1:9", kRepo, /*offline=*/true));
  // The rejected link counts as a file the cache lacks, and offline it cannot be fetched, hence
  // the offline message instead of one about trust.
  expect_failed_with(o, msg::kNerOffline, "link out of the model folder");

  // The same cache with the link back inside is used as it is.
  fs::remove(snapshot / "model.safetensors");
  ner::link_or_copy(cache.path() / kModelFolder / "blobs" / sha256_hex(weights()), snapshot / "model.safetensors");
  const Outcome fixed = run_agent(agent_options(cache.path(), "http://127.0.0.1:9", kRepo, /*offline=*/true));
  EXPECT_EQ(fixed.status["state"], "ready") << fixed.status.dump();
  EXPECT_EQ(fixed.masked, kMaskedText);
}

TEST(HubHardening, ModelValueIsAFolderOnlyWhenWrittenAsAPath) {
  // A start directory that others may fill, holding a folder named like the model.
  TempDir start, cache;
  fs::permissions(start.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(start.path() / kRepo);
  for (const auto& e : fs::directory_iterator(snapshot_fixture())) {
    fs::copy_file(e.path(), start.path() / kRepo / e.path().filename());
  }
  const fs::path open_folder = start.path() / "acik-klasor";
  fs::create_directory(open_folder);
  // The target exists already, so the files land directly in it, and the next line makes the
  // folder writable by everyone.
  fs::copy(start.path() / kRepo, open_folder);
  fs::permissions(open_folder, fs::perms::all);
  const fs::path foreign_folder = start.path() / "baskasinin";
  // The target does not exist yet, so cp makes it the copy of the model itself, not a parent
  // holding it. Content is the same as in the accepted cases; only the owner differs.
  EXPECT_EQ(run_as_other({"cp", "-r", (start.path() / kRepo).string(), foreign_folder.string()}), 0);

  const struct {
    std::string value;
    const char* failure;  // nullptr: the folder is loaded
  } cases[] = {
      {kRepo, msg::kNerOffline},  // an identifier: looked up in the cache only
      {"./" + kRepo, nullptr},
      {"../" + start.path().filename().string() + "/" + kRepo, nullptr},
      {(start.path() / kRepo).string(), nullptr},
      {open_folder.string(), msg::kNerFolderUntrusted},
      {foreign_folder.string(), msg::kNerFolderUntrusted},
      {"./yok-boyle-klasor", msg::kNerBadModelId},
  };
  const fs::path before = fs::current_path();
  for (const auto& c : cases) {
    fs::current_path(start.path());  // the agent starts here
    const auto options = agent_options(cache.path(), "http://127.0.0.1:9", c.value, /*offline=*/true);
    // Optional so that the result outlives the try block, which is there to restore the directory
    // when starting the agent throws.
    std::optional<Outcome> o;
    try {
      o = run_agent(options);
    } catch (...) {
      fs::current_path(before);
      throw;
    }
    // The working directory belongs to the whole test process. It is restored before the checks
    // and before the temporary folder is removed.
    fs::current_path(before);
    if (c.failure == nullptr) {
      EXPECT_EQ(o->status["state"], "ready") << c.value << ": " << o->status.dump();
      EXPECT_EQ(o->masked, kMaskedText) << c.value;
    } else {
      expect_failed_with(*o, c.failure, c.value);
    }
  }
}

TEST(HubHardening, WeightsThatCannotBeBoundedOrCheckedAreNotFetched) {
  const struct {
    std::vector<std::string> flags;
    const char* failure;
  } cases[] = {
      {{"--no-linked-size"}, msg::kNerUnverifiable},
      {{"--no-linked-etag"}, msg::kNerUnverifiable},
      {{"--announce-size", "1000000000000000"}, msg::kNerTooLarge},
  };
  for (const auto& c : cases) {
    const std::string why = ::testing::PrintToString(c.flags);
    TempDir cache;
    FakeHub hub(c.flags);
    const Outcome o = run_agent(agent_options(cache.path(), hub.endpoint()));
    expect_failed_with(o, c.failure, why);
    for (const OJson& r : hub.requests()) {
      EXPECT_FALSE(r["path"].get<std::string>().starts_with("/cdn/")) << why << ": " << r.dump();
    }
    if (fs::exists(cache.path() / kModelFolder / "blobs")) {
      for (const auto& e : fs::directory_iterator(cache.path() / kModelFolder / "blobs")) {
        EXPECT_LT(fs::file_size(e.path()), weights().size()) << why << ": " << e.path();
      }
    }
  }
}

TEST(HubHardening, FullDiskGivesItsReasonAndKeepsNoPartialFile) {
  {
    // More announced than the disk holds: refused before a byte is written.
    SmallDisk disk(64);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    FakeHub hub({"--announce-size", "100000000"});
    const Outcome o = run_agent(agent_options(disk.path(), hub.endpoint()));
    expect_failed_with(o, msg::kNerDiskFull, "announced size beyond the disk");
    EXPECT_FALSE(fs::exists(disk.path() / kModelFolder / "blobs" / (sha256_hex(weights()) + ".incomplete")));
  }
  // The disk fills while the weights arrive: the partial file goes with the failure.
  SmallDisk disk(64);
  FakeHub hub({"--delay", "0.3"});
  AgentProcess agent(agent_options(disk.path(), hub.endpoint()));
  Api api(agent);
  api.setup();
  api.post("/ner/prepare");
  const fs::path part = disk.path() / kModelFolder / "blobs" / (sha256_hex(weights()) + ".incomplete");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(part) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(part));
  fill_disk(disk.path() / "doldurucu");
  const OJson s = settle(api);
  EXPECT_EQ(s["state"], "failed") << s.dump();
  EXPECT_EQ(s["detail"].get<std::string>().rfind(msg::kNerDiskFull, 0), 0u) << s.dump();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(api.post("/mask/text", {{"text", "TC 12345678901"}}).body["masked_text"], "TC [TCKN_1]");
}

// --- the fetch itself, with the bounds a test can wait for ---

class Observer final : public ner::FetchObserver {
 public:
  void progress(std::uint64_t, std::uint64_t) override {}
  // Read on the fetch's thread while the test's thread may set it, hence the atomic.
  bool stop_requested() const override { return stop.load(); }
  std::atomic<bool> stop{false};
};

// The fetch's failure, or nullopt when it succeeded; stops it after 30 s so that a fetch
// that would never end fails the test instead of hanging it.
std::optional<ner::FetchFailure> fetch(const fs::path& cache, const ner::HubFetchOptions& options) {
  Observer observer;
  // The async policy is required: a deferred task would not have started, and wait_for would
  // report it as not ready at once.
  auto run = std::async(std::launch::async, [&]() -> std::optional<ner::FetchFailure> {
    try {
      ner::fetch_hub_model(kRepo, cache, options, observer);
      return std::nullopt;
    } catch (const ner::FetchError& e) {
      // Only FetchError becomes a value. Any other exception is kept in the future and thrown
      // again by get().
      return e.kind;
    }
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch did not end by itself";
    observer.stop = true;
  }
  // After a stop request this still waits for the fetch to return. The observer is declared before
  // the future, so it outlives the thread that uses it.
  return run.get();
}

TEST(HubHardening, TrickleIsAbandonedAndResumedLater) {
  TempDir cache;
  const fs::path part = cache.path() / kModelFolder / "blobs" / (sha256_hex(weights()) + ".incomplete");
  {
    FakeHub hub({"--trickle", "0.05"});  // 20 bytes a second
    ner::HubFetchOptions options;
    options.endpoint = hub.endpoint();
    options.stall_timeout_seconds = 2;
    options.attempts = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(cache.path(), options), ner::FetchFailure::kNetwork);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  FakeHub hub;
  ner::HubFetchOptions options;
  options.endpoint = hub.endpoint();
  EXPECT_EQ(fetch(cache.path(), options), std::nullopt);
  bool resumed = false;
  for (const OJson& r : hub.requests()) {
    if (r["path"].get<std::string>().starts_with("/cdn/")) resumed = r["range"] == "bytes=" + std::to_string(kept) + "-";
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(read_file(cache.path() / kModelFolder / "snapshots" / kCommit / "model.safetensors"), weights());
}

TEST(HubHardening, LockHeldByAnotherProgramIsWaitedForOnlySoLong) {
  TempDir cache;
  FakeHub hub;
  const fs::path locks = cache.path() / ".locks" / kModelFolder;
  fs::create_directories(locks);
  ner::FileLock lock(locks / (sha256_hex(weights()) + ".lock"));
  ASSERT_TRUE(lock.try_lock());
  ner::HubFetchOptions options;
  options.endpoint = hub.endpoint();
  options.lock_wait_seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(cache.path(), options), ner::FetchFailure::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(cache.path() / kModelFolder / "blobs" / (sha256_hex(weights()) + ".incomplete")));
}

}  // namespace
}  // namespace orv::testing
