#include "bridge/http_edge.h"

#include "bridge/body_budget.h"
#include "bridge/connection_pool.h"
#include "bridge/connection_watcher.h"
#include "bridge/deadline_stream.h"
#include "bridge/edge_connection.h"
#include "bridge/error_answers.h"
#include "platform/platform.h"
#include "text/messages.h"

#include <memory>

namespace orv {

using edge::Clock;

namespace {

// How long another account's connection is read and dropped after its refusal: closing
// with its request unread would reset the connection and lose the answer.
constexpr std::chrono::milliseconds kRefusalLinger{1000};
// How long a worker waits for a kept-alive connection's next request before it hands
// the connection back to the watcher.
constexpr std::chrono::milliseconds kNextRequestGrace{2};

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

// What the edge knows of the connection that this worker serves, for the hooks.
struct ConnectionState {
  DeadlineStream* stream = nullptr;
  const EdgeLimits* limits = nullptr;
  bool head_read = false;  // the current request's line and headers were understood
  bool close_after = false;
  BodyBudget* budget = nullptr;
  std::chrono::milliseconds budget_wait{0};
  std::uint64_t held_bytes = 0;  // of the budget, for the current request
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
      budget_(std::make_unique<BodyBudget>(limits_.body_budget)),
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
  // The one place where a failure becomes an answer: what a guard or handler threw, and
  // the library's own refusals (an unreadable request, a body over the limit), which get
  // a JSON body too; answers that already carry one are left alone.
  set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    answer_error(res, http_error_of(ep));
  });
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    answer_error(res, http_error_of_status(res.status));
    return HandlerResponse::Handled;
  }));
}

EdgeServer::~EdgeServer() {
  watcher_->stop();
  pool_->shutdown();
}

void EdgeServer::set_hooks(Admission admission, Handler on_answer) {
  admission_ = std::move(admission);
  on_answer_ = std::move(on_answer);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return admit(admission_, req, res); });
  set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (on_answer_) on_answer_(req, res);
    // The pairing token and real values must not land in a browser's cache. (Bodiless
    // answers, the preflights, carry exactly their own headers.)
    if (!res.body.empty()) res.set_header("Cache-Control", "no-store");
    if (ConnectionState* c = current_connection) {
      // What follows an unreadable head cannot be told apart from a next request.
      if (!c->head_read || res.get_header_value("Connection") == "close") c->close_after = true;
      // A connection closed after the answer says so, or a client sends its next request
      // into a closed socket (after a bodiless route's unread body, say).
      if (c->close_after) {
        res.headers.erase("Keep-Alive");
        if (res.get_header_value("Connection") != "close") {
          res.headers.erase("Connection");
          res.set_header("Connection", "close");
        }
      }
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

bool EdgeServer::hold_body_bytes(std::uint64_t bytes) {
  ConnectionState* c = current_connection;
  if (c == nullptr || c->budget == nullptr) return true;
  if (!c->budget->take(bytes, c->budget_wait)) return false;
  c->held_bytes += bytes;
  return true;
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
    ::send(sock, refusal.data(), static_cast<int>(refusal.size()), edge::kNoSignal);
    ::shutdown(sock, edge::kShutWrite);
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
  state.budget = budget_.get();
  state.budget_wait = limits_.body_budget_wait;
  current_connection = &state;
  // What the current request holds of the budget goes back once it is answered, or
  // dropped, however that ends.
  const auto give_back = [&state] {
    if (state.held_bytes != 0) state.budget->give_back(state.held_bytes);
    state.held_bytes = 0;
  };
  bool keep = false;
  for (;;) {
    stream.set_deadline(c->wait_until);
    state.head_read = false;
    bool closed = false;
    const bool last = c->requests_left <= 1;
    --c->requests_left;
    bool ok = false;
    try {
      ok = process_request(stream, last, closed, [&](httplib::Request&) {
        state.head_read = true;
        stream.set_deadline(Clock::now() + limits_.body_deadline);
      });
    } catch (...) {
      give_back();
      current_connection = nullptr;
      throw;
    }
    give_back();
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

// ---- answers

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

void answer_error(httplib::Response& res, const HttpError& error) {
  send_detail(res, error.status, error.detail);
  for (const auto& [name, value] : error.headers) res.set_header(name, value);
}

void refuse_unread(httplib::Response& res, const HttpError& refusal) {
  answer_error(res, refusal);
  res.set_header("Connection", "close");
  EdgeServer::close_after_answer();
}

// ---- the one body reader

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

Json take_object_body(const httplib::Request& req) {
  Json body = read_object_body(req);
  // The library's request is its own object, only handed to the handler as const.
  std::string().swap(const_cast<httplib::Request&>(req).body);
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
