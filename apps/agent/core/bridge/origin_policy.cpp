/*
 * Decides which browser origins may read the agent's answers, and writes that decision into
 * response headers. The server tries the private-network preflight first and the ordinary one
 * second, and a true from either means the response is already complete. Other answers pass
 * through mark_answer on their way out, which adds approval only for a listed origin. The methods
 * share nothing but the allowlist, and add_vary_origin keeps the Vary list free of a repeated
 * Origin.
 */
#include "bridge/origin_policy.h"

#include "text/json_text.h"
#include "text/messages.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace orv {
namespace {

constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";
constexpr const char* kAllowPrivateNetwork = "Access-Control-Allow-Private-Network";

// Adds "Origin" to the Vary list unless one of its members already names it.
void add_vary_origin(httplib::Response& res) {
  if (!res.has_header("Vary")) {
    res.set_header("Vary", "Origin");
    return;
  }
  const std::string vary = res.get_header_value("Vary");
  std::size_t start = 0;
  // With "Accept" the only piece ends at size 6, start becomes 7 and the loop stops, giving
  // "Accept, Origin"; "Accept, Origin" returns at its second piece.
  while (start <= vary.size()) {
    const std::size_t comma = std::min(vary.find(',', start), vary.size());
    std::string member = vary.substr(start, comma - start);
    member.erase(0, member.find_first_not_of(" \t"));
    member.erase(member.find_last_not_of(" \t") + 1);
    std::transform(member.begin(), member.end(), member.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (member == "origin" || member == "*") return;
    start = comma + 1;
  }
  // set_header adds a further entry rather than replacing one, so the old list has to go first.
  res.headers.erase("Vary");
  res.set_header("Vary", vary + ", Origin");
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowed_origins)
    : allowed_(std::move(allowed_origins)) {}

bool OriginPolicy::is_allowed(std::string_view origin) const {
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

bool OriginPolicy::answer_private_network_preflight(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "OPTIONS") return false;
  if (!req.has_header("access-control-request-private-network") ||
      req.get_header_value("access-control-request-private-network") != "true") {
    return false;
  }
  if (!req.has_header("Origin")) return false;
  const std::string origin = req.get_header_value("Origin");
  // Nothing has been written to res yet, so an unlisted origin falls through to answer_preflight,
  // which can refuse it.
  if (!is_allowed(origin)) return false;
  res.status = 204;
  res.set_header(kAllowPrivateNetwork, "true");
  res.set_header(kAllowOrigin, origin);
  res.set_header("Access-Control-Allow-Headers", "Content-Type, X-ORV-Pair");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  return true;
}

bool OriginPolicy::answer_preflight(const httplib::Request& req, httplib::Response& res) const {
  if (req.method != "OPTIONS" || !req.has_header("Origin") ||
      !req.has_header("Access-Control-Request-Method")) {
    return false;
  }
  const std::string origin = req.get_header_value("Origin");
  if (!is_allowed(origin)) {
    res.status = 403;
    Json body = Json::object();
    body["detail"] = msg::kOriginNotAllowed;
    res.set_content(body.dump(), "application/json");
    add_vary_origin(res);
    // A refusal is also a finished answer: returning false would let the request go on to routing.
    return true;
  }
  res.status = 204;
  // The origin is echoed because browsers reject "*" on credentialed requests.
  res.set_header(kAllowOrigin, origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", req.get_header_value("Access-Control-Request-Method"));
  if (req.has_header("Access-Control-Request-Headers")) {
    res.set_header("Access-Control-Allow-Headers",
                   req.get_header_value("Access-Control-Request-Headers"));
  }
  // Browsers may reuse this approval for 600 seconds, ten minutes.
  res.set_header("Access-Control-Max-Age", "600");
  add_vary_origin(res);
  return true;
}

void OriginPolicy::mark_answer(const httplib::Request& req, httplib::Response& res) const {
  // Answers made before routing (preflights) carry their own headers, and the
  // private-network answer must carry exactly its four.
  if (!req.has_header("Origin") || res.has_header(kAllowOrigin) ||
      res.has_header(kAllowPrivateNetwork) ||
      (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method"))) {
    return;
  }
  // Set before the allowlist check, so that a cache does not serve an answer without approval to a
  // listed origin.
  add_vary_origin(res);
  const std::string origin = req.get_header_value("Origin");
  if (!is_allowed(origin)) return;
  res.set_header(kAllowOrigin, origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
}

}  // namespace orv
