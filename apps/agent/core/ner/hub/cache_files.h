// The file operations of the model cache: an exclusive lock on a lock file (shared with
// other programs that use the same cache) and flushing a file to the disk, from the
// platform layer, and a snapshot entry that links to its blob.
#pragma once

#include "platform/platform.h"

#include <filesystem>

namespace orv::ner {

using platform::FileLock;
using platform::sync_file;

// Makes `link` a relative symbolic link to `target` (replacing what is there), or a copy
// of it where links cannot be made. Throws std::filesystem::filesystem_error.
void link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace orv::ner
