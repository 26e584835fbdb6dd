// Origin policy of the bridge server: the private-network preflight hook and the CORS
// layer. Both read only the allowlist, fixed before the server listens, and take no lock.
//
// Origins are compared exactly as text: no case folding, no trailing-"/" removal, and an
// entry "*" matches only the Origin "*" (a page of any site must never be approved with
// credentials).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orv {

class OriginPolicy {
 public:
  explicit OriginPolicy(std::vector<std::string> allowed_origins);

  bool is_allowed(std::string_view origin) const;

  // The private-network preflight hook: runs first on every request. Answers an OPTIONS request that asks for
  // private-network access ("access-control-request-private-network: true") from an
  // allowed origin itself: 204, no body, exactly its four headers. Returns true when it
  // answered; false passes the request on unchanged.
  bool answer_private_network_preflight(const httplib::Request& req, httplib::Response& res) const;

  // The CORS layer before routing: answers every preflight (OPTIONS with Origin and
  // Access-Control-Request-Method) without routing; an allowed origin is approved with
  // the requested method and headers and credentials, another is refused with 403.
  // Returns true when it answered.
  bool answer_preflight(const httplib::Request& req, httplib::Response& res) const;

  // The CORS layer on the way back: every routed answer (errors included) to an allowed
  // origin carries the origin and the credentials approval; answers that depend on the
  // Origin header say so with "Vary: Origin".
  void mark_answer(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace orv
