/*
 * Decides whether a group belongs to one account alone by asking three questions in turn: the
 * account's primary group, the group's listed members, and whether another account has it as
 * primary. They go through the functions of an AccountDirectory, so the same decision runs on the
 * system's database or on a replacement. A failed lookup ends in "not private": nullopt from the
 * first two functions, true from the third.
 */
#include "platform/private_group.h"

#include "platform/thread_annotations.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace orv::platform {
namespace {

// Room for one entry of the account or group database; grown while the lookup says
// ERANGE (a group with many members needs more).
constexpr std::size_t kFirstBuffer = 4096;
// Reached from 4096 after eight doublings; ERANGE at this size counts as a failed lookup.
constexpr std::size_t kMaxBuffer = 1u << 20;

std::optional<AccountDirectory::Account> system_account(std::uint32_t uid) {
  std::vector<char> buf(kFirstBuffer);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry is reported as err 0 with a null result, so both are tested.
    if (err != 0 || found == nullptr) return std::nullopt;
    return AccountDirectory::Account{pw.pw_name != nullptr ? pw.pw_name : "", static_cast<std::uint32_t>(pw.pw_gid)};
  }
}

std::optional<std::vector<std::string>> system_group_members(std::uint32_t gid) {
  std::vector<char> buf(kFirstBuffer);
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int err = ::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    std::vector<std::string> members;
    // Copied because the names point into buf, which dies on return.
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
    return members;
  }
}

// The walk through every account keeps a position of the process's own; one walk at a
// time.
Mutex g_walk_mutex;

bool system_primary_of_another(std::uint32_t gid, std::uint32_t uid) {
  MutexLock lock(g_walk_mutex);
  bool another = false;
  // getpwent returns null at the end and on failure alike; only errno, cleared first, tells them
  // apart after the loop.
  errno = 0;
  ::setpwent();
#if defined(__GLIBC__)
  std::vector<char> buf(kFirstBuffer);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);  // the same entry is read again
      continue;
    }
    if (err == ENOENT || (err == 0 && found == nullptr)) break;
    if (err != 0) {
      another = true;  // an account that cannot be read might have it
      break;
    }
    // Entries with the same uid under another name are the same account and do not count.
    if (pw.pw_gid == static_cast<gid_t>(gid) && pw.pw_uid != static_cast<uid_t>(uid)) {
      another = true;
      break;
    }
  }
#else
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_gid == static_cast<gid_t>(gid) && pw->pw_uid != static_cast<uid_t>(uid)) {
      another = true;
      break;
    }
  }
  if (errno != 0 && errno != ENOENT) another = true;
#endif
  ::endpwent();
  return another;
}

const AccountDirectory& system_directory() {
  static const AccountDirectory directory{system_account, system_group_members, system_primary_of_another};
  return directory;
}

std::atomic<const AccountDirectory*> g_replacement{nullptr};

}  // namespace

// With primary group 1000 and name "ana", the member lists {} and {"ana"} pass, {"ana", "ben"}
// fails. The walk through the accounts runs only if the earlier checks pass.
bool is_private_group(std::uint32_t gid, std::uint32_t uid, const AccountDirectory& directory) {
  const auto account = directory.account(uid);
  if (!account || account->primary_gid != gid) return false;
  const auto members = directory.group_members(gid);
  if (!members) return false;
  // Listing the account itself as a member changes nothing.
  if (!std::all_of(members->begin(), members->end(), [&](const std::string& m) { return m == account->name; })) {
    return false;
  }
  return !directory.primary_of_another(gid, uid);
}

const AccountDirectory& account_directory() {
  // Pairs with the release store below: a thread that sees the new pointer also sees the directory
  // filled in before it.
  const AccountDirectory* replaced = g_replacement.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : system_directory();
}

void replace_account_directory_for_testing(const AccountDirectory* directory) {
  g_replacement.store(directory, std::memory_order_release);
}

}  // namespace orv::platform
