// The few operating-system services that differ between POSIX and Windows builds.
// Everything else in the agent is portable C++ and the portable libraries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace orv::platform {

// Home directory of the current user, or nullopt when none can be found.
std::optional<std::filesystem::path> home_directory();

// Limits a file to its owner (read and write). Returns false on failure.
bool restrict_to_owner(const std::filesystem::path& file);

// Creates `dir` with its missing parents; `dir` itself, when it is made here, is open to
// its owner only. An existing directory is left as it is. False when `dir` is not a
// directory afterwards.
bool create_private_directory(const std::filesystem::path& dir);

// Whether accounts other than the owner may create or replace files in `dir`.
bool writable_by_others(const std::filesystem::path& dir);

// Whether the other end of the accepted loopback TCP connection `socket` (a file
// descriptor, or a SOCKET on Windows) belongs to the account that runs this process.
// Linux finds the peer's socket by its address and port in the kernel's TCP tables;
// Windows can answer from the TCP table's owning process. False when the peer belongs
// to another account or cannot be found: an unknown peer is refused.
bool peer_is_own_account(std::uintptr_t socket);

// Prepares the process for serving (a peer that hangs up must not kill it) and starts a
// watcher that calls `on_stop` once when the process is asked to stop (SIGINT, SIGTERM).
void install_stop_handler(std::function<void()> on_stop);

}  // namespace orv::platform
