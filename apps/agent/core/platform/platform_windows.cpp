#include "platform/platform.h"

#include "platform/platform_windows_internal.h"

// After windows.h:
#include <aclapi.h>
#include <ntsecapi.h>
#include <userenv.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orv::platform {

namespace windows_internal {

std::vector<std::byte> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::byte> buffer(size);
  if (!::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<std::byte> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
  return out;
}

}  // namespace windows_internal

namespace {

using windows_internal::current_user_sid;
using windows_internal::UniqueHandle;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

// An access list with one entry: full control for the current user. `inherit` lets the
// files and folders later made inside a folder take the same entry.
class OwnerOnlyAcl {
 public:
  explicit OwnerOnlyAcl(bool inherit) : sid_(current_user_sid()) {
    if (sid_.empty()) return;
    const DWORD sid_size = ::GetLengthSid(sid_.data());
    buffer_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid_size);
    auto* acl = reinterpret_cast<PACL>(buffer_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(buffer_.size()), ACL_REVISION)) return;
    const DWORD flags = inherit ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, sid_.data())) return;
    acl_ = acl;
  }
  PACL get() const { return acl_; }

 private:
  std::vector<std::byte> sid_;
  std::vector<std::byte> buffer_;
  PACL acl_ = nullptr;
};

// An owner-only security descriptor around `acl` (which must outlive it), protected from
// the rights of the folder above.
bool make_owner_only_sd(SECURITY_DESCRIPTOR& sd, PACL acl) {
  return acl != nullptr && ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
         ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
         ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Replaces the access list of an existing file by `acl`, inheriting nothing from the
// folder above. SetFileSecurityW, not SetNamedSecurityInfoW: the latter also merges the
// folder's inheritable entries under Wine.
bool set_protected_acl(const std::filesystem::path& target, PACL acl) noexcept {
  SECURITY_DESCRIPTOR sd;
  return make_owner_only_sd(sd, acl) && ::SetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, &sd) != 0;
}

// True when the file's access list lets no account but the current user (and the system
// account, which reads everything anyway) use it.
bool allows_only_owner(const std::filesystem::path& file) {
  const std::vector<std::byte> me = current_user_sid();
  if (me.empty()) return false;
  std::wstring name = file.native();
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> sd_owner(sd, &::LocalFree);
  if (acl == nullptr) return false;  // no list at all: everyone may
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
  bool mine = false;
  bool others = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (::EqualSid(sid, const_cast<std::byte*>(me.data()))) {
      mine = true;
    } else if (!::EqualSid(sid, system)) {
      others = true;
    }
  }
  ::FreeSid(system);
  return mine && !others;
}

// An owner that takes nothing away: the current user, or the system and administrators,
// who can change anything anyway.
bool is_trusted_owner(PSID owner, const std::vector<std::byte>& me) {
  return owner != nullptr && ::IsValidSid(owner) &&
         (::EqualSid(owner, const_cast<std::byte*>(me.data())) || ::IsWellKnownSid(owner, WinLocalSystemSid) ||
          ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// Rights that let an account put, replace or remove files in a folder, or take it over.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether an allowing entry of `acl` gives those rights to anyone but the trusted owners.
bool open_to_others(PACL acl, const std::vector<std::byte>& me) {
  if (acl == nullptr) return true;  // no list at all: everyone may
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) return true;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kChangeRights) == 0) continue;
    if (!is_trusted_owner(const_cast<DWORD*>(&allowed->SidStart), me)) return true;
  }
  return false;
}

}  // namespace

const char* const kHomeVariable = "USERPROFILE";

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto profile = environment_variable("USERPROFILE"); profile && !profile->empty()) {
    return utf8_path(*profile);
  }
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetUserProfileDirectoryW(raw, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring dir(size, L'\0');
  if (!::GetUserProfileDirectoryW(raw, dir.data(), &size)) return std::nullopt;
  dir.resize(dir.find(L'\0') == std::wstring::npos ? dir.size() : dir.find(L'\0'));
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir);
}

bool create_data_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Only the folder made here gets the user-only list, given as it is created; a folder
    // the user chose keeps the rights they gave it. The files made inside inherit it.
    const OwnerOnlyAcl acl(/*inherit=*/true);
    SECURITY_DESCRIPTOR sd;
    if (make_owner_only_sd(sd, acl.get())) {
      SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
      ::CreateDirectoryW(dir.c_str(), &sa);
    }
  }
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

