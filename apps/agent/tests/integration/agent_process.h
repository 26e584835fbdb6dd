// Starts the real agent binary for integration tests: a free port, a temporary data
// directory, the environment the test asks for; polls GET /health until it answers and
// fails fast when the process died. Stops the process (SIGTERM; SIGINT under a launcher)
// on destruction.
#pragma once

#include "support/temp_dir.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orv::testing {

int free_port();

// The agent binary: $ORV_AGENT_BINARY, else the one built beside the tests. With
// $ORV_AGENT_LAUNCHER set (e.g. Wine for orv-kasa-core.exe) the launcher starts it.
const std::string& agent_binary();
const std::string& agent_launcher();
bool agent_under_launcher();

class AgentProcess {
 public:
  struct Options {
    // Variables to set ("" included) or, with nullopt, to remove. By default the agent
    // gets a free ORV_AGENT_PORT and ORV_AGENT_DATA in a fresh temporary directory.
    std::map<std::string, std::optional<std::string>> env;
    bool wait_ready = true;
  };

  AgentProcess();
  explicit AgentProcess(Options options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  // A client on 127.0.0.1 at the agent's port.
  httplib::Client client() const;
  // GET /health; the answer's pair_token.
  std::string pair_token() const;

  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_hard();  // SIGKILL and reap
  std::string stderr_text() const;

 private:
  void start(Options options);

  TempDir scratch_;
  int port_ = 0;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Parses an answer body; a test failure when it is not JSON.
nlohmann::ordered_json body_json(const httplib::Result& r);

}  // namespace orv::testing
