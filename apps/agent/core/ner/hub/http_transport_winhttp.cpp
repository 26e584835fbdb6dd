// The hub fetch's transport on Windows: WinHTTP, so that TLS trusts what the system's
// certificate store trusts, and the proxy is the one the user set for the whole system
// (by hand, by an automatic configuration script, or found by automatic detection), as
// offices configure it. The proxy variables of the environment still come first, as on
// other systems. WinHTTP runs asynchronously here, so that waiting for the network can be
// given up at once when the agent stops.
#include "ner/hub/http_transport.h"
#include "platform/shared_library_table.h"
#include "text/messages.h"

#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace orv::ner {
namespace {

using Clock = std::chrono::steady_clock;

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The length is passed explicitly, so n counts no terminator. A failed conversion gives an empty
// string.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of widen, with the same two passes. The length is in wchar_t units, so the input
// need not be null-terminated.
std::string narrow(const wchar_t* s, std::size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Names the common network failures in words; other codes keep their number so that they can be
// looked up.
std::string error_text(DWORD e) {
  switch (e) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect";
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection broken";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure (certificate)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    default: return "WinHTTP error " + std::to_string(e);
  }
}

// The parts of a URL WinHTTP needs.
struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

// Splits a URL without copying: the pointers in uc point into url, so url must live until the
// assigns below are done. Returns false for other schemes than http and https and for a URL
// without a host.
bool crack(const std::wstring& url, UrlParts& out) {
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // A length of -1 with a null pointer asks WinHttpCrackUrl for a pointer to that part and its
  // length. A part left at zero is not returned.
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) return false;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return false;
  if (uc.dwHostNameLength == 0) return false;
  out.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  out.port = uc.nPort;
  out.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  // The extra info is the query, which belongs to the request target: "/a" and "?b=1" become
  // "/a?b=1".
  if (uc.lpszExtraInfo != nullptr) out.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (out.path.empty()) out.path = L"/";
  return true;
}

// NO_PROXY as curl reads it: "*", or host names that match themselves and their
// subdomains (a leading dot allowed), or addresses that match exactly.
bool no_proxy_for(const std::string& host) {
  std::string list = env("NO_PROXY");
  if (list.empty()) list = env("no_proxy");
  const std::string h = lower(host);
  std::size_t start = 0;
  // The test is <= so that the last entry is handled too. There end becomes list.size(), and start
  // moves one past it, which ends the loop. An empty list gives one empty entry, which matches
  // nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lower(list.substr(start, end - start));
    // For an entry of blanks alone, find_first_not_of gives npos and the erase empties it; the
    // next line then computes npos + 1, which is 0, and has nothing left to remove.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "myexample.com".
    if (!entry.empty() && (h == entry || (h.size() > entry.size() && h.ends_with("." + entry)))) return true;
    start = end + 1;
  }
  return false;
}

// The proxy of the environment for a URL of `scheme`, as "host:port"; "" for none.
std::string env_proxy(bool secure) {
  // The variable for the scheme comes first, and all_proxy serves only when that gives nothing.
  std::string p = secure ? env("https_proxy") : env("http_proxy");
  if (p.empty() && secure) p = env("HTTPS_PROXY");
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (const std::size_t s = p.find("://"); s != std::string::npos) p.erase(0, s + 3);
  if (const std::size_t slash = p.find('/'); slash != std::string::npos) p.erase(slash);
  return p;
}

// How to reach a host. The default value means a direct connection, and proxy and bypass count
// only when direct is false.
struct ProxyChoice {
  bool direct = true;
  std::wstring proxy;   // WinHTTP's proxy list form
  std::wstring bypass;  // WinHTTP's bypass list form
};

// Handles and strings WinHTTP hands out with GlobalAlloc.
void free_global(LPWSTR& s) {
  if (s != nullptr) GlobalFree(s);
  s = nullptr;
}

