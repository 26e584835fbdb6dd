// Starts the real agent binary for integration tests and benchmarks: a free port, a
// temporary data directory, the environment the caller asks for; polls GET /health until
// it answers and fails fast when the process died. Stops the process (SIGTERM; SIGINT
// under a launcher) on destruction. Built as a library of its own without GoogleTest
// (orv_agent_process): failures are exceptions.
#pragma once

#include "support/free_port.h"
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
    // The program to start; empty: agent_binary().
    std::string binary;
    // Between two GET /health while waiting for the start (benchmarks that time the
    // start ask often).
    std::chrono::microseconds poll_interval{20000};
    // By default the agent sees an empty model cache and no network for the model, so a
    // recognizer installed on this machine changes nothing; true keeps the caller's
    // HF_HUB_CACHE and HF_HUB_OFFLINE (a benchmark with a model).
    bool callers_model_cache = false;
  };

  AgentProcess();
  explicit AgentProcess(Options options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }
  // The temporary directory of this agent (its default data directory is in it), removed
  // with the object.
  const std::filesystem::path& scratch() const { return scratch_.path(); }
  // Milliseconds from the start of the process to its first answer to GET /health.
  double ready_ms() const { return ready_ms_; }

  // A client on 127.0.0.1 at the agent's port.
  httplib::Client client() const;
  // GET /health; the answer's pair_token.
  std::string pair_token() const;

  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends the stop signal and waits for the end; the exit status, or nullopt when the
  // process had to be killed after `timeout`.
  std::optional<int> stop(std::chrono::milliseconds timeout);
  void kill_hard();  // SIGKILL and reap
  std::string stderr_text() const;

 private:
  void start(Options options);

  TempDir scratch_;
  int port_ = 0;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  double ready_ms_ = 0;
};

}  // namespace orv::testing
