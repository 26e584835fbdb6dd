/*
 * Exercises the platform layer's environment, path, mapping and permission calls on real variables
 * and files, using Turkish letters and spaces in the paths. Each test gets its own fixture, whose
 * working directory lies under a temporary one and exists before the test body runs. Results are
 * checked from outside where possible, through std::filesystem and the testing helpers, so a
 * call's return value is not the only evidence that it worked.
 */
#include "platform.h"

#include "support/platform_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace orv {
namespace {

using ::testing::Test;

namespace fs = std::filesystem;

class PlatformTest : public Test {
 protected:
  // An output stream does not create missing folders, so the tests' files need this directory
  // first.
  void SetUp() override { fs::create_directories(dir_); }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is built from
  // this one's path.
  testing::TempDir scratch_{"orv-platform"};
  // A user name with Turkish letters and a space, as in C:\Users\Şule Öz.
  const fs::path dir_ = scratch_.path() / platform::utf8_path("Şule Öz");
};

TEST_F(PlatformTest, EnvironmentValuesAreUtf8AndEmptyIsNotUnset) {
  testing::set_env("ORV_PLATFORM_TEST", "C:\\Users\\Şule Öz\\ığüşçö");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), "C:\\Users\\Şule Öz\\ığüşçö");
  // An optional holding "" differs from nullopt, so this check and the one after unsetting tell an
  // empty variable from an absent one.
  testing::set_env("ORV_PLATFORM_TEST", "");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), "");
  testing::unset_env("ORV_PLATFORM_TEST");
  EXPECT_EQ(platform::environment_variable("ORV_PLATFORM_TEST"), std::nullopt);
}

TEST_F(PlatformTest, Utf8PathsRoundTrip) {
  const std::string text = platform::utf8_text(dir_ / platform::utf8_path("kasa ğ.db"));
  // A conversion that lost letters the same way each time could still round-trip, so the letters
  // themselves are looked for first.
  EXPECT_NE(text.find("Şule Öz"), std::string::npos) << text;
  EXPECT_EQ(platform::utf8_text(platform::utf8_path(text)), text);
}

TEST_F(PlatformTest, MappingReadsTheWholeFileAndSaysWhyItCannot) {
  const fs::path file = dir_ / platform::utf8_path("ağırlıklar.bin");
  // The explicit length 14 keeps the zero byte and what follows it; with the 70000 letters the
  // file has 70014 bytes, more than one memory page.
  const std::string bytes = std::string("model \0 bytes\n", 14) + std::string(70000, 'w');
  std::ofstream(file, std::ios::binary) << bytes;
  {
    platform::ReadOnlyMapping m(file);
    ASSERT_EQ(m.status(), platform::ReadOnlyMapping::Status::ok);
    ASSERT_EQ(m.size(), bytes.size());
    EXPECT_EQ(std::memcmp(m.data(), bytes.data(), bytes.size()), 0);
    platform::ReadOnlyMapping moved(std::move(m));
    EXPECT_EQ(moved.size(), bytes.size());
    // The source must give up its view, so that one mapping has one owner.
    EXPECT_EQ(m.data(), nullptr);
  }
  std::ofstream(dir_ / "empty", std::ios::binary).flush();
  // Mapping zero bytes is an error for the operating system, yet an empty file has to count as
  // read.
  const platform::ReadOnlyMapping empty(dir_ / "empty");
  EXPECT_EQ(empty.status(), platform::ReadOnlyMapping::Status::ok);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(platform::ReadOnlyMapping(dir_ / "missing").status(), platform::ReadOnlyMapping::Status::cannot_open);
  // Which failure a folder gives is left open; only success is ruled out.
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
  // A new file's permissions depend on the machine's defaults, so they are recorded here and
  // compared after the call.
  const bool was_owner_only = testing::owner_only(other);
  platform::create_owner_only_file(other);
  // Four bytes is the length of "kept": the existing file was not truncated.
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
  // A regular file cannot be a parent, so creation has to fail below it too.
  EXPECT_FALSE(platform::create_data_directory(dir_ / "file" / "below"));
#if defined(_WIN32)
  // A folder made here is the user's alone (files made inside inherit that).
  EXPECT_TRUE(testing::owner_only(data));
#endif
}

TEST_F(PlatformTest, HomeDirectoryIsFound) {
  const auto home = platform::home_directory();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

}  // namespace
}  // namespace orv
