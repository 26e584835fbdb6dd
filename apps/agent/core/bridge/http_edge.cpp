#include "bridge/http_edge.h"
#include "platform/thread_annotations.h"

#include "text/messages.h"
#include "platform/platform.h"
#include "text/unicode_text.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
constexpr int kShutWrite = SD_SEND;
int poll_sockets(pollfd* p, std::size_t n, int timeout_ms) {
  return ::WSAPoll(p, static_cast<ULONG>(n), timeout_ms);
}
bool interrupted() { return false; }
bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void close_socket(socket_t s) { ::closesocket(s); }
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kShutWrite = SHUT_WR;
int poll_sockets(pollfd* p, std::size_t n, int timeout_ms) { return ::poll(p, n, timeout_ms); }
bool interrupted() { return errno == EINTR; }
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }
void close_socket(socket_t s) { ::close(s); }
#endif
int poll_socket(pollfd* p, int timeout_ms) { return poll_sockets(p, 1, timeout_ms); }

}  // namespace

// Workers: one per request being served, made when every worker is busy, up to a cap;
// beyond it a request waits for a free worker. A worker idle for a while ends, down to a
// few.
class ConnectionPool final {
 public:
  explicit ConnectionPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {}
  ~ConnectionPool() { shutdown(); }

  void enqueue(std::function<void()> fn) EXCLUDES(mu_) {
    std::list<std::thread> ended;
    {
      MutexLock lock(mu_);
      ended.splice(ended.end(), ended_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && workers_.size() < max_workers_) {
        workers_.emplace_back();
        const auto self = std::prev(workers_.end());
        *self = std::thread([this, self] { work(self); });
      }
    }
    cv_.notify_one();
    for (auto& t : ended) t.join();
  }

  // Runs the jobs queued so far, then ends every worker. Jobs queued later are dropped.
  void shutdown() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::list<std::thread> all;
      {
        MutexLock lock(mu_);
        all.splice(all.end(), ended_);
        all.splice(all.end(), workers_);
      }
      if (all.empty()) break;
      for (auto& t : all) t.join();
    }
    MutexLock lock(mu_);
    jobs_.clear();
  }

 private:
  static constexpr std::size_t kKeptWorkers = 8;
  static constexpr std::chrono::seconds kIdleEnd{30};

  void work(std::list<std::thread>::iterator self) EXCLUDES(mu_) {
    mu_.lock();
    for (;;) {
      ++idle_;
      const bool woke = cv_.wait_for(mu_, kIdleEnd, [&] {
        mu_.assert_held();
        return stopping_ || !jobs_.empty();
      });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_) break;  // shutdown() joins it from workers_
        if (!woke && workers_.size() > kKeptWorkers) {
          ended_.splice(ended_.end(), workers_, self);
          break;
        }
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.unlock();
      job();
      mu_.lock();
    }
    mu_.unlock();
  }

  const std::size_t max_workers_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> workers_ GUARDED_BY(mu_);
  std::list<std::thread> ended_ GUARDED_BY(mu_);  // joined by the next enqueue
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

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
  ip = buf;
}

// Bytes the watcher keeps for a head that has not ended; a longer head is handed to a
// worker, which reads the rest under the head deadline and refuses it.
constexpr std::size_t kMaxWatchedHead = 64 * 1024;
// How long another account's connection is read and dropped after its refusal: closing
// with its request unread would reset the connection and lose the answer.
constexpr std::chrono::milliseconds kRefusalLinger{1000};
constexpr std::size_t kMaxRefusalDrain = 64 * 1024;
// How long a worker waits for a kept-alive connection's next request before it hands
// the connection back to the watcher.
constexpr std::chrono::milliseconds kNextRequestGrace{2};

}  // namespace

// One accepted connection. Between requests it belongs to the watcher, which waits for
// a whole request head without a worker; while a request is served, to one worker.
// Closing it closes the socket.
struct EdgeConnection {
  explicit EdgeConnection(socket_t s) : sock(s) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, remote_ip, remote_port);
    len = sizeof sa;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, local_ip, local_port);
  }
  ~EdgeConnection() {
    ::shutdown(sock, kShutBoth);
    close_socket(sock);
  }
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
  Clock::time_point wait_until;
  bool head_begun = false;
  bool refused = false;  // another account's peer: answered, read and dropped until closed
  std::size_t dropped = 0;
};

