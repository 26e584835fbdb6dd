// The vault file and the machine under it, through the real binary: the database file
// alone (as a backup or sync tool copies it, without its -wal) holds what was answered a
// few seconds ago; a full disk and a missing library get their own Turkish reason and
// lose nothing.
#include "api_client.h"
#include "support/raw_db.h"
#include "text/messages.h"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDbName = "yerel-kasa.db";

std::string email(int i) { return "kisi" + std::to_string(i) + "@ornek.com.tr"; }

// Masks one e-mail address per request; the token of each.
std::vector<std::string> mask_emails(Api& api, int from, int count) {
  std::vector<std::string> tokens;
  for (int i = from; i < from + count; ++i) {
    const Answer a = api.post("/mask/text", {{"text", "Adres: " + email(i)}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    const std::string masked = a.body.value("masked_text", "");
    tokens.push_back(masked.substr(masked.find('[')));
  }
  return tokens;
}

// A copy of the database file alone, in a data directory of its own.
fs::path copy_file_alone(const fs::path& data_dir, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::perms::owner_all);
  fs::copy_file(data_dir / kDbName, to / kDbName);
  fs::permissions(to / kDbName, fs::perms::owner_read | fs::perms::owner_write);
  return to;
}

TEST(VaultFile, DatabaseAloneHoldsWhatWasAnswered) {
  AgentProcess agent;
  Api api(agent);
  api.setup("parola-1");
  TempDir copies;
  {
    // Right after setup, before any idle time: the key slots are in the file.
    const fs::path at_once = copy_file_alone(agent.data_dir(), copies.path() / "at-once");
    RawDb db(at_once / kDbName);
    EXPECT_EQ(db.rows("SELECT count(*) FROM vault_meta WHERE k IN ('slots', 'fingerprint')"),
              std::vector<std::string>{"2"});
  }
  const std::vector<std::string> tokens = mask_emails(api, 0, 50);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const fs::path later = copy_file_alone(agent.data_dir(), copies.path() / "later");
  {
    RawDb db(later / kDbName);
    EXPECT_EQ(db.rows("SELECT count(*) FROM mappings"), std::vector<std::string>{"50"});
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  // The copy is a whole vault: another agent opens it with the password and resolves
  // every token.
  AgentProcess restored(AgentProcess::Options{{{"ORV_AGENT_DATA", later.string()}}});
  Api other(restored);
  ASSERT_EQ(other.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
  const Answer map = other.post("/unmask/tokens", {{"tokens", tokens}});
  ASSERT_EQ(map.status, 200);
  EXPECT_EQ(map.body["map"].size(), 50u);
  EXPECT_EQ(map.body["map"].value(tokens[7], ""), email(7));
}

// A small tmpfs as the data directory's disk; skipped where it cannot be mounted (not
// root, no mount namespace).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes into `file` until the disk has no room left.
  void fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(VaultFile, FullDiskAnswersItsReasonAndLosesNothing) {
  if (agent_under_launcher() || ::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir scratch;
  SmallDisk disk(scratch.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "tmpfs could not be mounted";
  const fs::path data = scratch.path() / "disk" / "data";
  const fs::path filler = scratch.path() / "disk" / "filler";
  std::vector<std::string> before;
  {
    AgentProcess agent(AgentProcess::Options{{{"ORV_AGENT_DATA", data.string()}}});
    Api api(agent);
    api.setup("parola-1");
    before = mask_emails(api, 0, 5);
    disk.fill(filler);

    // New values need room: refused with the reason, as often as asked.
    std::string many = "Adresler:";
    for (int i = 100; i < 400; ++i) many += " " + email(i);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Answer full = api.post("/mask/text", {{"text", many}});
      EXPECT_EQ(full.status, 500) << full.body.dump();
      EXPECT_EQ(full.body.value("detail", ""), msg::kVaultDiskFull);
    }
    // What is known still answers, reading needs no room.
    const Answer known = api.post("/mask/text", {{"text", "Adres: " + email(3)}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.body.value("masked_text", ""), "Adres: " + before[3]);
    const Answer map = api.post("/unmask/tokens", {{"tokens", before}});
    EXPECT_EQ(map.body["map"].size(), 5u);

    // With room again, the same agent goes on.
    fs::remove(filler);
    EXPECT_EQ(api.post("/mask/text", {{"text", many}}).status, 200);
    EXPECT_EQ(api.post("/mask/text", {{"text", "Adres: " + email(5)}}).body.value("masked_text", ""),
              "Adres: [EPOSTA_306]");
  }
  // Nothing was half written: the file is whole and every answered token resolves.
  {
    RawDb db(data / kDbName, RawDb::Mode::kReadOnly);
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.rows("SELECT count(*) FROM mappings"), std::vector<std::string>{"306"});
  }
  AgentProcess again(AgentProcess::Options{{{"ORV_AGENT_DATA", data.string()}}});
  Api api(again);
  ASSERT_EQ(api.post("/unlock", {{"password", "parola-1"}}, false).status, 200);
  EXPECT_EQ(api.post("/unmask/tokens", {{"tokens", before}}).body["map"].size(), 5u);
}

// A library the agent loads at its first use, replaced by one without its functions (the
// way a broken installation looks): the requests that need it answer why, and a wrong
// secret is not claimed.
TEST(VaultFile, MissingLibraryAnswersItsReason) {
  if (agent_under_launcher()) GTEST_SKIP() << "the library search path is Linux's";
  TempDir scratch;
  const fs::path data = scratch.path() / "data";
  {
    AgentProcess agent(AgentProcess::Options{{{"ORV_AGENT_DATA", data.string()}}});
    Api(agent).setup("parola-1");
  }
  // Any shared library that lacks the functions will do; zlib is beside every agent.
  const fs::path libz = "/lib/x86_64-linux-gnu/libz.so.1";
  if (!fs::exists(libz)) GTEST_SKIP() << "no " << libz;
  const struct {
    const char* file;
    const char* reason;
    std::string path;  // of the request that needs it
    OJson body;
  } cases[] = {
      {"libcrypto.so.3", msg::kCryptoUnavailable, "/unlock", {{"password", "parola-1"}}},
      {"libcrypto.so.3", msg::kCryptoUnavailable, "/unlock", {{"password", "yanlis-parola"}}},
  };
  for (const auto& c : cases) {
    const fs::path libs = scratch.path() / "libs";
    fs::remove_all(libs);
    fs::create_directories(libs);
    fs::copy_file(libz, libs / c.file);
    AgentProcess agent(AgentProcess::Options{{{"ORV_AGENT_DATA", data.string()}, {"LD_LIBRARY_PATH", libs.string()}}});
    Api api(agent);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Answer a = api.post(c.path, c.body, false);
      EXPECT_EQ(a.status, 500) << c.file << " " << c.body.dump();
      EXPECT_EQ(a.body.value("detail", ""), c.reason) << c.file;
    }
    EXPECT_EQ(api.health().value("unlocked", true), false);
  }
}

}  // namespace
}  // namespace orv::testing
