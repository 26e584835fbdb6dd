// Helpers shared by the recognizer's tests: the tiny model fixture, its reference
// outputs, temporary copies of the model folder and rewritten safetensors files.
#pragma once

#include "text/json_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

namespace orv::ner::testing {

namespace fs = std::filesystem;

inline fs::path fixture_dir() { return fs::path(ORV_SOURCE_DIR) / "apps/agent/tests/fixtures/ner"; }

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline const Json& reference() {
  static const Json ref = Json::parse(read_file(fixture_dir() / "reference.json"));
  return ref;
}

inline fs::path snapshot_dir() { return fixture_dir() / reference()["snapshot"].get<std::string>(); }

using orv::testing::TempDir;

// Copies the fixture's model folder into `dir` and returns `dir`.
inline fs::path copy_model(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(snapshot_dir())) {
    fs::copy_file(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  return dir;
}

// A safetensors image split into its header and data area.
struct SafetensorsImage {
  Json header;
  std::string data;

  static SafetensorsImage read(const fs::path& p) {
    const std::string bytes = read_file(p);
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    return {Json::parse(bytes.substr(8, n)), bytes.substr(8 + n)};
  }

  std::string bytes() const {
    std::string h = header.dump();
    h.append((8 - h.size() % 8) % 8, ' ');
    std::string out(8, '\0');
    const std::uint64_t n = h.size();
    std::memcpy(out.data(), &n, 8);
    return out + h + data;
  }

  void write(const fs::path& p) const { write_file(p, bytes()); }
};

}  // namespace orv::ner::testing
