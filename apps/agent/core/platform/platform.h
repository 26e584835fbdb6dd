// The operating-system services that differ between POSIX and Windows, behind one
// interface: platform_posix.cpp and platform_windows.cpp implement it; everything else in
// the agent is portable C++ and the portable libraries. Every function is thread-safe
// unless it says otherwise. Texts are UTF-8 on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orv::platform {

// Value of an environment variable as UTF-8 (Windows: read as wide characters, so any
// letter survives), or nullopt when it is not set. An empty value is returned as "".
std::optional<std::string> environment_variable(const char* name);

// The path that UTF-8 `text` names. Use this, not path(std::string), for every text that
// becomes a path: on Windows a narrow string would be read in the ANSI code page.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// A path's UTF-8 text (for SQLite and messages).
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The variable that names the user's home folder: "HOME" (POSIX), "USERPROFILE" (Windows).
extern const char* const kHomeVariable;

// The current user's home folder: $HOME, else the account's entry (POSIX);
// %USERPROFILE%, else the profile folder of the process's account (Windows). nullopt when
// there is none.
std::optional<std::filesystem::path> home_directory();

// Creates `dir` with its missing parents; true when it is a directory afterwards. The
// folder itself, when this call creates it, is its owner's alone (POSIX 0700; Windows an
// access list with the current user alone, which the files made inside inherit). An
// existing folder is left as it is.
bool create_data_directory(const std::filesystem::path& dir);

// Who may change what a folder holds. Anything but kOwn means another account could
// replace files in it under the agent.
enum class FolderTrust {
  kOwn,           // owned by this account (or the system's administrator) and no one else may write
                  // (POSIX: group write only for the account's private group)
  kMissing,       // nothing there
  kNotFolder,     // something else than a folder
  kForeignOwner,  // another account owns it
  kOpenToOthers,  // others may create or replace files in it (POSIX: other write, or group write
                  // for a group that is not the account's private group, platform/private_group.h)
};
// The folder `dir` names, a link to a folder judged by the folder it leads to (as the
// data folder is). Windows: the owner SID and the access list's allowing entries.
FolderTrust folder_trust(const std::filesystem::path& dir);

// Opens `file` for writing without ever writing through a link. `fresh`: creates it and
// fails when anything exists there, a dangling link included (O_CREAT | O_EXCL |
// O_NOFOLLOW; CREATE_NEW). Otherwise opens an existing file for appending, and only when
// it is a regular file of this account with no other name (no link, no hard link).
// nullptr on failure.
std::FILE* open_file_no_follow(const std::filesystem::path& file, bool fresh) noexcept;

// Whether `path` itself is a link to another file or folder: a symbolic link (POSIX); a
// symbolic link or junction (Windows, where std::filesystem sees no links at all). False
// when nothing is there or it cannot be asked.
bool is_link(const std::filesystem::path& path) noexcept;

// The path of what `path` leads to, every link on the way followed (fs::canonical; on
// Windows the final path that the system opens, which std::filesystem does not resolve
// there). Sets `ec` when nothing is there or it cannot be opened.
std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& ec);

// Whether the last failed write (errno) means the disk or the account's quota is full.
bool last_error_is_disk_full() noexcept;

// Whether the other end of the accepted loopback TCP connection `socket` (a file
// descriptor, or a SOCKET on Windows) belongs to the account that runs this process.
// Linux finds the peer's socket by its address and port through the kernel's socket
// diagnostics (the TCP tables of /proc as a fallback); Windows can answer from the TCP
// table's owning process (GetExtendedTcpTable) and that process's token. False when the
// peer belongs to another account or cannot be found: an unknown peer is refused.
bool peer_is_own_account(std::uintptr_t socket);

// Creates an empty file that only its owner may read and write (POSIX 0600, Windows an
// access list with the owner alone), unless something exists at `file` already. Quiet on
// failure: the caller's next open reports real faults.
void create_owner_only_file(const std::filesystem::path& file) noexcept;

// Limits an existing file to its owner (read and write). False on failure.
bool restrict_to_owner(const std::filesystem::path& file) noexcept;

// Gives the files that SQLite keeps beside `database` (its "-wal" and "-shm"), where they
// exist, the database file's access rights. POSIX SQLite does this itself (it creates them
// with the database's mode bits); on Windows they would take the folder's inherited rights.
void match_database_companions(const std::filesystem::path& database) noexcept;

