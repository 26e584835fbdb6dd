#include "ner/hub/cache_files.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

namespace orv::ner {

namespace fs = std::filesystem;

void link_or_copy(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(fs::relative(target, link.parent_path()), link, ec);
  if (!ec) return;
  // No links here (a Windows account without the right, some file systems): a copy,
  // written to a file made afresh, never through whatever appeared in its place.
  fs::remove(link, ec);
  std::ifstream in(target, std::ios::binary);
  std::FILE* out = platform::open_file_no_follow(link, true);
  if (!in || out == nullptr) {
    if (out != nullptr) std::fclose(out);
    throw fs::filesystem_error("copy", target, link, std::make_error_code(std::errc::io_error));
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    ok = std::fwrite(buf.data(), 1, n, out) == n;
  }
  ok = std::fclose(out) == 0 && ok && !in.bad();
  if (!ok) {
    fs::remove(link, ec);
    throw fs::filesystem_error("copy", target, link, std::make_error_code(std::errc::io_error));
  }
}

}  // namespace orv::ner
