// What refusing a hostile pytorch_model.bin costs: each file is written into a copy of
// the test fixture's model folder and loaded by the real loader in a child process of
// its own, which prints its peak resident memory above what it held before the load
// (the kernel's high-water mark, reset first), and the wall and CPU time until the
// refusal (on a busy machine the CPU time is the steadier figure).
//
//   checkpoint_refusal [model folder whose config.json, tokenizer_config.json and
//                       vocab.txt to use; default: the test fixture]
#include "ner/checkpoint/model_format_error.h"
#include "ner/model/bert_ner.h"
#include "support/checkpoint_images.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace orv::testing::checkpoint;

namespace {

// A field of /proc/self/status in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(ORV_SOURCE_DIR) / "apps/agent/tests/fixtures/ner/hub/models--orv-test--tiny-turkish-ner/snapshots/97d9575bdc4f36ae8d1b67bdd8b4e3db4db93670";
  constexpr std::size_t kCap = std::size_t{1} << 18;
  auto pickle_only = [](const std::string& pickle) { return make_zip({{"a/data.pkl", pickle}}); };
  const std::vector<std::pair<const char*, std::function<std::string()>>> files = {
      {"memo flood, 64 M opcodes", memo_flood_checkpoint},
      {"3 GiB storage", huge_storage_checkpoint},
      {"6-byte entry inflating on", endless_entry_checkpoint},
      {"memo at its cap + 1", [&] { return pickle_only("\x80\x02N" + std::string(kCap + 1, '\x94') + "."); }},
      {"1 M references", [&] { return pickle_only("\x80\x02]N\x94" + repeat(std::string("ah\0", 3), 4 * kCap) + "a."); }},
      // The most the unpickler can be made to hold: every value it allows, and the rest
      // of the largest pickle it inflates as one text.
      {"all caps at once", [&] {
         std::string text = "X";
         const std::uint32_t n = (8u << 20) - 8 - 2 * (kCap - 3) - 16;
         text.append(reinterpret_cast<const char*>(&n), 4);
         text.append(n, 't');
         return pickle_only("\x80\x02]" + repeat("Na", kCap - 3) + text + "a.");
       }},
  };

  orv::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "model";
  fs::create_directories(dir);
  for (const char* f : {"config.json", "tokenizer_config.json", "vocab.txt"}) fs::copy_file(source / f, dir / f);

  std::printf("%-28s %10s %10s %10s %9s %9s  %s\n", "file", "bytes", "idle KiB", "peak+ KiB", "wall ms", "CPU ms",
              "refusal");
  int status_all = 0;
  for (const auto& [name, make] : files) {
    {
      const std::string bytes = make();
      write(dir / "pytorch_model.bin", bytes);
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
      const long idle = status_kib("VmRSS");
      const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
      };
      const double cpu0 = cpu();
      const auto t0 = std::chrono::steady_clock::now();
      std::string refusal = "LOADED";
      try {
        orv::ner::BertNerModel::load(dir, orv::ner::Precision::kFp32);
      } catch (const orv::ner::ModelFormatError& e) {
        refusal = e.what();
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu_ms = cpu() - cpu0;
      const long peak = status_kib("VmHWM");
      std::printf("%-28s %10ju %10ld %10ld %9.1f %9.1f  %s\n", name,
                  static_cast<std::uintmax_t>(fs::file_size(dir / "pytorch_model.bin")), idle, peak - idle, ms, cpu_ms,
                  refusal.c_str());
      std::fflush(stdout);
      _exit(refusal == "LOADED" ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) status_all = 1;
  }
  return status_all;
}
