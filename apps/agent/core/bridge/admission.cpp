#include "bridge/admission.h"

#include "bridge/error_answers.h"
#include "bridge/http_edge.h"
#include "text/messages.h"
#include "text/unicode_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace orv {
namespace {

// When a request refused for the body budget may try again: the large bodies ahead of it
// are masked in seconds.
constexpr int kBusyRetrySeconds = 5;

// One request going through the checks; each check may fill in what later ones read.
struct AdmissionRequest {
  const httplib::Request& req;
  httplib::Response& res;
  const Admission& app;
  const Route* route = nullptr;  // from the route check on
  std::uint64_t length = 0;      // the body's length as the request reader takes it
  std::optional<HttpError> refusal;
};

enum class Step {
  kNext,      // on to the next check
  kAdmit,     // to the handler, no later check applies
  kAnswered,  // the check wrote the answer
  kRefused,   // refused with `refusal`, before the body is read
};

struct AdmissionCheck {
  const char* name;
  Step (*check)(AdmissionRequest&);
};

Step refuse(AdmissionRequest& a, HttpError refusal) {
  a.refusal = std::move(refusal);
  return Step::kRefused;
}

// The body's length as the request reader takes it (its framing checked before).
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

// Every Host header names this agent (a page of another site reaches 127.0.0.1 through
// a name of its own, DNS rebinding).
Step own_host(AdmissionRequest& a) {
  const auto [host, hosts_end] = a.req.headers.equal_range("Host");
  if (host == hosts_end) return refuse(a, {403, msg::kForeignHost});
  for (auto it = host; it != hosts_end; ++it) {
    if (!is_own_host(it->second, a.app.port)) return refuse(a, {403, msg::kForeignHost});
  }
  return Step::kNext;
}

// Every Content-Length the same run of digits: the request reader takes the first header
// and reads it with a sign, so a second length or "+2" would let bytes of this request's
// body be read as the next request.
Step lengths_agree(AdmissionRequest& a) {
  const auto [first, end] = a.req.headers.equal_range("Content-Length");
  for (auto it = first; it != end; ++it) {
    const std::string& v = it->second;
    if (v.empty() || v != first->second ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(a, {400, msg::kBadContentLength});
    }
  }
  a.length = content_length(a.req);
  return Step::kNext;
}

// Preflights are answered without routing; a body sent with one is not read.
Step preflight(AdmissionRequest& a) {
  if (!a.app.answer_preflight || !a.app.answer_preflight(a.req, a.res)) return Step::kNext;
  if (has_body(a.req)) EdgeServer::close_after_answer();
  return Step::kAnswered;
}

// Unknown routes are refused here, so that their bodies are never read.
Step known_route(AdmissionRequest& a) {
  a.route = find_route(a.req.method, a.req.path);
  if (a.route != nullptr) return Step::kNext;
  const std::string allow = allowed_methods(a.req.path);
  if (allow.empty()) return refuse(a, {404, msg::kNotFound});
  return refuse(a, {405, msg::kMethodNotAllowed, {{"Allow", allow}}});
}

// Bodies are read only with a length known in advance and as sent: a chunked or
// compressed body could grow past the size limit while it is read, and a POST with no
// length at all would be read until the peer closes.
Step length_known(AdmissionRequest& a) {
  if (a.req.has_header("Transfer-Encoding") || (a.req.method == "POST" && !a.req.has_header("Content-Length"))) {
    return refuse(a, {411, msg::kLengthRequired});
  }
  return Step::kNext;
}

Step not_encoded(AdmissionRequest& a) {
  if (a.req.has_header("Content-Encoding") && a.req.get_header_value("Content-Encoding") != "identity") {
    return refuse(a, {415, msg::kEncodedBody});
  }
  return Step::kNext;
}

// A route that reads no body: a small one is read and dropped, a larger one refused.
Step ignored_body(AdmissionRequest& a) {
  if (a.route->body != BodyPolicy::kNone) return Step::kNext;
  if (a.length > kMaxIgnoredBodyBytes) return refuse(a, {413, msg::kPayloadTooLarge});
  // A GET's body is never read: what is left of it would be taken for the next request.
  if (a.length > 0 && a.req.method != "POST") EdgeServer::close_after_answer();
  return Step::kAdmit;
}

// The route table's column: a refusal the agent's state gives before the body is read.
Step state_before_body(AdmissionRequest& a) {
  if (a.route->before_body == BeforeBody::kNone || !a.app.refuse_before_body) return Step::kNext;
  try {
    a.app.refuse_before_body(a.route->before_body);
  } catch (...) {
    return refuse(a, http_error_of(std::current_exception()));
  }
  return Step::kNext;
}

// Any web page may send text/plain and form bodies cross-site without a preflight.
Step json_media_type(AdmissionRequest& a) {
  if (a.length > 0 && !is_json_media_type(a.req.get_header_value("Content-Type"))) {
    return refuse(a, {415, msg::kUnsupportedMediaType});
  }
  return Step::kNext;
}

Step within_size(AdmissionRequest& a) {
  if (a.length > kMaxBodyBytes) return refuse(a, {413, msg::kPayloadTooLarge});
  return Step::kNext;
}

// The bodies read at once stay within the edge's budget, so that a few huge requests
// together cannot take the machine's memory; one that does not fit in time is refused
// unread, and may come again.
Step within_budget(AdmissionRequest& a) {
  if (a.length == 0) return Step::kAdmit;
  if (!EdgeServer::hold_body_bytes(a.length)) {
    return refuse(a, {503, msg::kBodiesBusy, {{"Retry-After", std::to_string(kBusyRetrySeconds)}}});
  }
  // Read into one piece of the announced length: grown by doubling as it arrives, a
  // large body would stand in memory one and a half times over while it moves.
  // (The library's request is its own object, only handed to us as const.)
  const_cast<httplib::Request&>(a.req).body.reserve(static_cast<std::size_t>(a.length));
  return Step::kAdmit;
}

// The checks in their order: the host and the framing of the length before anything
// else reads the head; preflights before routing (they name no route); what a route may
// take only once it is known; the route table's own refusal before the media type, so
// that /setup of a configured vault is 409 whatever its media type or size.
constexpr auto kAdmissionChecks = std::to_array<AdmissionCheck>({
    {"host", own_host},
    {"content-length", lengths_agree},
    {"preflight", preflight},
    {"route", known_route},
    {"length known", length_known},
    {"content-encoding", not_encoded},
    {"ignored body", ignored_body},
    {"refused before the body", state_before_body},
    {"media type", json_media_type},
    {"size", within_size},
    {"body budget", within_budget},
});

}  // namespace

httplib::Server::HandlerResponse admit(const Admission& app, const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  AdmissionRequest a{req, res, app, nullptr, 0, std::nullopt};
  for (const AdmissionCheck& c : kAdmissionChecks) {
    switch (c.check(a)) {
      case Step::kNext: continue;
      case Step::kAdmit: return R::Unhandled;
      case Step::kAnswered: return R::Handled;
      case Step::kRefused:
        refuse_unread(res, *a.refusal);
        return R::Handled;
    }
  }
  return R::Unhandled;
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

}  // namespace orv
