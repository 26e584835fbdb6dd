// Finds who owns the other end of a loopback TCP connection in the kernel's socket
// tables as Linux prints them (/proc/net/tcp and /proc/net/tcp6). Pure text work, so
// it is tested without sockets; platform_posix.cpp reads the files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::platform {

// An address and port as this machine holds them in memory: `addr` holds the 4 bytes
// of an in_addr or the 16 of an in6_addr, `port` is in host order.
struct SocketEnd {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t addr_len = 0;  // 4 or 16
  std::uint16_t port = 0;
};

// The uid of the socket whose own end is `local` and whose other end is `remote`, from
// one table's text (the header line first, as the kernel writes it). Sockets in
// TIME_WAIT are skipped: they belong to nobody and cannot send. nullopt when no line
// matches or the text is malformed.
std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketEnd& local,
                                               const SocketEnd& remote);

}  // namespace orv::platform
