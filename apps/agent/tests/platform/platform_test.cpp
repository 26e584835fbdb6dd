#include "platform/platform.h"
#if !defined(_WIN32)
#include "platform/private_group.h"
#endif

#include "support/platform_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace orv {
namespace {

using ::testing::Test;

namespace fs = std::filesystem;

class PlatformTest : public Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  testing::TempDir scratch_{"orv-platform"};
  // A user name with Turkish letters and a space, as in C:\Users\Şule Öz.
  const fs::path dir_ = scratch_.path() / platform::utf8_path("Şule Öz");
};

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void close_socket(Socket s) { ::close(s); }
#endif

// A loopback connection made by this process: the listening, connecting and accepted ends.
class Loopback {
 public:
  explicit Loopback(int family) {
#if defined(_WIN32)
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    listener_ = ::socket(family, SOCK_STREAM, 0);
    if (listener_ == kNoSocket || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    client_ = ::socket(family, SOCK_STREAM, 0);
    if (client_ == kNoSocket || ::connect(client_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    accepted_ = ::accept(listener_, nullptr, nullptr);
  }
  ~Loopback() {
    for (Socket s : {accepted_, client_, listener_}) {
      if (s != kNoSocket) close_socket(s);
    }
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  bool ok() const { return accepted_ != kNoSocket; }
  std::uintptr_t accepted() const { return static_cast<std::uintptr_t>(accepted_); }

 private:
  Socket listener_ = kNoSocket;
  Socket client_ = kNoSocket;
  Socket accepted_ = kNoSocket;
};

TEST(PeerAccount, OwnConnectionsPassAndSocketsWithoutAPeerDoNot) {
  // The client end belongs to this process, so to this account: the system's tables must
  // name it, over IPv4 and, where the machine has it, IPv6. (Under Wine every connected
  // peer passes: Wine cannot name owners.)
  for (const int family : {AF_INET, AF_INET6}) {
    Loopback conn(family);
    if (!conn.ok()) {
      ASSERT_NE(family, AF_INET) << "no IPv4 loopback connection";
      continue;
    }
    EXPECT_TRUE(platform::peer_is_own_account(conn.accepted())) << (family == AF_INET ? "IPv4" : "IPv6");
  }
  // A socket with no other end names no owner.
  const Socket lone = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(lone, kNoSocket);
  EXPECT_FALSE(platform::peer_is_own_account(static_cast<std::uintptr_t>(lone)));
  close_socket(lone);
}

TEST_F(PlatformTest, EnvironmentValuesAreUtf8AndEmptyIsNotUnset) {
  testing::set_env("ORV_PLATFORM_TEST", "C:\\Users\\Şule Öz\\ığüşçö");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), "C:\\Users\\Şule Öz\\ığüşçö");
  testing::set_env("ORV_PLATFORM_TEST", "");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), "");
  testing::unset_env("ORV_PLATFORM_TEST");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), std::nullopt);
}

TEST_F(PlatformTest, Utf8PathsRoundTrip) {
  const std::string text = platform::utf8_text(dir_ / platform::utf8_path("kasa ğ.db"));
  EXPECT_NE(text.find("Şule Öz"), std::string::npos) << text;
  EXPECT_EQ(platform::utf8_text(platform::utf8_path(text)), text);
}

TEST_F(PlatformTest, MappingReadsTheWholeFileAndSaysWhyItCannot) {
  const fs::path file = dir_ / platform::utf8_path("ağırlıklar.bin");
  const std::string bytes = std::string("model \0 bytes\n", 14) + std::string(70000, 'w');
  std::ofstream(file, std::ios::binary) << bytes;
  {
    platform::ReadOnlyMapping m(file);
    ASSERT_EQ(m.status(), platform::ReadOnlyMapping::Status::ok);
    ASSERT_EQ(m.size(), bytes.size());
    EXPECT_EQ(std::memcmp(m.data(), bytes.data(), bytes.size()), 0);
    platform::ReadOnlyMapping moved(std::move(m));
    EXPECT_EQ(moved.size(), bytes.size());
    EXPECT_EQ(m.data(), nullptr);
  }
  std::ofstream(dir_ / "empty", std::ios::binary).flush();
  const platform::ReadOnlyMapping empty(dir_ / "empty");
  EXPECT_EQ(empty.status(), platform::ReadOnlyMapping::Status::ok);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(platform::ReadOnlyMapping(dir_ / "missing").status(), platform::ReadOnlyMapping::Status::cannot_open);
  const auto folder = platform::ReadOnlyMapping(dir_).status();
  EXPECT_NE(folder, platform::ReadOnlyMapping::Status::ok);
}

