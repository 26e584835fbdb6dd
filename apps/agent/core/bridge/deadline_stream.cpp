/*
 * Serves reads from the connection's buffer first and from the socket once that is empty; read()
 * and write() call wait() before they touch the socket, which applies both time limits.
 */
#include "bridge/deadline_stream.h"

#include <algorithm>
#include <cstring>

namespace orv {

using edge::Clock;

bool DeadlineStream::take_more(std::chrono::milliseconds grace) {
  pollfd p{c_.sock, POLLIN, 0};
  // Nothing arriving in time, or a failed poll, is not reported as a close.
  if (edge::poll_socket(&p, static_cast<int>(grace.count())) <= 0) return true;
  char buf[kChunk];
  const ssize_t n = receive(buf, sizeof buf);
  if (n <= 0) return false;
  c_.take_input(buf, static_cast<std::size_t>(n));
  return true;
}

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (c_.buffered() == 0) {
    // A read of 4096 bytes or more goes straight into the caller's memory; a smaller one fills the
    // buffer, so that reading byte by byte does not cost a system call each time.
    if (size >= kChunk) {
      if (!wait(POLLIN)) return -1;
      return receive(ptr, size);
    }
    if (!wait(POLLIN)) return -1;
    char buf[kChunk];
    const ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) return n;
    c_.take_input(buf, static_cast<std::size_t>(n));
  }
  const std::size_t take = std::min(size, c_.buffered());
  std::memcpy(ptr, c_.in.data() + c_.in_pos, take);
  c_.in_pos += take;
  return static_cast<ssize_t>(take);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (!wait(POLLOUT)) return -1;
  for (;;) {
    const ssize_t n = ::send(c_.sock, ptr, static_cast<int>(size), edge::kNoSignal);
    if (n < 0 && edge::interrupted()) continue;
    return n;
  }
}

ssize_t DeadlineStream::receive(char* ptr, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(c_.sock, ptr, static_cast<int>(size), 0);
    if (n < 0 && edge::interrupted()) continue;
    return n;
  }
}

bool DeadlineStream::wait(short events) const {
  for (;;) {
    const auto now = Clock::now();
    // With 5 s per operation and 2 s to the deadline, the wait is 2 s. An interrupted poll starts
    // the first limit afresh, but not the deadline.
    const auto until = std::min(deadline_, now + io_timeout_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (left <= 0) return false;
    pollfd p{c_.sock, events, 0};
    const int n = edge::poll_socket(&p, static_cast<int>(left));
    // A hang-up counts as ready, so that the recv that follows can report the end.
    if (n > 0) return (p.revents & (events | POLLHUP)) != 0;
    if (n == 0) return false;
    if (!edge::interrupted()) return false;
  }
}

}  // namespace orv
