// fake_hub.py on a free port for tests that fetch a model: started with the flags a test
// gives, stopped on destruction; its request log as JSON lines.
#pragma once

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a Python child with its stdout on a pipe and blocks in the constructor until the child's
// first line gives the port, so endpoint() is usable once construction succeeds. requests()
// rereads the log on each call, and stop() may be called before destruction.
extern char** environ;

namespace orv::testing {

class FakeHubProcess {
 public:
  explicit FakeHubProcess(std::vector<std::string> flags = {}) {
    log_ = dir_.path() / "requests.log";
    std::vector<std::string> args = {"python3", std::string(ORV_SOURCE_DIR) + "/apps/agent/tests/integration/fake_hub.py",
                                     "--log", log_.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("spawn");
    }
    // With the parent's write end closed, a child that exits without printing ends this loop by
    // end of file instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // atoi turns an empty or non-numeric line into 0, which the check below rejects; "8123" gives
    // 8123.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("fake hub did not start");
  }
  ~FakeHubProcess() { stop(); }
  FakeHubProcess(const FakeHubProcess&) = delete;
  FakeHubProcess& operator=(const FakeHubProcess&) = delete;

  void stop() {
    // Makes a second stop() do nothing; kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // A log that cannot be opened gives an empty list; a line that is not complete JSON throws.
  std::vector<nlohmann::ordered_json> requests() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

 private:
  // Destroyed only after the destructor body has reaped the child that was given a log path in it.
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orv::testing
