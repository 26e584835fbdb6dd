// One HTTP exchange at a time for the hub fetch: libcurl on Linux, WinHTTP on Windows (the
// user's own proxy settings and the system's certificate store). A transport never
// follows a redirect and adds no header of its own choosing: whom the token goes to and
// where a redirect leads is decided once, by the fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orv::ner {

// Header names in lower case; the last one of a name wins.
using HttpHeaders = std::map<std::string, std::string>;

struct HttpRequest {
  std::string url;
  bool head = false;
  std::string authorization;  // the Authorization header's value; empty: none
  std::uint64_t range_from = 0;  // > 0: ask for the bytes from here on
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;  // no byte for this long ends the exchange
  long total_timeout_seconds = 0;   // 0: none
};

// What the caller does with an answer; every call may end the exchange.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  // The final answer's status and headers, once, before any of its body (also for an
  // answer without a body). False: stop here (the outcome is kAborted).
  virtual bool on_answer(long status, const HttpHeaders& headers) = 0;
  // The next piece of the body. False: stop here.
  virtual bool on_body(const char* data, std::size_t size) = 0;
  // Asked while waiting for the network, a few times a second. False: stop here.
  virtual bool keep_going() = 0;
};

enum class HttpResult {
  kDone,     // the whole answer was read
  kAborted,  // the exchange said stop
  kFailed,   // no answer, or it broke off (error says why)
};

struct HttpOutcome {
  HttpResult result = HttpResult::kFailed;
  long status = 0;  // 0 when no answer came
  HttpHeaders headers;
  std::string error;  // English, for logs and tests; never holds the token
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpOutcome perform(const HttpRequest& request, HttpExchange& exchange) = 0;
  // "scheme|host|port|" of an absolute http(s) URL, lower case, the port made explicit;
  // "" when it cannot be parsed.
  virtual std::string origin(const std::string& url) = 0;
  // `location` resolved against `base`; nullopt when it cannot be.
  virtual std::optional<std::string> resolve(const std::string& base, const std::string& location) = 0;
};

// The platform's transport. Throws LibraryUnavailable when its library cannot be used.
std::unique_ptr<HttpTransport> make_http_transport();

}  // namespace orv::ner
