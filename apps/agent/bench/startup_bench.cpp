// Time from process start to the first GET /health answer, and the idle resident memory
// a second later, over fresh data directories.
//
// Usage: startup_bench [--agent PATH] [--runs N]
#include "agent_process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The kernel writes this entry as "VmRSS:   5120 kB": atol starts after the six-character label,
// skips the blanks and stops at the unit, giving 5120. Without such a line, or when the file
// cannot be opened, the result is 0.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Sorts its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: {1, 2, 4, 9} gives 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) try {
  orv::testing::AgentProcess::Options options;
  options.poll_interval = std::chrono::microseconds(500);
  int runs = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--agent") options.binary = argv[i + 1];
    else if (k == "--runs") runs = std::stoi(argv[i + 1]);
    else throw std::runtime_error("unknown option " + k);
  }
  // min_element and max_element are dereferenced below, which needs at least one sample.
  if (runs < 1) throw std::runtime_error("--runs must be at least 1");
  std::vector<double> times, rss;
  for (int i = 0; i < runs; ++i) {
    // Built inside the loop, so each run measures a new agent, destroyed before the next one is
    // constructed.
    orv::testing::AgentProcess agent(options);
    times.push_back(agent.ready_ms());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Read while the agent is still in scope, since its /proc entry is looked up by pid.
    rss.push_back(static_cast<double>(rss_kib(agent.pid())));
  }
  std::printf("runs: %d\n", runs);
  std::printf("start to first /health: median %.1f ms, min %.1f ms, max %.1f ms\n", median(times),
              *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
  std::printf("idle resident memory: median %.1f MiB\n", median(rss) / 1024);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "startup_bench: %s\n", e.what());
  return 1;
}
