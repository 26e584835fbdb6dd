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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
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
int poll_socket(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
bool interrupted() { return false; }
void close_socket(socket_t s) { ::closesocket(s); }
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
int poll_socket(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
bool interrupted() { return errno == EINTR; }
void close_socket(socket_t s) { ::close(s); }
#endif

// Workers: one per connection, made when every worker is busy, up to a cap; beyond it a
// connection waits for a free worker. A worker idle for a while ends, down to a few.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t max_workers) : max_workers_(std::max<std::size_t>(max_workers, 1)) {}
  ~ConnectionPool() override = default;

  void enqueue(std::function<void()> fn) override EXCLUDES(mu_) {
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

  void shutdown() override EXCLUDES(mu_) {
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

// A connection's socket with a deadline for the current phase of its request on top of
// the time-out of each single read or write: a peer that sends one byte every few
// seconds makes progress on every read, but not on the deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::chrono::milliseconds io_timeout) : sock_(sock), io_timeout_(io_timeout) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, remote_ip_, remote_port_);
    len = sizeof sa;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) address_text(sa, local_ip_, local_port_);
  }

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Waits until the next request's first byte is there, the idle time has passed, or
  // `still_serving` turns false (checked every few milliseconds, as the server stops).
  bool wait_for_request(std::chrono::milliseconds idle, const std::function<bool()>& still_serving) {
    if (begin_ < end_) return true;
    const auto until = Clock::now() + idle;
    while (still_serving()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      const int n = poll_socket(&p, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (n > 0) return true;
      if (n < 0 && !interrupted()) return false;
    }
    return false;
  }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (size >= sizeof buf_) {
        if (!wait(POLLIN)) return -1;
        return receive(ptr, size);
      }
      if (!wait(POLLIN)) return -1;
      const ssize_t n = receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_ + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, static_cast<int>(size), kNoSignal);
      if (n < 0 && interrupted()) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, static_cast<int>(size), 0);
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
      pollfd p{sock_, events, 0};
      const int n = poll_socket(&p, static_cast<int>(left));
      if (n > 0) return (p.revents & (events | POLLHUP)) != 0;
      if (n == 0) return false;
      if (!interrupted()) return false;
    }
  }

  const socket_t sock_;
  const std::chrono::milliseconds io_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buf_[4096];
  std::size_t begin_ = 0, end_ = 0;
  std::string remote_ip_, local_ip_;
  int remote_port_ = -1, local_port_ = -1;
};

// What the edge knows of the connection that this worker serves. The library runs each
// connection's requests on one worker from start to end, so a thread-local reaches it
// from the hooks.
struct ConnectionState {
  DeadlineStream* stream = nullptr;
  const EdgeLimits* limits = nullptr;
  bool peer_refused = false;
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

EdgeServer::EdgeServer(EdgeLimits limits) : limits_(limits) {
  const std::size_t workers = limits_.max_workers;
  new_task_queue = [workers] { return new ConnectionPool(workers); };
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

void EdgeServer::set_hooks(HandlerWithResponse before_routing, Handler on_answer) {
  before_routing_ = std::move(before_routing);
  on_answer_ = std::move(on_answer);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (current_connection != nullptr && current_connection->peer_refused) {
      refuse_unread(res, 403, msg::kForeignPeer);
      return HandlerResponse::Handled;
    }
    return before_routing_ ? before_routing_(req, res) : HandlerResponse::Unhandled;
  });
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

bool EdgeServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock, limits_.io_timeout);
  ConnectionState state;
  state.stream = &stream;
  state.limits = &limits_;
  // Once per connection: every request on it comes from the same peer socket.
  state.peer_refused = !platform::peer_is_own_account(static_cast<std::uintptr_t>(sock));
  current_connection = &state;
  bool ok = false;
  const auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
  for (std::size_t left = limits_.keep_alive_requests; left > 0; --left) {
    if (!stream.wait_for_request(limits_.idle_keep_alive, serving)) break;
    stream.set_deadline(Clock::now() + limits_.head_deadline);
    state.head_read = false;
    bool closed = false;
    const bool last = left == 1 || state.peer_refused;
    ok = process_request(stream, last, closed, [&](httplib::Request&) {
      state.head_read = true;
      stream.set_deadline(Clock::now() + limits_.body_deadline);
    });
    if (!ok || closed || last || state.close_after) break;
  }
  current_connection = nullptr;
  ::shutdown(sock, kShutBoth);
  close_socket(sock);
  return ok;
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
