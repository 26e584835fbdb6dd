#include "platform.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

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

void install_stop_handler(std::function<void()> on_stop) {
  ::signal(SIGPIPE, SIG_IGN);
  // Block the stop signals in every thread started from here on and take them
  // synchronously in one watcher thread, where calling into the server is safe.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(on_stop)]() {
    int sig = 0;
    sigwait(&set, &sig);
    stop();
  }).detach();
}

}  // namespace orv::platform
