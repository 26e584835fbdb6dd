// The HTTP edge of the bridge server: who may connect, how long a connection may take,
// how bodies are framed and read, and how every answer and refusal is written.
//
// Connections: the peer's account is checked as a connection is accepted, and another
// account's program is answered 403 and closed at once. Until a whole request head has
// arrived a connection waits in one watcher thread that polls them all, so idle,
// trickling or kept-alive connections hold no worker; a request whose head is here is
// served on a worker (the pool grows up to a cap and shrinks when idle). A request head
// must arrive within a few seconds of its first byte, and a kept-alive connection is
// closed after a short idle time.
//
// Thread safety: an EdgeServer is configured before it serves; afterwards its hooks run
// on the workers at once and read only what was fixed before serving.
#pragma once

#include "bridge/internal_failure.h"
#include "bridge/routes.h"
#include "text/json_text.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

// The one error type of the HTTP edge: guards and handlers throw it, and it becomes
// {"detail": ...} with its status in one place (the exception handler of EdgeServer).
struct HttpError {
  int status;
  std::string detail;
};

class ConnectionPool;
class ConnectionWatcher;
struct EdgeConnection;

struct EdgeLimits {
  std::chrono::milliseconds head_deadline{5000};   // request line and headers, from the first byte
  std::chrono::milliseconds body_deadline{60000};  // body and handler, from the end of the head
  std::chrono::milliseconds answer_deadline{30000};
  std::chrono::milliseconds idle_keep_alive{5000};
  std::chrono::milliseconds io_timeout{5000};      // one read or write that makes no progress
  std::size_t keep_alive_requests = 100;
  std::size_t max_workers = 256;
};

// What the admission checks ask of the application.
struct Admission {
  int port = 0;  // the port of the Host check
  // Answers a CORS or private-network preflight; true when it did.
  std::function<bool(const httplib::Request&, httplib::Response&)> answer_preflight;
  // A refusal that a route gives before its body is read (e.g. /setup of a configured
  // vault), or nullopt.
  std::function<std::optional<HttpError>(const Route&)> refuse_before_body;
};

class EdgeServer : public httplib::Server {
 public:
  explicit EdgeServer(EdgeLimits limits = {});
  ~EdgeServer() override;

  // Installs the admission checks that run before routing, in this order: the host
  // check, the framing of the body's length, the preflight answers, then the route
  // table's refusals of requests whose body must not be read (unknown routes included);
  // and the hook on every answer, around which the edge adds its own headers and
  // connection handling.
  void set_hooks(Admission admission, Handler on_answer);

  // bind_to_port with a listen backlog for bursts of new connections (the library's is
  // 5: a burst beyond it waits for the client's SYN to be sent again, a second later).
  bool bind_loopback(const std::string& host, int port);

  // Marks the current connection to be closed after this answer: its request body was
  // not read and the rest of it is still in the socket.
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<EdgeConnection> c);

  HandlerResponse admit(const httplib::Request& req, httplib::Response& res) const;

  EdgeLimits limits_;
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<ConnectionWatcher> watcher_;
  Admission admission_;
  Handler on_answer_;
};

// ---- answers

// Writes `body` as compact JSON (integers beyond 64 bits as their digits).
void send_json(httplib::Response& res, int status, const Json& body);
void send_detail(httplib::Response& res, int status, std::string_view detail);
// A refusal sent before the body was read: the connection is closed after it.
void refuse_unread(httplib::Response& res, int status, std::string_view detail);

// ---- request policy

// Host names this agent answers to (127.0.0.1 and localhost, with or without its port).
bool is_own_host(std::string_view host, int port);
bool is_json_media_type(std::string_view content_type);

// ---- the one body reader

// The request body as a JSON object: 415 unless it is sent as application/json (a
// browser sends text/plain and form bodies cross-site without a preflight), 400 when it
// is not a JSON object.
Json read_object_body(const httplib::Request& req);

// Member readers. An absent member takes the default; a member of another JSON type is
// refused with 400 rather than guessed at.
const Json* member(const Json& obj, const char* name);
std::string text_member(const Json& obj, const char* name, std::string_view fallback);
// Absent and null both give nullopt.
std::optional<std::string> optional_text_member(const Json& obj, const char* name);
// A text that counts as absent when it is falsy (absent, null, false, 0, "", [], {}).
std::optional<std::string> text_unless_falsy(const Json& obj, const char* name);

}  // namespace orv
