// The test account's groups as the account files list them (POSIX only), read here on
// their own and not through the agent's lookup: for folders given a private or a shared
// group.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orv::testing {

// The group of the test's account when it is a private group in the files of the
// account database (read here on their own, not through the agent's lookup): the
// account's primary group, no member but the account, no other account's primary group.
inline std::optional<gid_t> private_group_from_files() {
  const passwd* me = ::getpwuid(::geteuid());
  if (me == nullptr) return std::nullopt;
  const std::string name = me->pw_name;
  const gid_t gid = me->pw_gid;
  const uid_t uid = me->pw_uid;
  const auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ':');) f.push_back(part);
    if (!line.empty() && line.back() == ':') f.emplace_back();
    return f;
  };
  std::ifstream passwd_file("/etc/passwd"), group_file("/etc/group");
  for (std::string line; std::getline(passwd_file, line);) {
    const auto f = fields(line);
    if (f.size() >= 4 && f[3] == std::to_string(gid) && f[2] != std::to_string(uid)) return std::nullopt;
  }
  bool found = false;
  for (std::string line; std::getline(group_file, line);) {
    const auto f = fields(line);
    if (f.size() < 4 || f[2] != std::to_string(gid)) continue;
    found = true;
    std::stringstream members(f[3]);
    for (std::string m; std::getline(members, m, ',');) {
      if (m != name) return std::nullopt;
    }
  }
  if (!found) return std::nullopt;
  return gid;
}

// A group other than the account's own that this account may give its folders.
inline std::optional<gid_t> shared_group(gid_t own) {
  if (::geteuid() == 0) return static_cast<gid_t>(65534);  // nogroup, nobody's primary group
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (const gid_t g : groups) {
    if (g != own) return g;
  }
  return std::nullopt;
}

}  // namespace orv::testing
