#include "platform/platform.h"

#include "platform/peer_table.h"
#include "platform/private_group.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/prctl.h>
#endif

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv::platform {

const char* const kHomeVariable = "HOME";

std::optional<std::string> environment_variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

bool create_data_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty()) return false;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, ec);
}

FolderTrust folder_trust(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? FolderTrust::kMissing : FolderTrust::kNotFolder;
  if (!S_ISDIR(st.st_mode)) return FolderTrust::kNotFolder;
  // The superuser can change anything anyway: a folder it owns takes nothing away.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return FolderTrust::kForeignOwner;
  if ((st.st_mode & S_IWOTH) != 0) return FolderTrust::kOpenToOthers;
  // Under the umask 002 of user private groups the user's own tools make folders 0775
  // whose group has no one else in it.
  if ((st.st_mode & S_IWGRP) != 0 &&
      !is_private_group(static_cast<std::uint32_t>(st.st_gid), static_cast<std::uint32_t>(::geteuid()),
                        account_directory())) {
    return FolderTrust::kOpenToOthers;
  }
  return FolderTrust::kOwn;
}

std::FILE* open_file_no_follow(const std::filesystem::path& file, bool fresh) noexcept {
  if (fresh) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) ::close(fd);
  return f;
}

bool is_link(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::canonical(path, ec);
}

bool last_error_is_disk_full() noexcept { return errno == ENOSPC || errno == EDQUOT; }

// SQLite gives its -wal and -shm files the bits of the database file, so a database
// created 0600 never has its mapping values written into a wider-readable file.
void create_owner_only_file(const std::filesystem::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // the umask may have taken bits away
  ::close(fd);
}

bool restrict_to_owner(const std::filesystem::path& file) noexcept {
  return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
}

void match_database_companions(const std::filesystem::path&) noexcept {}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) noexcept {
  return std::fopen(file.c_str(), mode);
}

bool sync_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (handle_ < 0) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::filesystem::filesystem_error("lock", path_, std::error_code(errno, std::generic_category()));
    }
    handle_ = fd;
  }
  held_ = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0;
  return held_;
}