FolderTrust folder_trust(const std::filesystem::path& dir) {
  try {
    // The folder a link or junction leads to, as on POSIX.
    const UniqueHandle h(::CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FolderTrust::kMissing
                                                                             : FolderTrust::kNotFolder;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return FolderTrust::kNotFolder;
    }
    const std::vector<std::byte> me = current_user_sid();
    if (me.empty()) return FolderTrust::kForeignOwner;
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
      return FolderTrust::kForeignOwner;
    }
    const std::unique_ptr<void, decltype(&::LocalFree)> sd_owner(sd, &::LocalFree);
    if (!is_trusted_owner(owner, me)) return FolderTrust::kForeignOwner;
    return open_to_others(acl, me) ? FolderTrust::kOpenToOthers : FolderTrust::kOwn;
  } catch (...) {
    return FolderTrust::kNotFolder;
  }
}

std::FILE* open_file_no_follow(const std::filesystem::path& file, bool fresh) noexcept {
  try {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, never what it leads to.
    const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                   nullptr, fresh ? CREATE_NEW : OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    UniqueHandle guard(h);
    if (!fresh) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
          info.nNumberOfLinks != 1) {
        return nullptr;
      }
      const std::vector<std::byte> me = current_user_sid();
      PSID owner = nullptr;
      PSECURITY_DESCRIPTOR sd = nullptr;
      if (me.empty() || ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                          nullptr, &sd) != ERROR_SUCCESS) {
        return nullptr;
      }
      const std::unique_ptr<void, decltype(&::LocalFree)> sd_owner(sd, &::LocalFree);
      if (!is_trusted_owner(owner, me)) return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), fresh ? _O_BINARY : (_O_APPEND | _O_BINARY));
    if (fd < 0) return nullptr;
    guard.release();  // the descriptor owns the handle now
    std::FILE* f = ::_fdopen(fd, fresh ? "wb" : "ab");
    if (f == nullptr) ::_close(fd);
    return f;
  } catch (...) {
    return nullptr;
  }
}

bool is_link(const std::filesystem::path& path) noexcept {
  try {
    const UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) return false;
    // Symbolic links and junctions name another file; other reparse points (cloud
    // placeholders, deduplicated files) are the file itself.
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
  } catch (...) {
    return false;
  }
}

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  // A volume without a drive letter is named by its GUID: paths on two volumes never
  // compare as one inside the other.
  for (const DWORD volume : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_GUID}}) {
    std::wstring text(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), text.data(), static_cast<DWORD>(text.size()),
                                          FILE_NAME_NORMALIZED | volume);
    if (n >= text.size()) {
      text.resize(n);
      n = ::GetFinalPathNameByHandleW(h.get(), text.data(), static_cast<DWORD>(text.size()),
                                      FILE_NAME_NORMALIZED | volume);
    }
    if (n == 0 || n >= text.size()) continue;
    text.resize(n);
    if (text.starts_with(L"\\\\?\\UNC\\")) {
      text.replace(0, 8, L"\\\\");
    } else if (volume == VOLUME_NAME_DOS && text.starts_with(L"\\\\?\\")) {
      text.erase(0, 4);
    }
    return std::filesystem::path(text);
  }
  ec = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  return {};
}

bool last_error_is_disk_full() noexcept { return errno == ENOSPC; }

void create_owner_only_file(const std::filesystem::path& file) noexcept {
  try {
    const OwnerOnlyAcl acl(/*inherit=*/false);
    SECURITY_DESCRIPTOR sd;
    if (!make_owner_only_sd(sd, acl.get())) return;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
    // CREATE_NEW fails on anything that exists, a link included, like O_EXCL.
    const UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  } catch (...) {
  }
}

bool restrict_to_owner(const std::filesystem::path& file) noexcept {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return false;
    // Already so (a file made by create_owner_only_file): nothing to rewrite.
    if (allows_only_owner(file)) return true;
    return set_protected_acl(file, OwnerOnlyAcl(/*inherit=*/false).get());
  } catch (...) {
    return false;
  }
}

void match_database_companions(const std::filesystem::path& database) noexcept {
  try {
    // A database that others may read shares that with its companions already.
    if (!allows_only_owner(database)) return;
    const OwnerOnlyAcl acl(/*inherit=*/false);
    for (const wchar_t* suffix : {L"-wal", L"-shm"}) {
      std::filesystem::path companion = database;
      companion += suffix;
      std::error_code ec;
      if (std::filesystem::exists(companion, ec) && !allows_only_owner(companion)) {
        (void)set_protected_acl(companion, acl.get());
      }
    }
  } catch (...) {
  }
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) noexcept {
  try {
    return ::_wfopen(file.c_str(), widen(mode).c_str());
  } catch (...) {
    return nullptr;
  }
}