TEST_F(PlatformTest, OwnerOnlyFileIsCreatedOnceAndExistingFilesAreLeftAlone) {
  const fs::path file = dir_ / platform::utf8_path("yerel-kasa ç.db");
  platform::create_owner_only_file(file);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(testing::owner_only(file));

  const fs::path other = dir_ / "other";
  std::ofstream(other) << "kept";
  const bool was_owner_only = testing::owner_only(other);
  platform::create_owner_only_file(other);
  EXPECT_EQ(fs::file_size(other), 4u);
  EXPECT_EQ(testing::owner_only(other), was_owner_only);
  EXPECT_TRUE(platform::restrict_to_owner(other));
  EXPECT_TRUE(testing::owner_only(other));
  EXPECT_FALSE(platform::restrict_to_owner(dir_ / "missing"));
}

TEST_F(PlatformTest, DataDirectoryIsCreatedWithItsParents) {
  const fs::path data = dir_ / platform::utf8_path("a b") / ".orvanta-yerel-kasa";
  EXPECT_TRUE(platform::create_data_directory(data));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(platform::create_data_directory(data));  // an existing one is fine
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(platform::create_data_directory(dir_ / "file"));
  EXPECT_FALSE(platform::create_data_directory(dir_ / "file" / "below"));
#if defined(_WIN32)
  // A folder made here is the user's alone (files made inside inherit that).
  EXPECT_TRUE(testing::owner_only(data));
#endif
}

#if !defined(_WIN32)
TEST_F(PlatformTest, FolderIsTrustedOnlyWhenOursAndClosedToOthers) {
  using platform::FolderTrust;
  const fs::path folder = dir_ / "klasör";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(platform::folder_trust(folder), FolderTrust::kOwn);
  fs::create_directory_symlink(folder, dir_ / "bağ");
  EXPECT_EQ(platform::folder_trust(dir_ / "bağ"), FolderTrust::kOwn);  // judged by where it leads
  // Group write depends on who else is in the group: the next test.
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(platform::folder_trust(folder), FolderTrust::kOpenToOthers);
  fs::permissions(folder, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(platform::folder_trust(dir_ / "yok"), FolderTrust::kMissing);
  std::ofstream(dir_ / "dosya") << "x";
  EXPECT_EQ(platform::folder_trust(dir_ / "dosya"), FolderTrust::kNotFolder);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::folder_trust(folder), FolderTrust::kForeignOwner);
  }
}