ReadOnlyMapping::ReadOnlyMapping(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status_ = Status::cannot_open;
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    status_ = Status::not_regular_file;
    return;
  }
  if (st.st_size == 0) {
    ::close(fd);
    return;  // nothing to map; data() stays null with size() 0
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps its own reference
  if (p == MAP_FAILED) {
    status_ = Status::cannot_map;
    return;
  }
  data_ = static_cast<const std::byte*>(p);
  size_ = size;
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
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

namespace {

// A socket address as the kernel's tables hold it: IPv4 as its 4 bytes, IPv6 as 16.
std::optional<SocketEnd> socket_end(const sockaddr_storage& sa) {
  SocketEnd end;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    end.addr_len = 4;
    std::memcpy(end.addr.data(), &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    end.addr_len = 16;
    std::memcpy(end.addr.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

// The same end as an IPv4-mapped IPv6 address (::ffff:a.b.c.d), as a dual-stack peer
// socket shows it in tcp6.
SocketEnd mapped_v6(const SocketEnd& v4) {
  SocketEnd end;
  end.addr_len = 16;
  end.addr[10] = 0xff;
  end.addr[11] = 0xff;
  std::memcpy(end.addr.data() + 12, v4.addr.data(), 4);
  end.port = v4.port;
  return end;
}

std::string read_small_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

#ifdef __linux__
namespace {

// The kernel's socket diagnostics answer for one socket, found by its four ends in the
// connection hash (no walk over every socket, which on a busy machine means thousands of
// lines of /proc/net/tcp). `found` is false when the kernel has no such socket; nullopt
// when the interface cannot be used here.
struct DiagAnswer {
  bool found = false;
  std::uint32_t uid = 0;
};
std::optional<DiagAnswer> diag_lookup(const SocketEnd& own, const SocketEnd& other) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = own.addr_len == 4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(own.port);
  message.request.id.idiag_dport = htons(other.port);
  std::memcpy(message.request.id.idiag_src, own.addr.data(), own.addr_len);
  std::memcpy(message.request.id.idiag_dst, other.addr.data(), other.addr_len);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<DiagAnswer> answer;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(reply, static_cast<unsigned>(n))) {
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // A socket in TIME_WAIT belongs to nobody (it shows uid 0) and cannot send.
        answer = DiagAnswer{msg->idiag_state != TCP_TIME_WAIT, msg->idiag_uid};
      } else if (reply->nlmsg_type == NLMSG_ERROR &&
                 reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        if (err->error == -ENOENT) answer = DiagAnswer{};
      }
    }
  }
  ::close(nl);
  return answer;
}

}  // namespace
#endif

bool peer_is_own_account(std::uintptr_t socket) {
#ifdef __linux__
  const int fd = static_cast<int>(socket);
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return false;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return false;
  const auto local = socket_end(ours);
  const auto remote = socket_end(theirs);
  if (!local || !remote) return false;
  const auto own_uid = static_cast<std::uint32_t>(::geteuid());
  // The peer's socket has our ends the other way round. A dual-stack peer socket is
  // found by its IPv4 ends too: the kernel keeps one connection hash for both.
  if (const auto diag = diag_lookup(*remote, *local)) return diag->found && diag->uid == own_uid;
  // Without socket diagnostics: the kernel's tables as text.
  std::optional<std::uint32_t> owner;
  if (remote->addr_len == 4) {
    owner = find_socket_owner(read_small_file("/proc/net/tcp"), *remote, *local);
    if (!owner) {
      owner = find_socket_owner(read_small_file("/proc/net/tcp6"), mapped_v6(*remote), mapped_v6(*local));
    }
  } else {
    owner = find_socket_owner(read_small_file("/proc/net/tcp6"), *remote, *local);
  }
  return owner && *owner == own_uid;
#else
  // No per-socket owner lookup on this system yet: every peer passes.
  (void)socket;
  return true;
#endif
}

void set_listening_socket_options(std::uintptr_t socket) noexcept {
  const int fd = static_cast<int>(socket);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void prepare_console() noexcept {}

void prepare_process() noexcept {
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

namespace {

pthread_t stop_watcher;  // set before the handler is installed

// Runs on a thread that a library started with the stop signals unblocked: passes the
// signal on to the watcher, which blocks it and so keeps it for its sigwait().
// pthread_kill is async-signal-safe.
extern "C" void pass_stop_signal(int sig) {
  const int saved = errno;
  ::pthread_kill(stop_watcher, sig);
  errno = saved;
}

}  // namespace

void reuse_freed_memory() {
#if defined(__GLIBC__)
  // Blocks up to 64 MiB come from the heap rather than from mappings of their own, and a
  // heap gives memory back only when more than 128 MiB lie free at its top.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

void* allocate_weights(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < kHuge) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // A mapping of its own that starts on a huge-page boundary: every whole 2 MiB of it
  // can be a huge page, and the tail stays in small pages (no resident padding).
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (bytes + page - 1) / page * page;
  void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + kHuge - 1) / kHuge * kHuge;
  if (start > base) ::munmap(raw, start - base);
  if (base + size + kHuge > start + size) ::munmap(reinterpret_cast<void*>(start + size), base + size + kHuge - start - size);
#if defined(MADV_HUGEPAGE)
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void free_weights(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < kHuge) {
    std::free(block);
    return;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(block, (bytes + page - 1) / page * page);
}

void install_stop_handler(std::function<void()> on_stop) {
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals stay blocked in every thread of ours (this one and all it starts
  // later, the watcher included), so the kernel keeps one pending until the watcher takes
  // it with sigwait() and stops the server outside signal context. No handler has to run
  // for that: a sanitizer runtime may defer a handler until its thread leaves the call it
  // waits in, and a watcher that waited in read() for a handler's byte never woke up.
  // Threads that libraries may start before main leave the signals
  // unblocked, so a handler is still installed (with the default action there the process
  // would just die): it passes the signal on to the watcher.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The watcher never ends: later signals are taken and dropped, and the handler's
  // pthread_kill always finds it.
  std::thread watcher([stop_signals, stop = std::move(on_stop)]() {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (::sigwait(&stop_signals, &sig) != 0 || stopped) continue;
      stopped = true;
      stop();
    }
  });
  stop_watcher = watcher.native_handle();
  watcher.detach();
  struct sigaction action {};
  action.sa_handler = pass_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool system_random_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
#if defined(__linux__)
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
#else
    const std::size_t want = std::min<std::size_t>(out.size() - done, 256);
    const ssize_t n = ::getentropy(out.data() + done, want) == 0 ? static_cast<ssize_t>(want) : -1;
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

SharedLibrary::SharedLibrary(const std::string& name) {
  handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : name + ": cannot be loaded";
  }
}

void* SharedLibrary::symbol(const char* symbol) const {
  return handle_ != nullptr ? ::dlsym(handle_, symbol) : nullptr;
}

}  // namespace orv::platform
