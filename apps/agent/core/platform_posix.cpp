#include "platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orv::platform {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

bool restrict_to_owner(const std::filesystem::path& file) {
  return ::chmod(file.c_str(), S_IRUSR | S_IWUSR) == 0;
}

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
