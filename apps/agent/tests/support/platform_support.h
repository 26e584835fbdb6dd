// What the unit tests need from the operating system, for the Linux build and the Windows
// build that runs under Wine: environment changes and the check that a file is its owner's alone (mode 0600; on Windows a protected access list
// with one entry, for the current user).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <memory>
#include <vector>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace orv::testing {

#if defined(_WIN32)
inline std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
#endif

// A variable's value as the agent reads it, or nullopt when unset.
inline std::optional<std::string> get_env(const char* name) {
#if defined(_WIN32)
  const std::wstring wname = wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

// Sets a variable ("" included: Windows keeps empty values only through this call).
inline void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#if defined(_WIN32)
  ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
  ::unsetenv(name);
#endif
}

// True when no account but the file's owner may use it: every entry of its access list
// that allows anything names the current user (or the system account, which can read
// everything anyway; Wine lists it beside the owner), and one does.
inline bool owner_only(const std::filesystem::path& file) {
#if defined(_WIN32)
  std::wstring name = file.native();
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> sd_owner(sd, &::LocalFree);
  if (acl == nullptr) return false;  // no list: everyone may
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> user(size);
  const bool got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
  ::CloseHandle(token);
  if (!got) return false;
  const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
  bool mine = false;
  bool others = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, me)) {
      mine = true;
    } else if (!::EqualSid(sid, system)) {
      others = true;
    }
  }
  ::FreeSid(system);
  return mine && !others;
#else
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
#endif
}

}  // namespace orv::testing
