// The HTTP edge of the bridge server: who may connect, how long a connection may take,
// how bodies are framed and read, and how every answer and refusal is written. Its
// pieces: the workers (connection_pool.h), the connections waiting for a head
// (connection_watcher.h), each request's deadlines (deadline_stream.h), the checks before
// routing (admission.h) and the mapping of failures to answers (error_answers.h).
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

#include "bridge/admission.h"
#include "bridge/http_error.h"
#include "bridge/internal_failure.h"
#include "bridge/routes.h"
#include "text/json_text.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv {

class BodyBudget;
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
  // The bodies admitted at once add up to at most this (at least kMaxBodyBytes, so that a
  // body of the largest size fits alone); one that does not fit waits up to
  // `body_budget_wait`, then gets 503.
  std::uint64_t body_budget = std::uint64_t{512} << 20;
  std::chrono::milliseconds body_budget_wait{10000};
};

class EdgeServer : public httplib::Server {
 public:
  // Every failure a guard or handler throws, and every refusal of the HTTP library
  // itself, is answered through error_answers.h and answer_error.
  explicit EdgeServer(EdgeLimits limits = {});
  ~EdgeServer() override;

  // Installs the admission checks that run before routing (admission.h, in the order of
  // its table) and the hook on every answer, around which the edge adds its own headers
  // and connection handling.
  void set_hooks(Admission admission, Handler on_answer);

  // bind_to_port with a listen backlog for bursts of new connections (the library's is
  // 5: a burst beyond it waits for the client's SYN to be sent again, a second later).
  bool bind_loopback(const std::string& host, int port);

  // Marks the current connection to be closed after this answer: its request body was
  // not read and the rest of it is still in the socket.
  static void close_after_answer();
  // Takes `bytes` of the body budget for the current request until it is answered; false
  // when they did not come free in time (the request is then refused unread). Outside a
  // served connection there is nothing to take from: true.
  static bool hold_body_bytes(std::uint64_t bytes);

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(std::unique_ptr<EdgeConnection> c);

  EdgeLimits limits_;
  std::unique_ptr<BodyBudget> budget_;
  std::unique_ptr<ConnectionPool> pool_;
  std::unique_ptr<ConnectionWatcher> watcher_;
  Admission admission_;
  Handler on_answer_;
};

// ---- answers

// Writes `body` as compact JSON (integers beyond 64 bits as their digits).
void send_json(httplib::Response& res, int status, const Json& body);
void send_detail(httplib::Response& res, int status, std::string_view detail);
// The one writer of a failure's answer: {"detail": ...} with its status and headers.
void answer_error(httplib::Response& res, const HttpError& error);
// A refusal sent before the body was read: the connection is closed after it.
void refuse_unread(httplib::Response& res, const HttpError& refusal);

// ---- the one body reader

// The request body as a JSON object: 415 unless it is sent as application/json (a
// browser sends text/plain and form bodies cross-site without a preflight), 400 when it
// is not a JSON object.
Json read_object_body(const httplib::Request& req);
// read_object_body for the routes of long texts, which then frees the body's bytes: the
// handler keeps what was parsed, and nothing reads a request's body after its handler.
Json take_object_body(const httplib::Request& req);

// Member readers. An absent member takes the default; a member of another JSON type is
// refused with 400 rather than guessed at.
const Json* member(const Json& obj, const char* name);
std::string text_member(const Json& obj, const char* name, std::string_view fallback);
// Absent and null both give nullopt.
std::optional<std::string> optional_text_member(const Json& obj, const char* name);
// A text that counts as absent when it is falsy (absent, null, false, 0, "", [], {}).
std::optional<std::string> text_unless_falsy(const Json& obj, const char* name);

}  // namespace orv
