/*
 * Records the addresses and ports of both ends when a connection is made, and shuts down and
 * closes its socket when it is destroyed.
 */
#include "bridge/edge_connection.h"

namespace orv {
namespace {

void address_text(const sockaddr_storage& sa, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    port = ntohs(in.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    port = ntohs(in6.sin6_port);
  }
  // For another address family buf is still all zeros, so ip becomes empty and port keeps its
  // value.
  ip = buf;
}

}  // namespace

EdgeConnection::EdgeConnection(socket_t s) : sock(s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, remote_ip, remote_port);
  // getpeername left the length of its address here; getsockname needs the full capacity again.
  len = sizeof sa;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, local_ip, local_port);
}

EdgeConnection::~EdgeConnection() {
  ::shutdown(sock, edge::kShutBoth);
  edge::close_socket(sock);
}

}  // namespace orv
