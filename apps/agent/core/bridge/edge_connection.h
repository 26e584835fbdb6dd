// What the edge's pieces share about one accepted connection: the socket calls that
// differ between POSIX and Windows, and the connection itself (its socket, addresses and
// the bytes read ahead of the request reader). Internal to the HTTP edge.
#pragma once

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::edge {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
inline constexpr int kNoSignal = 0;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kShutWrite = SD_SEND;
inline int poll_sockets(pollfd* p, std::size_t n, int timeout_ms) {
  return ::WSAPoll(p, static_cast<ULONG>(n), timeout_ms);
}
inline bool interrupted() { return false; }
inline bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
inline void close_socket(socket_t s) { ::closesocket(s); }
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kShutWrite = SHUT_WR;
inline int poll_sockets(pollfd* p, std::size_t n, int timeout_ms) { return ::poll(p, n, timeout_ms); }
inline bool interrupted() { return errno == EINTR; }
inline bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
inline void close_socket(socket_t s) { ::close(s); }
#endif
inline int poll_socket(pollfd* p, int timeout_ms) { return poll_sockets(p, 1, timeout_ms); }

}  // namespace orv::edge

namespace orv {

// One accepted connection. Between requests it belongs to the watcher, which waits for
// a whole request head without a worker; while a request is served, to one worker.
// Closing it closes the socket.
struct EdgeConnection {
  explicit EdgeConnection(socket_t s);
  ~EdgeConnection();
  EdgeConnection(const EdgeConnection&) = delete;
  EdgeConnection& operator=(const EdgeConnection&) = delete;

  std::size_t buffered() const { return in.size() - in_pos; }

  // Whether the buffered bytes hold a request line and headers up to the empty line
  // (the request reader ends a head at a line that is only CR LF, after any line). The
  // search starts `known` bytes in, where bytes already searched end: a head that
  // trickles in a byte at a time must not cost its square.
  bool has_whole_head(std::size_t known = 0) const {
    const std::string_view b = std::string_view(in).substr(in_pos);
    return b.starts_with("\r\n") || b.find("\n\r\n", known > 2 ? known - 2 : 0) != std::string_view::npos;
  }

  void take_input(const char* data, std::size_t n) {
    if (in_pos == in.size()) {
      in.clear();
      in_pos = 0;
    }
    in.append(data, n);
  }

  const socket_t sock;
  std::string remote_ip, local_ip;
  int remote_port = -1, local_port = -1;
  std::string in;  // received and not yet read by the request reader, from in_pos
  std::size_t in_pos = 0;
  std::size_t requests_left = 0;
  // Until a head begins, when the connection is closed as idle; once it has begun, the
  // head's deadline (counted from its first byte).
  edge::Clock::time_point wait_until;
  bool head_begun = false;
  bool refused = false;  // another account's peer: answered, read and dropped until closed
  std::size_t dropped = 0;
};

}  // namespace orv
