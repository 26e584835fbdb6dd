#include "ner/hub/cache_files.h"

#include <system_error>

namespace orv::ner {

namespace fs = std::filesystem;

void link_or_copy(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(fs::relative(target, link.parent_path()), link, ec);
  if (!ec) return;
  // No links here (a Windows account without the right, some file systems): a copy.
  fs::copy_file(target, link, fs::copy_options::overwrite_existing);
}

}  // namespace orv::ner
