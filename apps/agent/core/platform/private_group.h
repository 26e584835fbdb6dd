// Whether a folder's group is its user's private group, as distributions with user
// private groups make one per account (and give the umask 002, so the folders the user's
// tools make are group-writable): the account's primary group, with no member but that
// account and no other account's primary group. Such a folder may be written by the
// user alone, as a 0755 one. POSIX only; platform_posix.cpp asks it for group-writable
// folders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::platform {

// The account and group database as the check reads it (the system's through NSS; a
// test's own through replace_account_directory_for_testing).
struct AccountDirectory {
  struct Account {
    std::string name;
    std::uint32_t primary_gid = 0;
  };
  // The account of `uid`, nullopt when it has no entry.
  std::function<std::optional<Account>(std::uint32_t uid)> account;
  // The member names that the group's entry lists, nullopt when `gid` has no entry.
  std::function<std::optional<std::vector<std::string>>(std::uint32_t gid)> group_members;
  // Whether an account other than `uid` has `gid` as its primary group; true when the
  // accounts cannot all be read.
  std::function<bool(std::uint32_t gid, std::uint32_t uid)> primary_of_another;
};

// Whether `gid` is the private group of account `uid` in `directory`. Anything that
// cannot be read counts as shared.
bool is_private_group(std::uint32_t gid, std::uint32_t uid, const AccountDirectory& directory);

// The directory the folder checks use: the system's, or the one a test put in its place.
const AccountDirectory& account_directory();

// Makes the folder checks read `directory` (nullptr: the system's again). The object must
// outlive its use; meant for tests, which cannot add accounts to the machine.
void replace_account_directory_for_testing(const AccountDirectory* directory);

}  // namespace orv::platform
