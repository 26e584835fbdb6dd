/*
 * Runs an agent executable as a child process that is configured through its environment, and
 * finds out over HTTP when it is up. The environment array and the paths are built before the
 * fork, so the child only redirects its streams and executes the program. Its stderr goes to a
 * file in the scratch directory, which also supplies the text of a start-up failure. A child can
 * be reaped once: whichever method does it sets reaped_, and from then on no signal is sent to
 * that pid, which the system may have given to another process.
 */
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::testing {

AgentProcess::AgentProcess() : AgentProcess(Options{}) {}

AgentProcess::AgentProcess(Options options) { start(std::move(options)); }

// An empty variable counts as unset. The fallback without quotes is a macro fixed at build time.
// The value is read on the first call and kept, so later changes to the environment have no
// effect.
const std::string& agent_binary() {
  static const std::string binary = [] {
    const char* v = std::getenv("ORV_AGENT_BINARY");
    return std::string(v != nullptr && *v != '\0' ? v : ORV_AGENT_BINARY);
  }();
  return binary;
}

const std::string& agent_launcher() {
  static const std::string launcher = [] {
    const char* v = std::getenv("ORV_AGENT_LAUNCHER");
    return std::string(v != nullptr ? v : "");
  }();
  return launcher;
}

bool agent_under_launcher() { return !agent_launcher().empty(); }

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) stop(std::chrono::seconds(5));
}

// Also gives nullopt when there is nothing left to stop. After a timeout it kills and reaps the
// child, so the child is gone on either path.
std::optional<int> AgentProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  // Wine ends a process hard on SIGTERM; SIGINT reaches it as Ctrl+C.
  ::kill(pid_, agent_under_launcher() ? SIGINT : SIGTERM);
  const std::optional<int> status = wait_exit(timeout);
  if (!status) kill_hard();
  return status;
}

void AgentProcess::start(Options options) {
  port_ = free_port();
  data_dir_ = scratch_.path() / "data";
  std::map<std::string, std::optional<std::string>> env = {
      {"ORV_AGENT_PORT", std::to_string(port_)},
      {"ORV_AGENT_DATA", data_dir_.string()},
      // An empty model cache: a recognizer installed on this machine must not change what
      // the tests see.
      {"HF_HUB_CACHE", (scratch_.path() / "no-models").string()},
      // ... and no download: a test that fetches names its own hub.
      {"HF_HUB_OFFLINE", "1"},
  };
  // Erasing an entry differs from setting it to nullopt: the inherited variable is then passed on
  // rather than removed.
  if (options.callers_model_cache) {
    env.erase("HF_HUB_CACHE");
    env.erase("HF_HUB_OFFLINE");
  }
  // Applied last, so what the caller asks for wins over the defaults.
  for (auto& [k, v] : options.env) env[k] = v;
  // port_ must follow an override, or client() would ask the wrong port. Text that is no number
  // leaves the free port in port_, while the agent still gets the text itself.
  if (auto it = env.find("ORV_AGENT_PORT"); it != env.end() && it->second) {
    try {
      port_ = std::stoi(*it->second);
    } catch (...) {
    }
  }
  if (auto it = env.find("ORV_AGENT_DATA"); it != env.end() && it->second) data_dir_ = *it->second;

  // Inherited variables come first, less those named in env. A name with nullopt is skipped in
  // both loops and so is missing in the child.
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    if (env.count(name) == 0) vars.push_back(kv);
  }
  for (auto& [k, v] : env) {
    if (v) vars.push_back(k + "=" + *v);
  }
  // The pointers refer to the strings in vars, which must not change from here until the exec.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const std::string err_path = (scratch_.path() / "stderr.txt").string();
  const std::string binary = options.binary.empty() ? agent_binary() : options.binary;
  // Taken before the fork, so ready_ms_ includes the fork, the exec and any launcher.
  const auto started = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    const std::string& launcher = agent_launcher();
    if (launcher.empty()) {
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
    } else {
      char* argv[] = {const_cast<char*>(launcher.c_str()), const_cast<char*>(binary.c_str()), nullptr};
      ::execve(launcher.c_str(), argv, envp.data());
    }
    ::_exit(127);
  }
  if (!options.wait_ready) return;
  const auto deadline = started + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked in each round so that an agent that died is reported at once with its stderr, not
    // after the full 20 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      throw std::runtime_error("agent exited during start-up: " + stderr_text());
    }
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto r = c.Get("/health"); r && r->status == 200) {
      ready_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      return;
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  throw std::runtime_error("agent did not answer /health in time");
}

httplib::Client AgentProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(60));
  return c;
}

std::string AgentProcess::pair_token() const {
  auto c = client();
  auto r = c.Get("/health");
  if (!r) throw std::runtime_error("no answer from /health");
  return nlohmann::json::parse(r->body).at("pair_token").get<std::string>();
}

// The status is handed out once: after a child has been reaped, further calls give nullopt.
std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A death by signal is reported as shells do it: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Tested after waitpid, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void AgentProcess::kill_hard() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  // Blocks without a limit, which is acceptable because SIGKILL cannot be caught or ignored.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::string AgentProcess::stderr_text() const {
  std::ifstream in(scratch_.path() / "stderr.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orv::testing