// What one operation's completion reports, from WinHTTP's threads to the waiting one.
struct Pending {
  // Resets itself when a wait returns, so each completion releases exactly one wait and the next
  // operation starts with the event clear.
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Stays set once signalled, because the closing of the handle happens once and is final.
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written by a WinHTTP thread before done is set and read by the waiting thread after it, so the
  // values belong to the operation that has just completed.
  std::atomic<DWORD> error{0};
  std::atomic<DWORD> bytes{0};
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (done != nullptr) CloseHandle(done);
    if (closed != nullptr) CloseHandle(closed);
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (p == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p->error = 0;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->bytes = *static_cast<const DWORD*>(info);
      p->error = 0;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->bytes = length;
      p->error = 0;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (p->error == 0) p->error = ERROR_WINHTTP_INTERNAL_ERROR;
      SetEvent(p->done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(p->closed);
      break;
    default:
      break;
  }
}

class WinHttpTransport final : public HttpTransport {
 public:
  WinHttpTransport() {
    if (session_for({}) == nullptr) throw LibraryUnavailable("WinHTTP: no session (" + std::to_string(GetLastError()) + ")", msg::kNerNoWinHttp);
  }
  ~WinHttpTransport() override {
    for (const auto& [proxy, session] : sessions_) WinHttpCloseHandle(session);
    if (resolver_ != nullptr) WinHttpCloseHandle(resolver_);
  }
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  // Sets up the handles around one request and leaves the exchange itself to run(). The request
  // handle is closed on each path after run(), whatever its outcome.
  HttpOutcome perform(const HttpRequest& r, HttpExchange& x) override {
    HttpOutcome out;
    const std::wstring wurl = widen(r.url);
    UrlParts u;
    if (!crack(wurl, u)) {
      out.error = "bad URL";
      return out;
    }
    // A session per proxy, the proxy given when it opens: a proxy set on a request alone
    // is not honoured everywhere (Wine ignores it).
    const HINTERNET session = session_for(choose_proxy(u, wurl));
    if (session == nullptr) {
      out.error = error_text(GetLastError());
      return out;
    }
    const HINTERNET connect = WinHttpConnect(session, u.host.c_str(), u.port, 0);
    if (connect == nullptr) {
      out.error = error_text(GetLastError());
      return out;
    }
    // Owned by the callbacks until the request handle has closed (below).
    auto* p = new Pending;
    const HINTERNET request =
        WinHttpOpenRequest(connect, r.head ? L"HEAD" : L"GET", u.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, u.secure ? WINHTTP_FLAG_SECURE : 0);
    if (request == nullptr) {
      out.error = error_text(GetLastError());
      // No request handle exists, so no callback has received p and it can be freed directly.
      delete p;
      WinHttpCloseHandle(connect);
      return out;
    }
    // The context from the start, so that the handle's closing is reported even when no
    // request was sent.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(p);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    run(r, x, request, *p, out);
    // Pending operations end with the handle; the context lives until it says so.
    WinHttpCloseHandle(request);
    // The closing notice is the last callback for this handle, so p can be deleted after it. If
    // the notice has not come within 30 seconds, p is left allocated, because a late callback
    // would otherwise write to freed memory.
    if (WaitForSingleObject(p->closed, 30000) == WAIT_OBJECT_0) delete p;
    WinHttpCloseHandle(connect);
    return out;
  }

  // Gives the same form of key as the curl transport, for example "https|example.com|443|". crack
  // fills in the scheme's default port when the URL names none.
  std::string origin(const std::string& url) override {
    UrlParts u;
    if (!crack(widen(url), u)) return "";
    return std::string(u.secure ? "https" : "http") + "|" + lower(narrow(u.host.data(), u.host.size())) + "|" +
           std::to_string(u.port) + "|";
  }

  std::optional<std::string> resolve(const std::string& base, const std::string& location) override {
    const std::wstring b = widen(base), l = widen(location);
    std::vector<wchar_t> buf(4096);
    // On input n is the buffer's capacity in characters, on success the length without the
    // terminator. A result that does not fit makes the call fail, and so gives nullopt.
    DWORD n = static_cast<DWORD>(buf.size());
    if (FAILED(UrlCombineW(b.c_str(), l.c_str(), buf.data(), &n, 0))) return std::nullopt;
    const std::string out = narrow(buf.data(), n);
    UrlParts check;
    if (!crack(widen(out), check)) return std::nullopt;
    return out;
  }

 private:
  enum class Wait { kDone, kError, kStopped, kTimedOut };

  // Wakes at least every 100 ms to ask keep_going, so a stop takes effect within about that time
  // even when the network is silent. A completion is looked at first, so one that has already
  // arrived wins over a stop or a deadline.
  static Wait wait(Pending& p, HttpExchange& x, Clock::time_point deadline) {
    for (;;) {
      if (WaitForSingleObject(p.done, 100) == WAIT_OBJECT_0) return p.error == 0 ? Wait::kDone : Wait::kError;
      if (!x.keep_going()) return Wait::kStopped;
      if (Clock::now() >= deadline) return Wait::kTimedOut;
    }
  }

