// The hub fetch's transport on Linux and macOS: libcurl, loaded by the first fetch (TLS
// with the system's certificates, the proxy variables of the environment).
#include "ner/hub/curl_library.h"
#include "ner/hub/http_transport.h"

#include <algorithm>
#include <cctype>

namespace orv::ner {
namespace {

// Each libcurl call here goes through this function table. The curl names inside decltype are
// never evaluated, so they call nothing.
const CurlFunctions& api() { return curl_library(); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Bridges curl's C callbacks to the caller's HttpExchange for one transfer. It is handed to curl
// as a raw pointer, so it must outlive easy_perform. aborted_ records that the caller stopped the
// transfer, which curl itself reports only as an error code.
class Exchange {
 public:
  Exchange(CURL* h, HttpExchange& x) : h_(h), x_(x) {}

  long status() const {
    long code = 0;
    api().easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // Tells the caller about the answer once, before its body or at its end.
  bool answer() {
    // A body arrives in several chunks, and only the first may trigger on_answer.
    if (answered_) return true;
    answered_ = true;
    if (!x_.on_answer(status(), headers_)) aborted_ = true;
    return !aborted_;
  }
  bool aborted() const { return aborted_; }
  const HttpHeaders& headers() const { return headers_; }

  // curl calls this once per header line, status line included, and the data is not
  // null-terminated, hence the explicit length.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* e = static_cast<Exchange*>(self);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.starts_with("HTTP/")) {
      e->headers_.clear();  // a new answer after an interim one
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      // Names are stored in lower case, so a lookup does not depend on how the server spells them.
      // When a header is repeated, the last value wins.
      e->headers_[lower(line.substr(0, colon))] = value;
    }
    return size * n;
  }
  // Returning fewer bytes than were passed makes curl end the transfer with a write error. Both
  // refusals set aborted_, so perform can report them as an abort and not as a failure.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* e = static_cast<Exchange*>(self);
    if (!e->answer()) return 0;
    if (!e->x_.on_body(data, size * n)) {
      e->aborted_ = true;
      return 0;
    }
    return size * n;
  }
  // curl also calls this while no data is moving, so a stalled transfer can still be given up. A
  // nonzero result ends it.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* e = static_cast<Exchange*>(self);
    if (e->x_.keep_going()) return 0;
    e->aborted_ = true;
    return 1;
  }

 private:
  CURL* h_;
  HttpExchange& x_;
  HttpHeaders headers_;
  bool answered_ = false;
  bool aborted_ = false;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    api();  // throws LibraryUnavailable
    // Once per process, before the first handle; not thread-safe in itself.
    static const bool ready = api().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) throw LibraryUnavailable("libcurl could not start", CurlFunctions::kUnavailable);
  }

  // Runs one blocking GET or HEAD. The callbacks deliver headers and body while easy_perform is
  // running, and the outcome is put together afterwards from the handle and the Exchange.
  // Redirects are not followed, since curl does that only on request.
  HttpOutcome perform(const HttpRequest& r, HttpExchange& x) override {
    HttpOutcome out;
    CURL* h = api().easy_init();
    if (h == nullptr) {
      out.error = "no curl handle";
      return out;
    }
    curl_slist* list = nullptr;
    Exchange e(h, x);
    const auto set = [&](CURLoption option, auto value) { api().easy_setopt(h, option, value); };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, "orv-kasa-core/1.0");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_CONNECTTIMEOUT, r.connect_timeout_seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, r.stall_timeout_seconds);
    // Zero means no limit on the whole transfer, so a large file may take as long as it keeps
    // moving; the low-speed options above still end a stall.
    if (r.total_timeout_seconds > 0) set(CURLOPT_TIMEOUT, r.total_timeout_seconds);
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (r.head) set(CURLOPT_NOBODY, 1L);
    // The range as a header of our own: a server that ignores it answers 200, which the
    // caller handles, instead of curl refusing the answer.
    if (r.range_from > 0) list = api().slist_append(list, ("Range: bytes=" + std::to_string(r.range_from) + "-").c_str());
    if (!r.authorization.empty()) list = api().slist_append(list, ("Authorization: " + r.authorization).c_str());
    // curl keeps the pointer to this list and does not copy it, so the list is freed only after
    // the transfer and the handle's cleanup.
    if (list != nullptr) set(CURLOPT_HTTPHEADER, list);
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, &e);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, &e);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    set(CURLOPT_XFERINFODATA, &e);

    const CURLcode rc = api().easy_perform(h);
    if (rc == CURLE_OK) e.answer();  // an answer without a body
    out.status = e.status();
    out.headers = e.headers();
    // Tested before rc: a stop by the caller makes rc an error too, and a refusal from the late
    // answer() call comes with rc still CURLE_OK.
    if (e.aborted()) {
      out.result = HttpResult::kAborted;
    } else if (rc == CURLE_OK) {
      out.result = HttpResult::kDone;
    } else {
      out.error = api().easy_strerror(rc);
    }
    // Status and headers have been copied into out by now; the handle can no longer be asked after
    // this.
    api().easy_cleanup(h);
    api().slist_free_all(list);
    return out;
  }

  std::string origin(const std::string& url) override {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(api().url(), api().url_cleanup);
    if (!u || api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
    std::string out;
    for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* p = nullptr;
      if (api().url_get(u.get(), part, &p, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return "";
      out += lower(p);
      out += '|';
      api().free(p);
    }
    return out;
  }

  std::optional<std::string> resolve(const std::string& base, const std::string& location) override {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(api().url(), api().url_cleanup);
    if (!u || api().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        api().url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return std::nullopt;
    }
    char* p = nullptr;
    if (api().url_get(u.get(), CURLUPART_URL, &p, 0) != CURLUE_OK) return std::nullopt;
    std::string out(p);
    api().free(p);
    return out;
  }
};

}  // namespace

std::unique_ptr<HttpTransport> make_http_transport() { return std::make_unique<CurlTransport>(); }

}  // namespace orv::ner
