// Connections waiting for a request head: one thread polls them all, reads what arrives
// and hands a connection to `ready` once its head is whole (or too long, broken off, or
// late: a worker then answers as the request reader does). A connection idle past its
// limit is closed here.
//
// Thread safety: watch() and stop() may be called from any thread; the lock guards the
// hand-over list and the thread, and is never held while polling or reading.
#pragma once

#include "bridge/edge_connection.h"
#include "platform/thread_annotations.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace orv {

// Wakes the watcher's poll when a connection is handed to it or the server stops: a
// pipe (POSIX) or a loopback datagram socket connected to itself (Windows).
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  socket_t fd() const { return fd_; }
  void wake();
  void drain();

 private:
  socket_t fd_;
  socket_t write_fd_;
};

class ConnectionWatcher {
 public:
  using Ready = std::function<void(std::unique_ptr<EdgeConnection>)>;

  ConnectionWatcher(Ready ready, std::chrono::milliseconds head_deadline)
      : ready_(std::move(ready)), head_deadline_(head_deadline) {}
  ~ConnectionWatcher() { stop(); }

  // Takes `c`; after stop() it is closed at once.
  void watch(std::unique_ptr<EdgeConnection> c) EXCLUDES(mu_);
  // Closes every connection it holds and ends its thread.
  void stop() EXCLUDES(mu_);

 private:
  enum class Outcome { kWait, kReady, kClose };

  void run() EXCLUDES(mu_);
  Outcome visit(EdgeConnection& c, short revents, edge::Clock::time_point now);

  const Ready ready_;
  const std::chrono::milliseconds head_deadline_;
  Wakeup wake_;
  Mutex mu_;
  std::vector<std::unique_ptr<EdgeConnection>> incoming_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace orv
