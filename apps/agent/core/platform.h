// The few operating-system services that differ between POSIX and Windows builds.
// Everything else in the agent is portable C++ and the portable libraries.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace orv::platform {

// Home directory of the current user, or nullopt when none can be found.
std::optional<std::filesystem::path> home_directory();

// Limits a file to its owner (read and write). Returns false on failure.
bool restrict_to_owner(const std::filesystem::path& file);

// Prepares the process for serving (a peer that hangs up must not kill it) and starts a
// watcher that calls `on_stop` once when the process is asked to stop (SIGINT, SIGTERM).
void install_stop_handler(std::function<void()> on_stop);

// Keeps memory that large requests freed for the next ones instead of returning it to the
// system at once: a request of a few megabytes otherwise faults every page of its buffers
// in anew, which costs more than the work on them. Call once before serving.
void reuse_freed_memory();

}  // namespace orv::platform