namespace {

// Wakes the watcher's poll when a connection is handed to it or the server stops: a
// pipe (POSIX) or a loopback datagram socket connected to itself (Windows).
class Wakeup {
 public:
  Wakeup() {
#ifdef _WIN32
    fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len);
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
  ~Wakeup() {
#ifdef _WIN32
    ::closesocket(fd_);
#else
    ::close(fd_);
    ::close(write_fd_);
#endif
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  socket_t fd() const { return fd_; }
  void wake() {
    const char b = 1;
#ifdef _WIN32
    ::send(write_fd_, &b, 1, 0);
#else
    [[maybe_unused]] const auto n = ::write(write_fd_, &b, 1);
#endif
  }
  void drain() {
    char buf[256];
#ifdef _WIN32
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
#else
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
#endif
  }

 private:
  socket_t fd_;
  socket_t write_fd_;
};

}  // namespace

// Connections waiting for a request head: one thread polls them all, reads what arrives
// and hands a connection to `ready` once its head is whole (or too long, broken off, or
// late: a worker then answers as the request reader does). A connection idle past its
// limit is closed here.
class ConnectionWatcher {
 public:
  using Ready = std::function<void(std::unique_ptr<EdgeConnection>)>;

  ConnectionWatcher(Ready ready, std::chrono::milliseconds head_deadline)
      : ready_(std::move(ready)), head_deadline_(head_deadline) {}
  ~ConnectionWatcher() { stop(); }

  // Takes `c`; after stop() it is closed at once.
  void watch(std::unique_ptr<EdgeConnection> c) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      incoming_.push_back(std::move(c));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.wake();
  }

  // Closes every connection it holds and ends its thread.
  void stop() EXCLUDES(mu_) {
    std::thread t;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      t = std::move(thread_);
    }
    wake_.wake();
    if (t.joinable()) t.join();
    MutexLock lock(mu_);
    incoming_.clear();
  }

 private:
  enum class Outcome { kWait, kReady, kClose };

  void run() EXCLUDES(mu_) {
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
      auto until = now + std::chrono::seconds(1);
      fds.assign(1, pollfd{wake_.fd(), POLLIN, 0});
      for (const auto& c : watched) {
        until = std::min(until, c->wait_until);
        fds.push_back(pollfd{c->sock, POLLIN, 0});
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (poll_sockets(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0))) < 0 &&
          !interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fds[0].revents != 0) wake_.drain();
      now = Clock::now();
      // Connections leave from the back so that each keeps its index while they are visited.
      for (std::size_t i = watched.size(); i-- > 0;) {
        const Outcome outcome = visit(*watched[i], fds[i + 1].revents, now);
        if (outcome == Outcome::kWait) continue;
        std::unique_ptr<EdgeConnection> c = std::move(watched[i]);
        watched[i] = std::move(watched.back());
        watched.pop_back();
        if (outcome == Outcome::kReady) ready_(std::move(c));
      }
    }
  }

  Outcome visit(EdgeConnection& c, short revents, Clock::time_point now) {
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16 * 1024];
      const auto n = ::recv(c.sock, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.refused) {
          c.dropped += static_cast<std::size_t>(n);
          return c.dropped > kMaxRefusalDrain ? Outcome::kClose : Outcome::kWait;
        }
        if (!c.head_begun) {
          c.head_begun = true;
          c.wait_until = now + head_deadline_;
        }
        const std::size_t known = c.buffered();
        c.take_input(buf, static_cast<std::size_t>(n));
        if (c.has_whole_head(known) || c.buffered() >= kMaxWatchedHead) return Outcome::kReady;
      } else if (n == 0 || (!interrupted() && !would_block())) {
        // Closed by the peer: a head it began is answered as the request reader does.
        return c.refused || c.buffered() == 0 ? Outcome::kClose : Outcome::kReady;
      }
    }
    if (now < c.wait_until) return Outcome::kWait;
    return c.refused || !c.head_begun ? Outcome::kClose : Outcome::kReady;
  }

  const Ready ready_;
  const std::chrono::milliseconds head_deadline_;
  Wakeup wake_;
  Mutex mu_;
  std::vector<std::unique_ptr<EdgeConnection>> incoming_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

