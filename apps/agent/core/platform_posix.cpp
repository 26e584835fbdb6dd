#include "platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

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
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

void set_listening_socket_options(std::uintptr_t socket) noexcept {
  const int fd = static_cast<int>(socket);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void prepare_console() noexcept {}

namespace {

int stop_pipe[2] = {-1, -1};

// Runs on whichever thread takes the signal: only a write, which is async-signal-safe.
extern "C" void note_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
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

void install_stop_handler(std::function<void()> on_stop) {
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals run a handler that only writes to a pipe; the watcher thread reads
  // it and stops the server outside signal context. Threads that libraries start before
  // main (the BLAS thread pool) leave the signals unblocked, so the handler must work on
  // any thread (with the default action there the process would just die). Our own
  // threads block them (this one and all it starts later), so the watcher, waiting in
  // read(), takes them as a rule: a sanitizer runtime may hold back a signal that
  // arrives during accept() for good.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  // A burst of signals must never block the thread that takes them.
  ::fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals, stop = std::move(on_stop)]() {
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    char byte = 0;
    while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    stop();
  }).detach();
}

}  // namespace orv::platform
