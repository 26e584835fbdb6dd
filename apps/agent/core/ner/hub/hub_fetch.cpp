#include "ner/hub/hub_fetch.h"

#include "crypto/sha256_stream.h"
#include "ner/checkpoint/weight_formats.h"
#include "ner/hub/cache_files.h"
#include "ner/hub/hub_cache.h"
#include "ner/hub/http_transport.h"
#include "platform/platform.h"
#include "platform/shared_library_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace orv::ner {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(FetchFailure kind, const std::string& what) { throw FetchError(kind, what); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_absolute_url(const std::string& s) {
  const std::size_t colon = s.find("://");
  return colon != std::string::npos && colon > 0 &&
         std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot overflow. An empty text, as from an absent header, gives nullopt and not 0.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// ETags become file names: a weak marker and quotes are dropped, and what is left must
// be letters, digits, "-" and "_".
std::optional<std::string> clean_etag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  // W/"ab-1" has become "ab-1" in quotes by now and ends as ab-1. The size test keeps a lone quote
  // from serving as both ends; the alphabet check below then refuses it.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  // The limit leaves room for the ".incomplete" and ".lock" endings within the usual 255-byte file
  // name. As neither "." nor "/" passes the loop below, an ETag cannot name a parent folder or a
  // nested path.
  if (etag.empty() || etag.size() > 128) return std::nullopt;
  for (char c : etag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  return etag;
}