namespace {

// Runs each accepted connection's first step on the accepting thread itself: the peer
// check, then the hand-over to the watcher. Its shutdown stops the watcher and the
// workers (the server's stop).
class AcceptQueue final : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

// A connection's socket with a deadline for the current phase of its request on top of
// the time-out of each single read or write: a peer that sends one byte every few
// seconds makes progress on every read, but not on the deadline. What the watcher read
// ahead is read first.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(EdgeConnection& c, std::chrono::milliseconds io_timeout) : c_(c), io_timeout_(io_timeout) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Waits up to `grace` for more bytes and takes what has come into the buffer. False
  // when the peer has closed the connection.
  bool take_more(std::chrono::milliseconds grace) {
    pollfd p{c_.sock, POLLIN, 0};
    if (poll_socket(&p, static_cast<int>(grace.count())) <= 0) return true;
    char buf[kChunk];
    const ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) return false;
    c_.take_input(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool is_readable() const override { return c_.buffered() > 0 || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.buffered() == 0) {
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

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    for (;;) {
      const ssize_t n = ::send(c_.sock, ptr, static_cast<int>(size), kNoSignal);
      if (n < 0 && interrupted()) continue;
      return n;
    }
  }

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

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(c_.sock, ptr, static_cast<int>(size), 0);
      if (n < 0 && interrupted()) continue;
      return n;
    }
  }

  // Ready within the single-operation time-out and before the phase's deadline.
  bool wait(short events) const {
    for (;;) {
      const auto now = Clock::now();
      const auto until = std::min(deadline_, now + io_timeout_);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      if (left <= 0) return false;
      pollfd p{c_.sock, events, 0};
      const int n = poll_socket(&p, static_cast<int>(left));
      if (n > 0) return (p.revents & (events | POLLHUP)) != 0;
      if (n == 0) return false;
      if (!interrupted()) return false;
    }
  }

  EdgeConnection& c_;
  const std::chrono::milliseconds io_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// What the edge knows of the connection that this worker serves, for the hooks.
struct ConnectionState {
  DeadlineStream* stream = nullptr;
  const EdgeLimits* limits = nullptr;
  bool head_read = false;  // the current request's line and headers were understood
  bool close_after = false;
};
thread_local ConnectionState* current_connection = nullptr;

bool holds_big_integer(const Json& v) {
  if (is_big_integer(v)) return true;
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (holds_big_integer(item)) return true;
    }
  }
  return false;
}

// Compact JSON as the library writes it, except that integers beyond 64 bits (kept as
// digits by the parser, e.g. in an imported slot set) are written as those digits.
void write_answer(std::string& out, const Json& v) {
  if (!holds_big_integer(v)) {
    out += v.dump();
  } else if (is_big_integer(v)) {
    out += *integer_text(v);
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      write_answer(out, v[i]);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += Json(key).dump();
      out += ':';
      write_answer(out, item);
    }
    out += '}';
  }
}

}  // namespace

EdgeServer::EdgeServer(EdgeLimits limits)
    : limits_(limits),
      pool_(std::make_unique<ConnectionPool>(limits_.max_workers)),
      watcher_(std::make_unique<ConnectionWatcher>(
          [this](std::unique_ptr<EdgeConnection> c) {
            // std::function needs a copyable job: the connection rides in a shared_ptr.
            auto shared = std::make_shared<std::unique_ptr<EdgeConnection>>(std::move(c));
            pool_->enqueue([this, shared] { serve(std::move(*shared)); });
          },
          limits_.head_deadline)) {
  new_task_queue = [this] {
    return new AcceptQueue([this] {
      watcher_->stop();
      pool_->shutdown();
    });
  };
  set_keep_alive_max_count(limits_.keep_alive_requests);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_keep_alive).count());
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const HttpError& e) {
      send_detail(res, e.status, e.detail);
    } catch (...) {
      // Nothing of the failure reaches the answer: it may name stored data.
      send_detail(res, 500, msg::kInternalError);
    }
  });
}

EdgeServer::~EdgeServer() {
  watcher_->stop();
  pool_->shutdown();
}

