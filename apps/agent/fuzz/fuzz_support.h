// Helpers shared by the fuzz targets: a scratch directory for temporary vaults, a check
// that turns a broken property into a crash libFuzzer records, and input splitting.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace orv::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::orv::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

// One private directory per fuzzing process, removed at exit. It lies on tmpfs where
// there is one: the vault commits every new token with a full sync, which on a disk would
// make the sync, not the code, the thing being measured.
inline const std::filesystem::path& scratch_dir() {
  // Never destroyed, so the exit handler that removes it can still read it.
  static const std::filesystem::path* dir = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    std::string templ = (base / "orv-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return new std::filesystem::path(templ);
  }();
  return *dir;
}

// The key of the blobs in the open_blob corpus (a test key, used nowhere else).
inline constexpr std::array<std::uint8_t, 32> kBlobKey = {
    0x6f, 0x72, 0x76, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30, 0x31, 0x00,
    0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Pieces of `text` between separator bytes (empty pieces kept).
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace orv::fuzz