// The commit becomes both a folder name and a part of later URLs, hence no dots or separators.
bool is_commit(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Upper-case digits pass too; download() lowers the ETag before comparing it.
bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether `file` is a regular file itself, not a link to one.
bool is_plain_file(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() == fs::file_type::regular && !platform::is_link(file);
}

// What head() learns of one file and download() needs. The ETag names both the blob and its lock
// file, so it must have passed clean_etag.
struct FileMeta {
  std::string file;
  std::string commit;
  std::string etag;
  // nullopt when the hub announces none; the transfer is then bounded by kMaxHubFileBytes alone.
  std::optional<std::uint64_t> size;
  std::string url;       // where the content is fetched from
  bool checksum = false;  // the ETag is the content's SHA-256
};

constexpr int kMaxRedirects = 5;

// How one attempt at a blob ended.
enum class Outcome {
  kComplete,             // every byte is in the partial file
  kShort,                // the answer ended before the announced size
  kBroken,               // no answer, or it broke off
  kTooSlow,              // a whole window below the minimum rate
  kUnavailable,          // 5xx, 408, 429: the server may answer later
  kRangeUseless,         // 416, or a 206 for other bytes than those asked for
  kStopped,              // the agent is stopping
  kNotFound,             // 404
  kUnauthorized,         // 401, 403
  kRefused,              // any other 4xx
  kUnexpected,           // a whole answer that is not the file (204, a 3xx without Location, ...)
  kDiskFull,             // the partial file could not be written: no room
  kDiskError,            // the partial file could not be written otherwise
  kTooLarge,             // more bytes than kMaxHubFileBytes
  kLongerThanAnnounced,  // more bytes than the announced size, while they came
  kSizeDiffers,          // more bytes than the announced size, once complete
};

enum class Next { kFinish, kRetry, kFail };

// What follows each outcome. A retry resumes the partial file after `pause`, doubled for
// each attempt before it up to kMaxDoublings times; past HubFetchOptions::attempts it is
// final as kNetwork. A partial file goes when it would mislead the next attempt (a range
// that cannot be resumed, bytes past the size) or hold a full disk across restarts.
struct RetryRule {
  Outcome outcome;
  Next next;
  bool remove_partial;
  std::chrono::milliseconds pause;  // kRetry only
  FetchFailure failure;             // kFail only
  const char* what;                 // kFail only; "{file}" and "{status}" are filled in
};

using std::chrono::milliseconds;
constexpr int kMaxDoublings = 4;
constexpr RetryRule kRetryPolicy[] = {
    {Outcome::kComplete, Next::kFinish, false, {}, {}, ""},
    {Outcome::kShort, Next::kRetry, false, milliseconds(500), {}, ""},
    {Outcome::kBroken, Next::kRetry, false, milliseconds(500), {}, ""},
    {Outcome::kTooSlow, Next::kRetry, false, milliseconds(500), {}, ""},
    {Outcome::kUnavailable, Next::kRetry, false, milliseconds(500), {}, ""},
    {Outcome::kRangeUseless, Next::kRetry, true, milliseconds(500), {}, ""},
    {Outcome::kStopped, Next::kFail, false, {}, FetchFailure::kStopped, "stopped"},
    {Outcome::kNotFound, Next::kFail, false, {}, FetchFailure::kNotFound, "{file} not found"},
    {Outcome::kUnauthorized, Next::kFail, false, {}, FetchFailure::kUnauthorized, "not authorised"},
    {Outcome::kRefused, Next::kFail, false, {}, FetchFailure::kServer, "GET answered {status}"},
    {Outcome::kUnexpected, Next::kFail, false, {}, FetchFailure::kServer, "GET answered {status}"},
    {Outcome::kDiskFull, Next::kFail, true, {}, FetchFailure::kDiskFull, "cannot write the partial file"},
    {Outcome::kDiskError, Next::kFail, false, {}, FetchFailure::kDisk, "cannot write the partial file"},
    {Outcome::kTooLarge, Next::kFail, true, {}, FetchFailure::kTooLarge, "more bytes than any model file holds"},
    {Outcome::kLongerThanAnnounced, Next::kFail, true, {}, FetchFailure::kChecksum, "more bytes than announced"},
    {Outcome::kSizeDiffers, Next::kFail, true, {}, FetchFailure::kChecksum, "size differs from the announced one"},
};

// One row per outcome, in the order of the enum: an outcome without its rule does not build.
constexpr bool one_rule_per_outcome() {
  for (std::size_t i = 0; i < std::size(kRetryPolicy); ++i) {
    if (kRetryPolicy[i].outcome != static_cast<Outcome>(i)) return false;
  }
  return std::size(kRetryPolicy) == static_cast<std::size_t>(Outcome::kSizeDiffers) + 1;
}
static_assert(one_rule_per_outcome());

const RetryRule& rule_for(Outcome outcome) { return kRetryPolicy[static_cast<std::size_t>(outcome)]; }

std::string filled_in(std::string text, const std::string& name, const std::string& value) {
  const std::size_t at = text.find(name);
  return at == std::string::npos ? text : text.replace(at, name.size(), value);
}

// The outcome of an answer that ended with this status (>= 400).
Outcome status_outcome(long status) {
  if (status == 404) return Outcome::kNotFound;
  if (status == 401 || status == 403) return Outcome::kUnauthorized;
  if (status == 416) return Outcome::kRangeUseless;
  if (status >= 500 || status == 408 || status == 429) return Outcome::kUnavailable;
  return Outcome::kRefused;
}

struct AttemptResult {
  Outcome outcome;
  long status = 0;
  std::string error;  // the transport's account, for the final message

  std::string reason() const { return error.empty() ? "HTTP " + std::to_string(status) : error; }
};

class Fetcher {
  struct Transfer;  // one GET of a blob into its partial file

 public:
  Fetcher(std::unique_ptr<HttpTransport> http, const std::string& repo_id, const HubFetchOptions& options,
          FetchObserver& observer)
      : http_(std::move(http)), repo_id_(repo_id), options_(options), observer_(observer) {
    base_ = options.endpoint;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    hub_origin_ = http_->origin(base_);
    // Refused at once, since request() compares origins for equality: an empty one here would
    // match any other URL whose origin comes out empty.
    if (hub_origin_.empty()) fail(FetchFailure::kNetwork, "bad endpoint");
  }

  std::string resolve_url_for(const std::string& revision, const std::string& file) const {
    return base_ + "/" + repo_id_ + "/resolve/" + revision + "/" + file;
  }

  // The file's metadata from a HEAD request; nullopt for a missing optional file.
  std::optional<FileMeta> head(const std::string& revision, const std::string& file, bool optional) {
    std::string url = resolve_url_for(revision, file);
    for (int hop = 0; hop < kMaxRedirects; ++hop) {
      check_stop();
      HttpRequest r = request(url);
      r.head = true;
      r.total_timeout_seconds = options_.connect_timeout_seconds + options_.stall_timeout_seconds;
      Heads x(*this);
      const HttpOutcome e = http_->perform(r, x);
      if (e.result == HttpResult::kAborted) fail(FetchFailure::kStopped, "stopped");
      if (e.result != HttpResult::kDone) fail(FetchFailure::kNetwork, "HEAD failed: " + e.error);
      const long status = e.status;
      const std::string location = header(e, "location");
      if (status >= 300 && status < 400 && !location.empty() && !is_absolute_url(location)) {
        // A renamed repository: the hub points elsewhere on itself.
        const auto next = http_->resolve(url, location);
        if (!next) fail(FetchFailure::kServer, "bad redirect");
        url = *next;
        continue;
      }
      if (status == 404) {
        if (optional) return std::nullopt;
        fail(FetchFailure::kNotFound, file + " not found");
      }
      if (status == 401 || status == 403) fail(FetchFailure::kUnauthorized, "not authorised");
      if (status < 200 || status >= 400) fail(FetchFailure::kServer, "HEAD answered " + std::to_string(status));
      return meta_of(e, file, url);
    }
    fail(FetchFailure::kServer, "too many redirects");
  }

  // What a HEAD answer (2xx, or a 3xx to another host) says of `file` at `url`.
  FileMeta meta_of(const HttpOutcome& e, const std::string& file, const std::string& url) {
    FileMeta m;
    m.file = file;
    m.commit = header(e, "x-repo-commit");
    if (!is_commit(m.commit)) fail(FetchFailure::kServer, "no commit in the answer");
    const std::string linked = header(e, "x-linked-etag");
    const auto etag = clean_etag(linked.empty() ? header(e, "etag") : linked);
    if (!etag) fail(FetchFailure::kServer, "no usable ETag");
    m.etag = *etag;
    m.checksum = !linked.empty() && is_sha256_hex(m.etag);
    m.size = parse_size(header(e, linked.empty() ? "content-length" : "x-linked-size"));
    if (m.size && *m.size > kMaxHubFileBytes) fail(FetchFailure::kTooLarge, file + " announced too large");
    m.url = url;
    if (e.status >= 300) {
      const auto target = http_->resolve(url, header(e, "location"));
      if (!target) fail(FetchFailure::kServer, "bad redirect");
      m.url = *target;
    }
    return m;
  }

  // Downloads `m` into `blob`, resuming `<blob>.incomplete`; `done` is what the other
  // files already account for.
  void download(const FileMeta& m, const fs::path& blob, std::uint64_t done) {
    const fs::path part = fs::path(blob).concat(".incomplete");
    for (int attempt = 0;; ++attempt) {
      check_stop();
      const AttemptResult a = attempt_once(m, part, done);
      const RetryRule& rule = rule_for(a.outcome);
      if (rule.remove_partial) {
        std::error_code ec;
        fs::remove(part, ec);
      }
      if (rule.next == Next::kFinish) break;
      if (rule.next == Next::kFail) {
        fail(rule.failure, filled_in(filled_in(rule.what, "{file}", m.file), "{status}", std::to_string(a.status)));
      }
      if (attempt + 1 >= options_.attempts) fail(FetchFailure::kNetwork, "transfer failed: " + a.reason());
      pause(rule.pause * (1 << std::min(attempt, kMaxDoublings)));
    }
    finish_blob(m, part, blob);
  }

  // One GET of what `part` still lacks of `m`. What follows is the retry policy's to decide.
  AttemptResult attempt_once(const FileMeta& m, const fs::path& part, std::uint64_t done) {
    check_room_for_rest(m, part);
    std::uint64_t offset = 0;
    std::FILE* out = open_partial(part, m.size, offset);
    if (m.size && offset == *m.size) {
      std::fclose(out);
      return {Outcome::kComplete, 0, ""};
    }
    Transfer t(this, m, part, offset, done);
    t.out = out;
    const HttpOutcome e = get(m.url, t);
    const bool closed = close_partial(t);
    const Outcome outcome = classify(t, e, closed, m, part);
    return {outcome, e.status, outcome == Outcome::kTooSlow ? "slower than the minimum rate" : e.error};
  }

  // Redirects are followed here, so that each hop decides afresh whether the token goes.
  HttpOutcome get(std::string url, Transfer& t) {
    for (int hop = 0;; ++hop) {
      t.redirect = false;
      HttpRequest r = request(url);
      r.range_from = t.offset;
      HttpOutcome e = http_->perform(r, t);
      if (!t.redirect) return e;
      const auto next = hop < kMaxRedirects ? http_->resolve(url, header(e, "location")) : std::nullopt;
      if (!next) {
        if (t.out != nullptr) std::fclose(t.out);
        fail(FetchFailure::kServer, hop < kMaxRedirects ? "bad redirect" : "too many redirects");
      }
      url = *next;
    }
  }

  // False when what was written could not all reach the file.
  static bool close_partial(Transfer& t) {
    if (t.out == nullptr) return true;
    const bool closed = std::fclose(t.out) == 0;
    t.out = nullptr;
    if (!closed) t.disk_full = platform::last_error_is_disk_full();
    return closed;
  }

  Outcome classify(const Transfer& t, const HttpOutcome& e, bool closed, const FileMeta& m,
                   const fs::path& part) const {
    if (t.disk_error || !closed) return t.disk_full ? Outcome::kDiskFull : Outcome::kDiskError;
    if (t.too_large) return Outcome::kTooLarge;
    if (t.too_long) return Outcome::kLongerThanAnnounced;
    if (e.result == HttpResult::kAborted && stop_requested()) return Outcome::kStopped;
    if (e.result == HttpResult::kDone && (e.status == 200 || e.status == 206)) return size_outcome(m, part);
    if (t.too_slow) return Outcome::kTooSlow;
    if (t.bad_range) return Outcome::kRangeUseless;
    if (e.status >= 400) return status_outcome(e.status);
    return e.result == HttpResult::kDone ? Outcome::kUnexpected : Outcome::kBroken;
  }

  // A whole answer: the file is complete when it holds the announced size.
  static Outcome size_outcome(const FileMeta& m, const fs::path& part) {
    if (!m.size) return Outcome::kComplete;
    std::error_code ec;
    const std::uint64_t have = fs::file_size(part, ec);
    if (ec || have < *m.size) return Outcome::kShort;
    return have == *m.size ? Outcome::kComplete : Outcome::kSizeDiffers;
  }

  // The partial file becomes the blob once it matches the SHA-256 the hub announced; one
  // that does not is deleted.
  void finish_blob(const FileMeta& m, const fs::path& part, const fs::path& blob) const {
    std::error_code ec;
    if (m.checksum && file_sha256(part) != lower(m.etag)) {
      fs::remove(part, ec);
      fail(FetchFailure::kChecksum, "SHA-256 mismatch");
    }
    if (!sync_file(part)) fail(FetchFailure::kDisk, "cannot flush the blob");
    fs::rename(part, blob, ec);
    if (ec) fail(FetchFailure::kDisk, "cannot rename the blob");
  }

  // What is still to come must fit, before anything is written.
  static void check_room_for_rest(const FileMeta& m, const fs::path& part) {
    std::error_code ec;
    std::uint64_t have = is_plain_file(part) ? fs::file_size(part, ec) : 0;
    if (ec || (m.size && have > *m.size)) have = 0;
    if (!m.size || have < *m.size) check_room(part, m.size ? *m.size - have : 0);
  }

  // The partial file, opened without following a link: an earlier one of ours is resumed
  // (`offset` its size); anything else in its place is removed and the file begun afresh.
  static std::FILE* open_partial(const fs::path& part, std::optional<std::uint64_t> size, std::uint64_t& offset) {
    std::error_code ec;
    offset = 0;
    if (is_plain_file(part)) {
      if (std::FILE* out = platform::open_file_no_follow(part, false)) {
        const std::uint64_t have = fs::file_size(part, ec);
        // A file longer than announced cannot be a beginning of this one. `offset` is set just for
        // a file that is kept, so a new one starts at 0.
        if (!ec && (!size || have <= *size)) {
          offset = have;
          return out;
        }
        std::fclose(out);
      }
    }
    // Removes a link itself and not its target; nothing being there is no error.
    fs::remove(part, ec);
    std::FILE* out = platform::open_file_no_follow(part, true);
    if (out == nullptr) fail(FetchFailure::kDisk, "cannot open the partial file");
    return out;
  }

  // Fails unless the disk holds `bytes` more and the margin.
  static void check_room(const fs::path& file, std::uint64_t bytes) {
    std::error_code ec;
    const fs::space_info room = fs::space(file.parent_path(), ec);
    // If the free space cannot be read the fetch goes on, and a full disk is then caught by the
    // write or the close.
    if (!ec && room.available < bytes + kDiskMargin) fail(FetchFailure::kDiskFull, "no room for the file");
  }

  void progress(std::uint64_t done) { observer_.progress(done, total_); }
  // To be called before the first progress(), which otherwise reports a total of 0.
  void set_total(std::uint64_t total) { total_ = total; }
  bool stop_requested() const { return observer_.stop_requested(); }
  void check_stop() const {
    if (stop_requested()) fail(FetchFailure::kStopped, "stopped");
  }
  // Sleeps in 50 ms slices so that a stop is noticed during the wait; it leaves by exception then.
  void pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      check_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  static std::string header(const HttpOutcome& e, const std::string& name) {
    // Header names are looked up in lower case throughout. An absent header and an empty one both
    // give "", which callers treat alike.
    const auto it = e.headers.find(name);
    return it == e.headers.end() ? "" : it->second;
  }

  // The token goes to the hub's own host only, never to the host it redirects to.
  HttpRequest request(const std::string& url) const {
    HttpRequest r;
    r.url = url;
    if (!options_.token.empty() && http_->origin(url) == hub_origin_) r.authorization = "Bearer " + options_.token;
    r.connect_timeout_seconds = options_.connect_timeout_seconds;
    r.stall_timeout_seconds = options_.stall_timeout_seconds;
    return r;
  }

  // A HEAD request: only stopping matters.
  struct Heads final : HttpExchange {
    explicit Heads(const Fetcher& f) : self(f) {}
    // Any status is accepted here, since head() judges it from the outcome.
    bool on_answer(long, const HttpHeaders&) override { return true; }
    bool on_body(const char*, std::size_t) override { return true; }
    bool keep_going() override { return !self.stop_requested(); }
    const Fetcher& self;
  };

  // One GET of a blob into its partial file.
  struct Transfer final : HttpExchange {
    using Clock = std::chrono::steady_clock;

    // `meta` and `part` are references into download()'s call, so a Transfer must not outlive it.
    Transfer(Fetcher* f, const FileMeta& m, const fs::path& p, std::uint64_t off, std::uint64_t d)
        : self(f), meta(m), part(p), offset(off), done(d) {}
    Fetcher* self;
    const FileMeta& meta;
    const fs::path& part;
    // Also the start of the range asked for and, with `done`, the progress reported, so it must
    // match what was written.
    std::uint64_t offset;  // bytes in the partial file
    std::uint64_t done;    // bytes of the other files
    std::FILE* out = nullptr;
    bool disk_error = false;
    bool disk_full = false;
    bool too_long = false;
    bool too_large = false;
    bool too_slow = false;
    bool bad_range = false;
    bool redirect = false;  // the answer points elsewhere; its body is not the file's
    bool timing = false;    // the body has begun: its rate counts
    Clock::time_point window_start;
    std::uint64_t window_bytes = 0;

    // A trickle holds the fetch (and every masking request waiting for it) as long as a
    // stall would: abandoned when a whole window falls short of the minimum rate. Kept
    // here rather than in a transport, so that every transport abandons it alike.
    bool fast_enough() {
      if (!timing) return true;
      // At least one second, so that a timeout of 0 cannot make an empty window.
      const long window = std::max(1L, self->options_.stall_timeout_seconds);
      const auto now = Clock::now();
      if (now - window_start < std::chrono::seconds(window)) return true;
      // With the defaults 1024 * 60 = 61440 bytes: a window that brought fewer ends the transfer,
      // one that brought as many starts the next window from zero.
      const auto least = static_cast<std::uint64_t>(std::max(1L, self->options_.min_bytes_per_second)) *
                         static_cast<std::uint64_t>(window);
      if (window_bytes < least) {
        too_slow = true;
        return false;
      }
      window_start = now;
      window_bytes = 0;
      return true;
    }

    bool keep_going() override { return !self->stop_requested() && fast_enough(); }

    // Decides whether the body may go into the file. Returning false keeps it out; the flags or
    // the status tell download() why.
    bool on_answer(long status, const HttpHeaders& headers) override {
      if (self->stop_requested()) return false;
      if (status >= 300 && status < 400 && headers.contains("location")) {
        redirect = true;
        return false;
      }
      // The range was ignored, and appending would put the beginning in twice. Reported progress
      // steps back with the offset.
      if (status == 200 && offset > 0) {
        // The server sent the whole file: start the partial file over.
        std::fclose(out);
        std::error_code ec;
        fs::remove(part, ec);
        out = platform::open_file_no_follow(part, true);
        if (out == nullptr) {
          disk_error = true;
          return false;
        }
        offset = 0;
      } else if (status == 206) {
        const auto it = headers.find("content-range");
        // With 400 bytes present this is "bytes 400-". The dash matters: without it "bytes 4000-"
        // would match as well and leave a gap.
        const std::string expect = "bytes " + std::to_string(offset) + "-";
        if (it == headers.end() || !it->second.starts_with(expect)) {
          bad_range = true;
          return false;
        }
      } else if (status != 200) {
        // The body of an error answer is not the file's content.
        return false;
      }
      // The clock starts with an accepted answer, so connecting and waiting for the headers do not
      // count against the rate.
      timing = true;
      window_start = Clock::now();
      return true;
    }

    bool on_body(const char* data, std::size_t bytes) override {
      if (self->stop_requested()) return false;
      // Checked before writing, so the partial file never grows past the announced size.
      if (meta.size && offset + bytes > *meta.size) {
        too_long = true;
        return false;
      }
      // Matters for files without an announced size; head() has already refused larger announced
      // ones.
      if (offset + bytes > kMaxHubFileBytes) {
        too_large = true;
        return false;
      }
      if (std::fwrite(data, 1, bytes, out) != bytes) {
        disk_error = true;
        disk_full = platform::last_error_is_disk_full();
        return false;
      }
      offset += bytes;
      window_bytes += bytes;
      self->progress(done + offset);
      // Checked on arriving data too, not just in keep_going, so a steady trickle is noticed as it
      // comes in.
      return fast_enough();
    }
  };

  std::string file_sha256(const fs::path& file) const {
    try {
      Sha256Stream hash;
      std::ifstream in(file, std::ios::binary);
      std::vector<std::uint8_t> buf(std::size_t{1} << 20);
      while (in) {
        check_stop();
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        hash.update(ByteView(buf.data(), static_cast<std::size_t>(in.gcount())));
      }
      if (in.bad()) fail(FetchFailure::kDisk, "cannot read the partial file");
      return hex_digest(hash.finish());
    } catch (const CryptoError&) {
      fail(FetchFailure::kChecksum, "no SHA-256");
    }
  }

  std::unique_ptr<HttpTransport> http_;
  std::string repo_id_;
  const HubFetchOptions& options_;
  FetchObserver& observer_;
  std::string base_;
  std::string hub_origin_;
  std::uint64_t total_ = 0;
};

// Written beside the target and renamed over it, so a reader finds the old commit or the new one,
// not half of one.
void write_ref(const fs::path& ref, const std::string& commit) {
  std::error_code ec;
  const fs::path tmp = fs::path(ref).concat(".tmp");
  fs::remove(tmp, ec);  // a leftover (or a link) goes; what it led to stays untouched
  std::FILE* out = platform::open_file_no_follow(tmp, true);
  if (out == nullptr) fail(FetchFailure::kDisk, "cannot write refs/main");
  const bool written = std::fwrite(commit.data(), 1, commit.size(), out) == commit.size();
  // Read before fclose, which may replace the error.
  const bool full = !written && platform::last_error_is_disk_full();
  // fclose stands first so that the file is closed even when the write failed.
  if (std::fclose(out) != 0 || !written) {
    const bool disk_full = full || platform::last_error_is_disk_full();
    fs::remove(tmp, ec);
    fail(disk_full ? FetchFailure::kDiskFull : FetchFailure::kDisk, "cannot write refs/main");
  }
  fs::rename(tmp, ref, ec);
  if (ec) fail(FetchFailure::kDisk, "cannot write refs/main");
}

// Folders made here are closed to others whatever the umask, so they pass the trust check
// at the next start.
void make_folders(const fs::path& dir) {
  std::error_code ec;
  // A folder that exists keeps its permissions; the trust check decides about it.
  if (fs::is_directory(dir, ec)) return;
  // Parents first. The recursion ends at an existing folder, at a root, which is its own parent,
  // or at a relative path without a parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_folders(dir.parent_path());
  // Another process may create the folder in between; that counts as success if it is a folder
  // now.
  if (!fs::create_directory(dir, ec) && !fs::is_directory(dir, ec)) {
    throw fs::filesystem_error("create", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  if (!ec) fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
}

// The first weight file the repository has, of the formats fetched; the last one asked
// for is required, so that a repository without any names it.
FileMeta head_weights(Fetcher& f, const std::string& commit) {
  std::vector<const char*> wanted;
  for (const WeightFormat& w : weight_formats()) {
    if (w.fetched) wanted.push_back(w.file_name);
  }
  if (wanted.empty()) fail(FetchFailure::kNotFound, "no weight format to fetch");
  for (std::size_t i = 0; i + 1 < wanted.size(); ++i) {
    if (auto m = f.head(commit, wanted[i], true)) return std::move(*m);
  }
  return *f.head(commit, wanted.back(), false);
}

// Writes `blob` under its lock unless another program wrote it meanwhile.
void fetch_blob(Fetcher& f, const FileMeta& m, const fs::path& blob, const fs::path& lock_file,
                long lock_wait_seconds, std::uint64_t done) {
  try {
    FileLock lock(lock_file);
    // Another program writes it; one that never lets go must not hold the agent.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(lock_wait_seconds);
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= give_up) fail(FetchFailure::kBusy, "the blob's lock is held");
      f.pause(std::chrono::milliseconds(200));
    }
    if (!is_plain_file(blob)) {
      std::error_code ec;
      fs::remove(blob, ec);  // a link (or other entry) in the blob's place: never read through
      f.download(m, blob, done);
    }
  } catch (const fs::filesystem_error&) {
    fail(FetchFailure::kDisk, "cache not writable");
  }
}

}  // namespace