// std::fopen for a path with any letters in it (Windows: _wfopen). nullptr on failure.
std::FILE* open_file(const std::filesystem::path& file, const char* mode) noexcept;

// Writes the file's data to the disk. Returns false on failure.
bool sync_file(const std::filesystem::path& file);

// An exclusive advisory lock on `path` (created if missing, never through a link),
// released on destruction; other programs that lock the same file see it (flock;
// LockFileEx on Windows).
// try_lock() does not wait. Not copyable.
class FileLock {
 public:
  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True once the lock is held; false while another process (or object) holds it.
  // Throws std::filesystem::filesystem_error when the file cannot be opened.
  bool try_lock();

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // descriptor or HANDLE; -1 while not open
  bool held_ = false;
};

// A whole file mapped read-only (mmap; CreateFileMapping on Windows). Move-only; the bytes
// stay valid and unchanged for the object's life; reading from several threads is safe.
class ReadOnlyMapping {
 public:
  enum class Status { ok, cannot_open, not_regular_file, cannot_map };

  ReadOnlyMapping() = default;  // nothing mapped: data() null, size() 0
  // Maps `file`; status() says why nothing was mapped. An empty file maps to size() 0.
  explicit ReadOnlyMapping(const std::filesystem::path& file);
  ~ReadOnlyMapping();
  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

  Status status() const { return status_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  Status status_ = Status::ok;
};

// Fills `out` from the operating system's cryptographic random source (getrandom;
// RtlGenRandom on Windows), without loading a crypto library. False when it cannot.
bool system_random_bytes(std::span<std::uint8_t> out) noexcept;

// A shared library loaded at run time (dlopen; LoadLibraryExW on Windows, which looks in
// the program's folder and the system's, never the current one). Libraries that only some
// features need are loaded on first use, so that start-up does not pay for them. A loaded
// library stays loaded until the process ends: its functions may be running on threads
// of its own. Move-only.
class SharedLibrary {
 public:
  // Loads `name` (a file name searched the system's way, or a path); loaded() is false
  // when it cannot be, with the system's reason in error().
  explicit SharedLibrary(const std::string& name);
  SharedLibrary(SharedLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  // The address of the exported `symbol`, or nullptr (also when nothing is loaded).
  void* symbol(const char* symbol) const;
  // Sets `function` to the exported `symbol` of its type; false when there is none.
  template <typename Function>
  bool bind(const char* symbol_name, Function& function) const {
    function = reinterpret_cast<Function>(symbol(symbol_name));
    return function != nullptr;
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Options for the listening socket: a second process on the same port fails to bind
// instead of sharing it (POSIX: SO_REUSEADDR only, so a restart need not wait out
// TIME_WAIT; Windows: SO_EXCLUSIVEADDRUSE), and TCP_NODELAY, which accepted sockets
// inherit, so small keep-alive answers are not held back. `socket` is the native handle.
void set_listening_socket_options(std::uintptr_t socket) noexcept;

// Prepares the process for serving and starts a watcher that calls `on_stop` once, off
// any signal context, when the process is asked to stop: SIGINT or SIGTERM (POSIX);
// Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down, or WM_CLOSE
// from a task manager (Windows). A hard kill runs nothing; the vault's durable commits
// cover it. Call once.
void install_stop_handler(std::function<void()> on_stop);

// Keeps memory that large requests freed for the next ones instead of returning it to the
// system at once: a request of a few megabytes otherwise faults every page of its buffers
// in anew, which costs more than the work on them. Call once before serving.
void reuse_freed_memory();

// Large, long-lived blocks that are read from end to end again and again (the
// recognizer's packed weights): on huge pages where the system allows it, so streaming
// them does not miss the TLB at every 4 KiB. free_weights takes the size given.
void* allocate_weights(std::size_t bytes);
void free_weights(void* block, std::size_t bytes) noexcept;

// Keeps the process's memory out of core dumps and crash reports, which would hold vault
// values and the pairing token: on Linux no dumps (PR_SET_DUMPABLE 0, which also keeps
// other processes of the account from attaching) and a core limit of 0; on Windows a
// crash ends the process before Windows Error Reporting collects a dump, and no error
// box waits. POSIX also raises the soft limit of open files to the hard one: every idle
// connection holds a descriptor. Call once, first.
void prepare_process() noexcept;

// Standard error takes UTF-8 as it is written (Windows: the console shows the Turkish
// letters of start-up errors instead of the ANSI code page's reading of their bytes).
void prepare_console() noexcept;

}  // namespace orv::platform