// The machine's own accounts cannot be changed by a test, so the account and group
// database is the test's: a folder made 0775 under the umask 002, its group as each row
// describes it.
TEST_F(PlatformTest, GroupWritableFolderIsTrustedOnlyForTheUsersPrivateGroup) {
  using platform::AccountDirectory;
  using platform::FolderTrust;
  const fs::path folder = dir_ / "önbellek";
  fs::create_directory(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  const std::uint32_t gid = st.st_gid;
  const std::uint32_t me = ::geteuid();
  struct Case {
    const char* why;
    std::optional<std::uint32_t> primary_gid;  // nullopt: the account has no entry
    std::optional<std::vector<std::string>> members;
    bool primary_of_another;
    fs::perms mode;
    FolderTrust expected;
  };
  const fs::perms umask_002 = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                              fs::perms::others_exec;
  const std::vector<std::string> none, only_me{"sule"}, shared{"sule", "ali"};
  const Case cases[] = {
      {"private group, no members listed", gid, none, false, umask_002, FolderTrust::kOwn},
      {"private group listing the user alone", gid, only_me, false, umask_002, FolderTrust::kOwn},
      {"group with another member", gid, shared, false, umask_002, FolderTrust::kOpenToOthers},
      {"another account's primary group too", gid, none, true, umask_002, FolderTrust::kOpenToOthers},
      {"not the user's primary group", gid + 1, none, false, umask_002, FolderTrust::kOpenToOthers},
      {"group without an entry", gid, std::nullopt, false, umask_002, FolderTrust::kOpenToOthers},
      {"account without an entry", std::nullopt, none, false, umask_002, FolderTrust::kOpenToOthers},
      {"private group, writable by all", gid, none, false, fs::perms::all, FolderTrust::kOpenToOthers},
      {"private group, others may write", gid, none, false,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_all,
       FolderTrust::kOpenToOthers},
  };
  for (const Case& c : cases) {
    const AccountDirectory directory{
        [&](std::uint32_t uid) -> std::optional<AccountDirectory::Account> {
          if (uid != me || !c.primary_gid) return std::nullopt;
          return AccountDirectory::Account{"sule", *c.primary_gid};
        },
        [&](std::uint32_t g) { return g == gid ? c.members : std::nullopt; },
        [&](std::uint32_t g, std::uint32_t uid) { return g == gid && uid == me && c.primary_of_another; },
    };
    platform::replace_account_directory_for_testing(&directory);
    fs::permissions(folder, c.mode);
    EXPECT_EQ(platform::folder_trust(folder), c.expected) << c.why;
    platform::replace_account_directory_for_testing(nullptr);
  }
}

TEST_F(PlatformTest, NoFollowOpenNeverWritesThroughALink) {
  const fs::path victim = dir_ / "kullanıcının dosyası";
  std::ofstream(victim) << "özgün";
  const fs::path link = dir_ / "bağ";
  fs::create_symlink(victim, link);
  const fs::path hard = dir_ / "sabit bağ";
  fs::create_hard_link(victim, hard);
  fs::create_symlink(dir_ / "henüz yok", dir_ / "boşa bağ");
  for (const fs::path& p : {link, hard, dir_ / "boşa bağ"}) {
    EXPECT_EQ(platform::open_file_no_follow(p, true), nullptr) << p;
    EXPECT_EQ(platform::open_file_no_follow(p, false), nullptr) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "henüz yok"));
  fs::remove(hard);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "özgün");

  // A file of ours with one name is made afresh once, then appended to.
  const fs::path part = dir_ / "parça";
  std::FILE* f = platform::open_file_no_follow(part, true);
  ASSERT_NE(f, nullptr);
  std::fputs("ab", f);
  std::fclose(f);
  EXPECT_EQ(platform::open_file_no_follow(part, true), nullptr);
  f = platform::open_file_no_follow(part, false);
  ASSERT_NE(f, nullptr);
  std::fputs("cd", f);
  std::fclose(f);
  EXPECT_EQ(fs::file_size(part), 4u);
  EXPECT_EQ(platform::open_file_no_follow(dir_ / "yok", false), nullptr);
}
#endif

// What the model cache's checks compare: a file's resolved path lies in its folder's (on
// Windows the system's final path, the same form for both), nothing there has none, and a
// link, where the test can make one, leads to its target and is told from a file.
TEST_F(PlatformTest, ResolvedPathsAndLinks) {
  const fs::path file = dir_ / "dosya.txt";
  std::ofstream(file) << "x";
  std::error_code ec;
  const fs::path folder = platform::resolved_path(dir_, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(folder.is_absolute()) << folder;
  EXPECT_EQ(platform::resolved_path(dir_ / "." / "dosya.txt", ec), folder / "dosya.txt");
  EXPECT_FALSE(ec) << ec.message();
  platform::resolved_path(dir_ / "yok", ec);
  EXPECT_TRUE(ec);
  for (const fs::path& p : {file, dir_, dir_ / "yok"}) EXPECT_FALSE(platform::is_link(p)) << p;
#if !defined(_WIN32)
  const fs::path outside = scratch_.path() / "dışarıda";
  std::ofstream(outside) << "y";
  fs::create_symlink(outside, dir_ / "bağ");
  EXPECT_TRUE(platform::is_link(dir_ / "bağ"));
  EXPECT_EQ(platform::resolved_path(dir_ / "bağ", ec), platform::resolved_path(outside, ec));
#endif
}

TEST_F(PlatformTest, HomeDirectoryIsFound) {
  const auto home = platform::home_directory();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

TEST(SystemRandom, FillsEverySizeAndDrawsDiffer) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{1} << 20}) {
    std::vector<std::uint8_t> a(size), b(size);
    ASSERT_TRUE(platform::system_random_bytes(a)) << size;
    ASSERT_TRUE(platform::system_random_bytes(b)) << size;
    if (size >= 24) EXPECT_NE(a, b) << size;
    if (size == std::size_t{1} << 20) {
      // A megabyte of zeros left at the end would mean a short read went unnoticed.
      EXPECT_TRUE(std::any_of(a.end() - 64, a.end(), [](std::uint8_t x) { return x != 0; }));
    }
  }
}

}  // namespace
}  // namespace orv