fs::path fetch_hub_model(const std::string& repo_id, const fs::path& cache, const HubFetchOptions& options,
                         FetchObserver& observer) {
  std::unique_ptr<HttpTransport> http;
  try {
    http = make_http_transport();
  } catch (const LibraryUnavailable& e) {
    fail(FetchFailure::kLibrary, e.what());
  }
  if (untrusted_cache_folder(cache, repo_id)) fail(FetchFailure::kUntrusted, "cache open to others");
  Fetcher f(std::move(http), repo_id, options, observer);

  // "main" names a commit; everything else is fetched at that commit, so the snapshot
  // is one consistent state of the repository.
  std::vector<FileMeta> files;
  files.push_back(*f.head("main", "config.json", false));
  const std::string commit = files[0].commit;
  for (const char* name : {"tokenizer_config.json", "vocab.txt"}) files.push_back(*f.head(commit, name, false));
  if (auto m = f.head(commit, "special_tokens_map.json", true)) files.push_back(std::move(*m));
  files.push_back(head_weights(f, commit));
  // Weights that cannot be checked are not taken: their size bounds the disk they fill,
  // their SHA-256 what the recognizer reads.
  if (!files.back().size || !files.back().checksum) fail(FetchFailure::kUnverifiable, "weights without size or SHA-256");

  const std::string folder = hub_model_folder_name(repo_id);
  const fs::path repo = cache / folder;
  const fs::path snapshot = repo / "snapshots" / commit;
  const fs::path locks = cache / ".locks" / folder;
  if (untrusted_cache_folder(cache, repo_id, commit)) fail(FetchFailure::kUntrusted, "cache open to others");
  try {
    for (const fs::path& d : {repo / "blobs", snapshot, repo / "refs", locks}) make_folders(d);
  } catch (const fs::filesystem_error& e) {
    const bool full = e.code() == std::errc::no_space_on_device;
    fail(full ? FetchFailure::kDiskFull : FetchFailure::kDisk, "cannot create the cache folders");
  }
  // Made by someone else between the two looks: checked again.
  if (untrusted_cache_folder(cache, repo_id, commit)) fail(FetchFailure::kUntrusted, "cache open to others");

  std::uint64_t total = 0, done = 0;
  for (const FileMeta& m : files) total += m.size.value_or(0);
  f.set_total(total);
  for (const FileMeta& m : files) {
    if (is_plain_file(repo / "blobs" / m.etag)) done += m.size.value_or(0);
  }
  f.progress(done);

  for (const FileMeta& m : files) {
    const fs::path blob = repo / "blobs" / m.etag;
    if (!is_plain_file(blob)) {
      fetch_blob(f, m, blob, locks / (m.etag + ".lock"), options.lock_wait_seconds, done);
      done += m.size.value_or(0);
      f.progress(done);
    }
    try {
      link_or_copy(blob, snapshot / m.file);
    } catch (const fs::filesystem_error&) {
      fail(FetchFailure::kDisk, "cannot link the snapshot");
    }
  }
  write_ref(repo / "refs" / "main", commit);
  return snapshot;
}

}  // namespace orv::ner
