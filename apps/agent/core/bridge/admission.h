// Admission: what every request passes after its head is read and before it is routed,
// as one ordered table of checks. A check lets the request on to the next, admits it to
// its handler (no later check applies), answers it itself (a preflight), or refuses it.
// Refusals are made before the body is read, and the connection is closed after them:
// the unread rest of the body is still in the socket.
#pragma once

#include "bridge/http_error.h"
#include "bridge/routes.h"

#include <httplib.h>

#include <functional>
#include <string_view>

namespace orv {

// What the checks ask of the application.
struct Admission {
  int port = 0;  // the port of the Host check
  // Answers a CORS or private-network preflight; true when it did.
  std::function<bool(const httplib::Request&, httplib::Response&)> answer_preflight;
  // Throws the refusal (a guard's) when the state refuses a route of this column before
  // its body is read; called only for a column other than kNone.
  std::function<void(BeforeBody)> refuse_before_body;
};

// Runs the checks (the table in admission.cpp, in its order) on one request; Handled
// when it was answered or refused here.
httplib::Server::HandlerResponse admit(const Admission& app, const httplib::Request& req, httplib::Response& res);

// Host names this agent answers to (127.0.0.1 and localhost, with or without its port).
bool is_own_host(std::string_view host, int port);
bool is_json_media_type(std::string_view content_type);

}  // namespace orv
