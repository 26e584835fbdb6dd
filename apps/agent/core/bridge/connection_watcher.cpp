/*
 * One thread polls every waiting connection together with a wake-up descriptor. watch() puts a
 * connection in incoming_ under the lock and wakes the thread; run() moves it to its own list, and
 * visit() reads from it and decides whether it goes on waiting, goes to ready_ or is closed. The
 * watched list belongs to that thread alone and needs no lock.
 */
#include "bridge/connection_watcher.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>

namespace orv {

using edge::Clock;

namespace {

// Bytes the watcher keeps for a head that has not ended; a longer head is handed to a
// worker, which reads the rest under the head deadline and refuses it.
constexpr std::size_t kMaxWatchedHead = 64 * 1024;
// Bytes of another account's connection read and dropped after its refusal before it is
// closed.
constexpr std::size_t kMaxRefusalDrain = 64 * 1024;

}  // namespace

Wakeup::Wakeup() {
#ifdef _WIN32
  fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len);
  // Without this the loop in drain() would block once the socket is empty.
  u_long nonblocking = 1;
  ::ioctlsocket(fd_, FIONBIO, &nonblocking);
  write_fd_ = fd_;
#else
  int fds[2] = {-1, -1};
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  fd_ = fds[0];
  write_fd_ = fds[1];
#endif
}

Wakeup::~Wakeup() {
#ifdef _WIN32
  ::closesocket(fd_);
#else
  ::close(fd_);
  ::close(write_fd_);
#endif
}

void Wakeup::wake() {
  const char b = 1;
#ifdef _WIN32
  ::send(write_fd_, &b, 1, 0);
#else
  // A full pipe refuses the byte, which does no harm: the bytes already in it keep the descriptor
  // readable.
  [[maybe_unused]] const auto n = ::write(write_fd_, &b, 1);
#endif
}

void Wakeup::drain() {
  char buf[256];
#ifdef _WIN32
  while (::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
#else
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
#endif
}

void ConnectionWatcher::watch(std::unique_ptr<EdgeConnection> c) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    incoming_.push_back(std::move(c));
    // Started by the first connection, under the same lock as the test of stopping_, so that no
    // thread can start once stop() has taken thread_.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.wake();
}

void ConnectionWatcher::stop() {
  std::thread t;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Moved out under the lock but joined without it, since run() takes mu_ on each round.
    t = std::move(thread_);
  }
  wake_.wake();
  if (t.joinable()) t.join();
  MutexLock lock(mu_);
  incoming_.clear();
}

void ConnectionWatcher::run() {
  std::vector<std::unique_ptr<EdgeConnection>> watched;
  std::vector<pollfd> fds;
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      for (auto& c : incoming_) watched.push_back(std::move(c));
      incoming_.clear();
    }
    auto now = Clock::now();
    // Caps the sleep at one second, even when no connection has a nearer limit.
    auto until = now + std::chrono::seconds(1);
    fds.assign(1, pollfd{wake_.fd(), POLLIN, 0});
    for (const auto& c : watched) {
      until = std::min(until, c->wait_until);
      fds.push_back(pollfd{c->sock, POLLIN, 0});
    }
    // Rounded up: 0.4 ms cut to 0 would make the poll return at once and the loop spin until the
    // limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (edge::poll_sockets(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0))) < 0 &&
        !edge::interrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fds[0].revents != 0) wake_.drain();
    now = Clock::now();
    // Connections leave from the back so that each keeps its index while they are visited.
    for (std::size_t i = watched.size(); i-- > 0;) {
      const Outcome outcome = visit(*watched[i], fds[i + 1].revents, now);
      if (outcome == Outcome::kWait) continue;
      std::unique_ptr<EdgeConnection> c = std::move(watched[i]);
      // The last entry fills the gap. It has been visited already, so it does not matter that its
      // place no longer matches fds.
      watched[i] = std::move(watched.back());
      watched.pop_back();
      // Runs on this thread without mu_: a slow callback delays all the watched connections.
      if (outcome == Outcome::kReady) ready_(std::move(c));
    }
  }
}

ConnectionWatcher::Outcome ConnectionWatcher::visit(EdgeConnection& c, short revents, Clock::time_point now) {
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buf[16 * 1024];
    const auto n = ::recv(c.sock, buf, sizeof buf, 0);
    if (n > 0) {
      if (c.refused) {
        c.dropped += static_cast<std::size_t>(n);
        // Four full reads make 65536 bytes, which still waits; one byte more closes.
        return c.dropped > kMaxRefusalDrain ? Outcome::kClose : Outcome::kWait;
      }
      if (!c.head_begun) {
        c.head_begun = true;
        // Replaces the idle limit once; later bytes do not extend it.
        c.wait_until = now + head_deadline_;
      }
      const std::size_t known = c.buffered();
      c.take_input(buf, static_cast<std::size_t>(n));
      if (c.has_whole_head(known) || c.buffered() >= kMaxWatchedHead) return Outcome::kReady;
    } else if (n == 0 || (!edge::interrupted() && !edge::would_block())) {
      // Closed by the peer: a head it began is answered as the request reader does.
      return c.refused || c.buffered() == 0 ? Outcome::kClose : Outcome::kReady;
    }
  }
  // Also reached after a read that left the head unfinished, so trickling bytes cannot put off the
  // deadline.
  if (now < c.wait_until) return Outcome::kWait;
  return c.refused || !c.head_begun ? Outcome::kClose : Outcome::kReady;
}

}  // namespace orv