void EdgeServer::set_hooks(Admission admission, Handler on_answer) {
  admission_ = std::move(admission);
  on_answer_ = std::move(on_answer);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
  set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (on_answer_) on_answer_(req, res);
    // The pairing token and real values must not land in a browser's cache. (Bodiless
    // answers, the preflights, carry exactly their own headers.)
    if (!res.body.empty()) res.set_header("Cache-Control", "no-store");
    if (ConnectionState* c = current_connection) {
      // What follows an unreadable head cannot be told apart from a next request.
      if (!c->head_read || res.get_header_value("Connection") == "close") c->close_after = true;
      c->stream->set_deadline(Clock::now() + c->limits->answer_deadline);
    }
  });
}

bool EdgeServer::bind_loopback(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  // A second listen() on a listening socket only changes its backlog.
  ::listen(svr_sock_.load(), SOMAXCONN);
  return true;
}

void EdgeServer::close_after_answer() {
  if (current_connection != nullptr) current_connection->close_after = true;
}

namespace {

// The body's length as the request reader takes it (headers checked by admit()).
std::uint64_t content_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return end == text.data() ? 0 : value;
}

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") || content_length(req) > 0;
}

// Every Content-Length the same run of digits: the request reader takes the first header
// and reads it with a sign, so a second length or "+2" would let bytes of this request's
// body be read as the next request.
bool lengths_agree(const httplib::Request& req) {
  const auto [first, end] = req.headers.equal_range("Content-Length");
  for (auto it = first; it != end; ++it) {
    const std::string& v = it->second;
    if (v.empty() || v != first->second ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

httplib::Server::HandlerResponse EdgeServer::admit(const httplib::Request& req, httplib::Response& res) const {
  using R = HandlerResponse;
  const auto [host, hosts_end] = req.headers.equal_range("Host");
  if (host == hosts_end) {
    refuse_unread(res, 403, msg::kForeignHost);
    return R::Handled;
  }
  for (auto it = host; it != hosts_end; ++it) {
    if (!is_own_host(it->second, admission_.port)) {
      refuse_unread(res, 403, msg::kForeignHost);
      return R::Handled;
    }
  }
  if (!lengths_agree(req)) {
    refuse_unread(res, 400, msg::kBadContentLength);
    return R::Handled;
  }
  if (admission_.answer_preflight && admission_.answer_preflight(req, res)) {
    if (has_body(req)) close_after_answer();
    return R::Handled;
  }
  const Route* route = find_route(req.method, req.path);
  if (route == nullptr) {
    const std::string allow = allowed_methods(req.path);
    if (allow.empty()) {
      refuse_unread(res, 404, msg::kNotFound);
    } else {
      res.set_header("Allow", allow);
      refuse_unread(res, 405, msg::kMethodNotAllowed);
    }
    return R::Handled;
  }
  // Bodies are read only with a length known in advance and as sent: a chunked or
  // compressed body could grow past the size limit while it is read, and a POST with
  // no length at all would be read until the peer closes.
  if (req.has_header("Transfer-Encoding") || (req.method == "POST" && !req.has_header("Content-Length"))) {
    refuse_unread(res, 411, msg::kLengthRequired);
    return R::Handled;
  }
  if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity") {
    refuse_unread(res, 415, msg::kEncodedBody);
    return R::Handled;
  }
  const std::uint64_t length = content_length(req);
  if (route->body == BodyPolicy::kNone) {
    if (length > kMaxIgnoredBodyBytes) {
      refuse_unread(res, 413, msg::kPayloadTooLarge);
      return R::Handled;
    }
    // A GET's body is never read: what is left of it would be taken for the next request.
    if (length > 0 && req.method != "POST") close_after_answer();
    return R::Unhandled;
  }
  if (admission_.refuse_before_body) {
    if (const std::optional<HttpError> refusal = admission_.refuse_before_body(*route)) {
      refuse_unread(res, refusal->status, refusal->detail);
      return R::Handled;
    }
  }
  if (length > 0 && !is_json_media_type(req.get_header_value("Content-Type"))) {
    refuse_unread(res, 415, msg::kUnsupportedMediaType);
    return R::Handled;
  }
  if (length > kMaxBodyBytes) {
    refuse_unread(res, 413, msg::kPayloadTooLarge);
    return R::Handled;
  }
  return R::Unhandled;
}

// On the accepting thread: the peer check, once per connection (every request on it
// comes from the same peer socket), then the watcher waits for its first request. Another
// account's program is answered 403 at once, without reading its request, and its side
// of the connection is closed.
bool EdgeServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<EdgeConnection>(sock);
  c->requests_left = limits_.keep_alive_requests;
  if (platform::peer_is_own_account(static_cast<std::uintptr_t>(sock))) {
    c->wait_until = Clock::now() + limits_.idle_keep_alive;
  } else {
    static const std::string refusal = [] {
      std::string body;
      write_answer(body, Json{{"detail", msg::kForeignPeer}});
      return "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
    }();
    ::send(sock, refusal.data(), static_cast<int>(refusal.size()), kNoSignal);
    ::shutdown(sock, kShutWrite);
    c->refused = true;
    c->wait_until = Clock::now() + kRefusalLinger;
  }
  watcher_->watch(std::move(c));
  return true;
}

// On a worker: the requests of `c` whose heads are here; then the connection goes back
// to the watcher, or is closed.
void EdgeServer::serve(std::unique_ptr<EdgeConnection> c) {
  DeadlineStream stream(*c, limits_.io_timeout);
  ConnectionState state;
  state.stream = &stream;
  state.limits = &limits_;
  current_connection = &state;
  bool keep = false;
  for (;;) {
    stream.set_deadline(c->wait_until);
    state.head_read = false;
    bool closed = false;
    const bool last = c->requests_left <= 1;
    --c->requests_left;
    const bool ok = process_request(stream, last, closed, [&](httplib::Request&) {
      state.head_read = true;
      stream.set_deadline(Clock::now() + limits_.body_deadline);
    });
    if (!ok || closed || last || state.close_after) break;
    // A kept-alive client mostly sends its next request at once: a moment's wait for it
    // here spares it two hand-overs through the watcher.
    if (!c->has_whole_head() && !stream.take_more(kNextRequestGrace)) break;
    // Bytes after the answer begin the next head: its deadline runs from now.
    c->head_begun = c->buffered() > 0;
    c->wait_until = Clock::now() + (c->head_begun ? limits_.head_deadline : limits_.idle_keep_alive);
    if (!c->has_whole_head()) {
      keep = true;
      break;
    }
  }
  current_connection = nullptr;
  if (keep) watcher_->watch(std::move(c));
}

// ---------------------------------------------------------------------------------

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  std::string text;
  write_answer(text, body);
  res.set_content(text, "application/json");
}