  // Fills `out`; the handles are closed by the caller.
  void run(const HttpRequest& r, HttpExchange& x, HINTERNET request, Pending& p, HttpOutcome& out) {
    const auto fail = [&](Wait w) {
      if (w == Wait::kStopped) {
        out.result = HttpResult::kAborted;
      } else {
        out.result = HttpResult::kFailed;
        out.error = w == Wait::kTimedOut ? "timed out" : error_text(p.error);
      }
    };
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    const int connect_ms = static_cast<int>(std::min(r.connect_timeout_seconds, 3600L) * 1000);
    const int stall_ms = static_cast<int>(std::min(r.stall_timeout_seconds, 3600L) * 1000);
    WinHttpSetTimeouts(request, connect_ms, connect_ms, stall_ms, stall_ms);
    std::wstring headers;
    if (!r.authorization.empty()) headers += L"Authorization: " + widen(r.authorization) + L"\r\n";
    if (r.range_from > 0) headers += L"Range: bytes=" + std::to_wstring(r.range_from) + L"-\r\n";

    const Clock::time_point start = Clock::now();
    const auto deadline = [&](long seconds) {
      Clock::time_point d = Clock::now() + std::chrono::seconds(seconds);
      if (r.total_timeout_seconds > 0) d = std::min(d, start + std::chrono::seconds(r.total_timeout_seconds));
      return d;
    };
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(&p))) {
      out.error = error_text(GetLastError());
      return;
    }
    if (const Wait w = wait(p, x, deadline(r.connect_timeout_seconds + r.stall_timeout_seconds)); w != Wait::kDone) {
      return fail(w);
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
      out.error = error_text(GetLastError());
      return;
    }
    if (const Wait w = wait(p, x, deadline(r.stall_timeout_seconds)); w != Wait::kDone) return fail(w);

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    out.status = static_cast<long>(status);
    read_headers(request, out.headers);
    if (!x.on_answer(out.status, out.headers)) {
      out.result = HttpResult::kAborted;
      return;
    }
    if (r.head) {
      out.result = HttpResult::kDone;
      return;
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // What has arrived, then a read of no more than that: a read for more waits until
      // its buffer is full (Wine's WinHTTP does), which on a slow line holds back the
      // progress, and a stop, for the whole buffer.
      if (!WinHttpQueryDataAvailable(request, nullptr)) {
        out.error = error_text(GetLastError());
        return;
      }
      if (const Wait w = wait(p, x, deadline(r.stall_timeout_seconds)); w != Wait::kDone) return fail(w);
      const DWORD available = p.bytes;
      if (available == 0) break;
      if (!WinHttpReadData(request, buf.data(), std::min(available, static_cast<DWORD>(buf.size())), nullptr)) {
        out.error = error_text(GetLastError());
        return;
      }
      if (const Wait w = wait(p, x, deadline(r.stall_timeout_seconds)); w != Wait::kDone) return fail(w);
      const DWORD n = p.bytes;
      if (n == 0) break;
      if (!x.on_body(buf.data(), n)) {
        out.result = HttpResult::kAborted;
        return;
      }
    }
    out.result = HttpResult::kDone;
  }

  // Reads all headers as one text block and splits it into lines. When a query fails, headers
  // stays as it was and the request goes on.
  static void read_headers(HINTERNET request, HttpHeaders& headers) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return;
    // size came back in bytes, so it is divided by the character size; one more element leaves
    // room for a terminator.
    std::vector<wchar_t> raw(size / sizeof(wchar_t) + 1);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    const std::string text = narrow(raw.data(), size / sizeof(wchar_t));
    std::size_t start = text.find("\r\n");  // past the status line
    // Each round begins at the CRLF that ends the previous line. The blank line closing the block
    // has no colon and adds nothing, and the loop ends when no text follows the CRLF.
    while (start != std::string::npos && start + 2 < text.size()) {
      start += 2;
      const std::size_t end = text.find("\r\n", start);
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? "" : value.substr(first);
        // Lower-case names and last value wins, as in the curl transport, so callers can look up
        // headers the same way on each system.
        headers[lower(line.substr(0, colon))] = value;
      }
      start = end;
    }
  }

  // The environment's proxy when it names one; else the user's system settings: the
  // automatic configuration (a script or detection) where it gives an answer, else the
  // proxy set by hand; else none.
  ProxyChoice choose_proxy(const UrlParts& u, const std::wstring& url) {
    ProxyChoice c;
    const std::string host = narrow(u.host.data(), u.host.size());
    // A NO_PROXY match means a direct connection: neither the proxy variables nor the system
    // settings are consulted.
    if (no_proxy_for(host)) return c;
    if (const std::string p = env_proxy(u.secure); !p.empty()) {
      c.direct = false;
      // bypass stays empty, because the exceptions for this proxy come from NO_PROXY, which has
      // just been checked.
      c.proxy = widen(p);
      return c;
    }
    const std::wstring key = (u.secure ? L"https://" : L"http://") + u.host + L":" + std::to_wstring(u.port);
    for (const auto& [k, v] : decided_) {
      if (k == key) return v;
    }
    c = system_proxy(url);
    decided_.emplace_back(key, c);
    return c;
  }

  // Asks Windows for the current user's settings. Each string in ie and info was allocated for the
  // caller, so each return after a successful call must free them; the proxy names are copied into
  // c first.
  ProxyChoice system_proxy(const std::wstring& url) {
    ProxyChoice c;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return c;
    if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS ao{};
      // A configured script and automatic detection can both be set, in which case both flags are
      // passed.
      if (ie.lpszAutoConfigUrl != nullptr) {
        ao.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        ao.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
      }
      if (ie.fAutoDetect) {
        ao.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        ao.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      ao.fAutoLogonIfChallenged = TRUE;
      // The script is fetched and run synchronously, on a session of its own.
      if (resolver_ == nullptr) {
        resolver_ = WinHttpOpen(L"orv-kasa-core/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
      }
      WINHTTP_PROXY_INFO info{};
      if (resolver_ != nullptr && WinHttpGetProxyForUrl(resolver_, url.c_str(), &ao, &info)) {
        // An answer without a named proxy leaves c direct, and that is returned as it stands: once
        // the automatic configuration has answered, the proxy set by hand is not considered.
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
          c.direct = false;
          c.proxy = info.lpszProxy;
          if (info.lpszProxyBypass != nullptr) c.bypass = info.lpszProxyBypass;
        }
        free_global(info.lpszProxy);
        free_global(info.lpszProxyBypass);
        free_global(ie.lpszAutoConfigUrl);
        free_global(ie.lpszProxy);
        free_global(ie.lpszProxyBypass);
        return c;
      }
    }
    // Reached when no automatic configuration is set or when it gave no answer.
    if (ie.lpszProxy != nullptr && ie.lpszProxy[0] != L'\0') {
      c.direct = false;
      c.proxy = ie.lpszProxy;
      if (ie.lpszProxyBypass != nullptr) c.bypass = ie.lpszProxyBypass;
    }
    free_global(ie.lpszAutoConfigUrl);
    free_global(ie.lpszProxy);
    free_global(ie.lpszProxyBypass);
    return c;
  }

  // An asynchronous session that reaches the network through `proxy`, opened once.
  HINTERNET session_for(const ProxyChoice& proxy) {
    // The bar is part of each proxy key, so none of them can equal the empty key of the direct
    // session. The bypass list belongs to the key because it is fixed when the session opens.
    const std::wstring key = proxy.direct ? L"" : proxy.proxy + L"|" + proxy.bypass;
    for (const auto& [k, v] : sessions_) {
      if (k == key) return v;
    }
    const HINTERNET s =
        proxy.direct ? WinHttpOpen(L"orv-kasa-core/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                     : WinHttpOpen(L"orv-kasa-core/1.0", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                                   proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(),
                                   WINHTTP_FLAG_ASYNC);
    if (s == nullptr) return nullptr;
    // Handles made from a session inherit its callback, so it is set before the session is stored
    // or used. The HANDLES flag brings the closing notice perform waits for.
    if (WinHttpSetStatusCallback(s, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      WinHttpCloseHandle(s);
      return nullptr;
    }
    sessions_.emplace_back(key, s);
    return s;
  }

  std::vector<std::pair<std::wstring, HINTERNET>> sessions_;  // by proxy; "" is direct
  // Synchronous, unlike the sessions above, and opened only when an automatic configuration has to
  // be evaluated.
  HINTERNET resolver_ = nullptr;
  std::vector<std::pair<std::wstring, ProxyChoice>> decided_;  // per origin, for this fetch
};

}  // namespace

std::unique_ptr<HttpTransport> make_http_transport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace orv::ner
