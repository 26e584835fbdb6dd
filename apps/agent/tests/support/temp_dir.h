// A fresh directory under the system's temporary folder (or under `base`), removed with
// its contents when the object goes. For tests and benchmarks.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace orv::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orv-test", std::filesystem::path base = {}) {
    if (base.empty()) base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path p = base / (std::string(prefix) + "-" + std::to_string(rd()) +
                                        std::to_string(rd()));
      std::error_code ec;
      // create_directory reports false for a name that exists: never share a directory.
      if (std::filesystem::create_directory(p, ec)) {
        path_ = std::move(p);
        return;
      }
      if (ec) break;
    }
    throw std::runtime_error("cannot create a temporary directory under " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orv::testing
