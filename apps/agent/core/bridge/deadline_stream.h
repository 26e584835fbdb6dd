// A connection's socket with a deadline for the current phase of its request on top of
// the time-out of each single read or write: a peer that sends one byte every few
// seconds makes progress on every read, but not on the deadline. What the watcher read
// ahead is read first.
//
// Thread safety: used by the one worker that serves the connection.
#pragma once

#include "bridge/edge_connection.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orv {

class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(EdgeConnection& c, std::chrono::milliseconds io_timeout) : c_(c), io_timeout_(io_timeout) {}

  void set_deadline(edge::Clock::time_point deadline) { deadline_ = deadline; }

  // Waits up to `grace` for more bytes and takes what has come into the buffer. False
  // when the peer has closed the connection.
  bool take_more(std::chrono::milliseconds grace);

  bool is_readable() const override { return c_.buffered() > 0 || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.sock; }

 private:
  static constexpr std::size_t kChunk = 4096;

  ssize_t receive(char* ptr, size_t size);
  // Ready within the single-operation time-out and before the phase's deadline.
  bool wait(short events) const;

  EdgeConnection& c_;
  const std::chrono::milliseconds io_timeout_;
  edge::Clock::time_point deadline_ = edge::Clock::time_point::max();
};

}  // namespace orv