void send_detail(httplib::Response& res, int status, std::string_view detail) {
  Json body = Json::object();
  body["detail"] = detail;
  send_json(res, status, body);
}

void refuse_unread(httplib::Response& res, int status, std::string_view detail) {
  send_detail(res, status, detail);
  res.set_header("Connection", "close");
  EdgeServer::close_after_answer();
}

bool is_own_host(std::string_view host, int port) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
    h.resize(h.size() - suffix.size());
  }
  return h == "127.0.0.1" || h == "localhost";
}

bool is_json_media_type(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  std::string type(trim_view(content_type.substr(0, semi)));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

Json read_object_body(const httplib::Request& req) {
  if (!req.has_header("Content-Type") || !is_json_media_type(req.get_header_value("Content-Type"))) {
    throw HttpError{415, msg::kUnsupportedMediaType};
  }
  Json body;
  try {
    body = parse_json(req.body);
  } catch (const JsonError&) {
    throw HttpError{400, msg::kBadBody};
  }
  if (!body.is_object()) throw HttpError{400, msg::kBadBody};
  return body;
}

const Json* member(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const Json& obj, const char* name, std::string_view fallback) {
  const Json* v = member(obj, name);
  if (v == nullptr) return std::string(fallback);
  if (!v->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return v->get<std::string>();
}

std::optional<std::string> optional_text_member(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return v->get<std::string>();
}

std::optional<std::string> text_unless_falsy(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (v == nullptr || is_falsy_json(*v)) return std::nullopt;
  if (!v->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return v->get<std::string>();
}

}  // namespace orv