bool sync_file(const std::filesystem::path& file) {
  const UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return false;
  return ::FlushFileBuffers(h.get()) != 0;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (handle_ == -1) {
    // A link there is opened (and locked) itself: nothing is created through it.
    const HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      throw std::filesystem::filesystem_error(
          "lock", path_, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
  }
  OVERLAPPED o{};
  held_ = ::LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       1, 0, &o) != 0;
  return held_;
}

ReadOnlyMapping::ReadOnlyMapping(const std::filesystem::path& file) {
  // Others may rename or delete the file meanwhile (a model update); the view stays.
  const UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    status_ = Status::cannot_open;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status_ = Status::not_regular_file;
    return;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size == 0) return;  // nothing to map; data() stays null with size() 0
  const UniqueHandle mapping(::CreateFileMappingW(h.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping.get() == nullptr) {
    status_ = Status::cannot_map;
    return;
  }
  // The view keeps its own reference to the mapping and the file.
  void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    status_ = Status::cannot_map;
    return;
  }
  data_ = static_cast<const std::byte*>(view);
  size_ = static_cast<std::size_t>(size);
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      status_(other.status_) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    status_ = other.status_;
  }
  return *this;
}

void ReadOnlyMapping::release() noexcept {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

namespace {

std::function<void()>* stop_callback = nullptr;  // set once, before any event can arrive
std::once_flag stop_once;

void request_stop() {
  std::call_once(stop_once, [] { (*stop_callback)(); });
}

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_stop();
      // The system ends the process when this returns; main() returns first, after the
      // server has stopped and the vault is closed (the system allows a few seconds).
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      request_stop();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) {
        request_stop();
        ::Sleep(INFINITE);  // as for CTRL_CLOSE_EVENT
      }
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// A hidden top-level window, so that a task manager's polite close (taskkill without /F)
// and the end of the session reach an agent that the shell started without a console.
void run_stop_window() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = on_window_message;
  wc.hInstance = instance;
  wc.lpszClassName = L"OrvKasaCoreStop";
  if (::RegisterClassW(&wc) == 0) return;
  const HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"orv-kasa-core", WS_OVERLAPPED, 0, 0, 0, 0,
                                        nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void install_stop_handler(std::function<void()> on_stop) {
  stop_callback = new std::function<void()>(std::move(on_stop));  // lives as long as the process
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  std::thread(run_stop_window).detach();
}

void set_listening_socket_options(std::uintptr_t socket) noexcept {
  const auto s = static_cast<SOCKET>(socket);
  BOOL yes = TRUE;
  // Never SO_REUSEADDR here: on Windows it lets another process take over the port.
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void prepare_console() noexcept {
  ::SetConsoleOutputCP(CP_UTF8);
}

namespace {
LONG WINAPI end_without_report(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info != nullptr && info->ExceptionRecord != nullptr
                                                ? info->ExceptionRecord->ExceptionCode
                                                : 1);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

// The unhandled-exception filter runs before Windows Error Reporting: ending the process
// there leaves it nothing to collect.
void prepare_process() noexcept {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  ::SetUnhandledExceptionFilter(end_without_report);
}

// The Windows heap keeps freed blocks of this size for reuse by itself.
void reuse_freed_memory() {}

bool system_random_bytes(std::span<std::uint8_t> out) noexcept {
  // RtlGenRandom, the source the C runtime's rand_s draws from, from advapi32, which the
  // agent imports already (BCryptGenRandom would bring bcrypt.dll into every start).
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!RtlGenRandom(out.data() + done, n)) return false;
    done += n;
  }
  return true;
}

SharedLibrary::SharedLibrary(const std::string& name) {
  // The default directories: the program's folder (where its DLLs are shipped) and the
  // system's; the current folder, which anyone may fill, is not searched.
  handle_ = reinterpret_cast<void*>(::LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
  if (handle_ == nullptr) error_ = name + ": cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
}

void* SharedLibrary::symbol(const char* symbol) const {
  return handle_ != nullptr ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol))
                            : nullptr;
}

void* allocate_weights(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_weights(void* block, std::size_t) noexcept { std::free(block); }

}  // namespace orv::platform
