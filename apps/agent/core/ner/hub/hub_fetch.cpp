#include "ner/hub/hub_fetch.h"

#include "ner/hub/cache_files.h"
#include "crypto/openssl_library.h"
#include "ner/hub/curl_library.h"
#include "ner/hub/hub_cache.h"
#include "platform/platform.h"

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

// libcurl, loaded by the first fetch; every call below goes through it.
const CurlFunctions& api() { return curl_library(); }

void ensure_curl() {
  try {
    api();
  } catch (const LibraryUnavailable& e) {
    fail(FetchFailure::kLibrary, e.what());
  }
  // Once per process, before the first handle; not thread-safe in itself.
  static const bool ready = api().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) fail(FetchFailure::kNetwork, "libcurl could not start");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "scheme://host:port" of an absolute URL (the port made explicit), "" when unparsable.
std::string origin_of(const std::string& url) {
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

// `location` resolved against `base`; nullopt when it cannot be.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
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

bool is_absolute_url(const std::string& s) {
  const std::size_t colon = s.find("://");
  return colon != std::string::npos && colon > 0 &&
         std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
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
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  if (etag.empty() || etag.size() > 128) return std::nullopt;
  for (char c : etag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  }
  return etag;
}

bool is_commit(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether `file` is a regular file itself, not a link to one.
bool is_plain_file(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() == fs::file_type::regular;
}

// One handle with the options every transfer shares.
class Easy {
 public:
  explicit Easy(const HubFetchOptions& options) : h_(api().easy_init()) {
    if (h_ == nullptr) fail(FetchFailure::kNetwork, "no curl handle");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, "orv-kasa-core/1.0");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    // A trickle holds the fetch (and every masking request waiting for it) as long as a
    // stall would: abandoned, and resumed by the next attempt.
    set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.min_bytes_per_second));
    set(CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    // Windows: the system's certificate store; other systems keep their CA bundle.
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    set(CURLOPT_HEADERFUNCTION, &Easy::on_header);
    set(CURLOPT_HEADERDATA, this);
  }
  ~Easy() {
    api().easy_cleanup(h_);
    api().slist_free_all(list_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <typename T>
  void set(CURLoption option, T value) {
    api().easy_setopt(h_, option, value);
  }
  void add_header(const std::string& line) {
    list_ = api().slist_append(list_, line.c_str());
    set(CURLOPT_HTTPHEADER, list_);
  }
  CURLcode perform() {
    headers_.clear();
    return api().easy_perform(h_);
  }
  long status() const {
    long code = 0;
    api().easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // A header of the last answer (the last one of a redirect chain), by lower-case name.
  std::string header(const std::string& name) const {
    const auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* e = static_cast<Easy*>(self);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.starts_with("HTTP/")) {
      e->headers_.clear();  // a new answer after a redirect or an interim one
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      e->headers_[lower(line.substr(0, colon))] = value;
    }
    return size * n;
  }

  CURL* h_;
  curl_slist* list_ = nullptr;
  std::map<std::string, std::string> headers_;
};

struct FileMeta {
  std::string file;
  std::string commit;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::string url;       // where the content is fetched from
  bool checksum = false;  // the ETag is the content's SHA-256
};

class Fetcher {
 public:
  Fetcher(const std::string& repo_id, const HubFetchOptions& options, FetchObserver& observer)
      : repo_id_(repo_id), options_(options), observer_(observer) {
    base_ = options.endpoint;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    hub_origin_ = origin_of(base_);
    if (hub_origin_.empty()) fail(FetchFailure::kNetwork, "bad endpoint");
  }

  std::string resolve_url_for(const std::string& revision, const std::string& file) const {
    return base_ + "/" + repo_id_ + "/resolve/" + revision + "/" + file;
  }

  // The file's metadata from a HEAD request; nullopt for a missing optional file.
  std::optional<FileMeta> head(const std::string& revision, const std::string& file, bool optional) {
    std::string url = resolve_url_for(revision, file);
    for (int hop = 0; hop < 5; ++hop) {
      check_stop();
      Easy e(options_);
      prepare(e, url);
      e.set(CURLOPT_NOBODY, 1L);
      e.set(CURLOPT_TIMEOUT, options_.connect_timeout_seconds + options_.stall_timeout_seconds);
      const CURLcode rc = e.perform();
      if (rc == CURLE_ABORTED_BY_CALLBACK) fail(FetchFailure::kStopped, "stopped");
      if (rc != CURLE_OK) fail(FetchFailure::kNetwork, std::string("HEAD failed: ") + api().easy_strerror(rc));
      const long status = e.status();
      const std::string location = e.header("location");
      if (status >= 300 && status < 400 && !location.empty() && !is_absolute_url(location)) {
        // A renamed repository: the hub points elsewhere on itself.
        const auto next = resolve_url(url, location);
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

      FileMeta m;
      m.file = file;
      m.commit = e.header("x-repo-commit");
      if (!is_commit(m.commit)) fail(FetchFailure::kServer, "no commit in the answer");
      const std::string linked = e.header("x-linked-etag");
      const auto etag = clean_etag(linked.empty() ? e.header("etag") : linked);
      if (!etag) fail(FetchFailure::kServer, "no usable ETag");
      m.etag = *etag;
      m.checksum = !linked.empty() && is_sha256_hex(m.etag);
      m.size = parse_size(e.header(linked.empty() ? "content-length" : "x-linked-size"));
      if (m.size && *m.size > kMaxHubFileBytes) fail(FetchFailure::kTooLarge, file + " announced too large");
      if (status >= 300) {
        const auto target = resolve_url(url, location);
        if (!target) fail(FetchFailure::kServer, "bad redirect");
        m.url = *target;
      } else {
        m.url = url;
      }
      return m;
    }
    fail(FetchFailure::kServer, "too many redirects");
  }

  // Downloads `m` into `blob`, resuming `<blob>.incomplete`; `done` is what the other
  // files already account for.
  void download(const FileMeta& m, const fs::path& blob, std::uint64_t done) {
    const fs::path part = fs::path(blob).concat(".incomplete");
    for (int attempt = 0;; ++attempt) {
      check_stop();
      {
        // What is still to come must fit, before anything is written.
        std::error_code ec;
        std::uint64_t have = is_plain_file(part) ? fs::file_size(part, ec) : 0;
        if (ec || (m.size && have > *m.size)) have = 0;
        if (!m.size || have < *m.size) check_room(part, m.size ? *m.size - have : 0);
      }
      std::uint64_t offset = 0;
      std::FILE* out = open_partial(part, m.size, offset);
      if (m.size && offset == *m.size) {
        std::fclose(out);
        break;
      }

      Transfer t{this, m, part, offset, done, out, false, false, false};
      Easy e(options_);
      prepare(e, m.url);
      e.set(CURLOPT_FOLLOWLOCATION, 1L);
      e.set(CURLOPT_MAXREDIRS, 5L);
      e.set(CURLOPT_FAILONERROR, 1L);
      e.set(CURLOPT_WRITEFUNCTION, &Fetcher::on_body);
      e.set(CURLOPT_WRITEDATA, &t);
      e.set(CURLOPT_XFERINFOFUNCTION, &Fetcher::on_progress);
      e.set(CURLOPT_XFERINFODATA, &t);
      t.easy = &e;
      if (offset > 0) e.set(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
      const CURLcode rc = e.perform();
      bool closed = true;
      if (t.out != nullptr) {
        closed = std::fclose(t.out) == 0;
        if (!closed) t.disk_full = platform::last_error_is_disk_full();
      }
      if (t.disk_error || !closed) {
        // Kept, a partial file would hold the disk full across restarts.
        std::error_code ec;
        if (t.disk_full) fs::remove(part, ec);
        fail(t.disk_full ? FetchFailure::kDiskFull : FetchFailure::kDisk, "cannot write the partial file");
      }
      if (t.too_long || t.too_large) {
        std::error_code ec;
        fs::remove(part, ec);
        if (t.too_large) fail(FetchFailure::kTooLarge, "more bytes than any model file holds");
        fail(FetchFailure::kChecksum, "more bytes than announced");
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK || (rc == CURLE_WRITE_ERROR && stop_requested())) {
        fail(FetchFailure::kStopped, "stopped");
      }
      std::error_code ec;
      if (rc == CURLE_OK) {
        if (!m.size) break;
        const std::uint64_t have = fs::file_size(part, ec);
        if (!ec && have == *m.size) break;
        if (!ec && have > *m.size) {
          fs::remove(part, ec);
          fail(FetchFailure::kChecksum, "size differs from the announced one");
        }
      } else if (rc == CURLE_HTTP_RETURNED_ERROR || rc == CURLE_RANGE_ERROR || t.bad_range) {
        const long status = e.status();
        if (status == 404) fail(FetchFailure::kNotFound, m.file + " not found");
        if (status == 401 || status == 403) fail(FetchFailure::kUnauthorized, "not authorised");
        if (status == 416 || rc == CURLE_RANGE_ERROR || t.bad_range) {
          fs::remove(part, ec);  // the range is useless: start over
        } else if (status < 500 && status != 408 && status != 429) {
          fail(FetchFailure::kServer, "GET answered " + std::to_string(status));
        }
      }
      if (attempt + 1 >= options_.attempts) fail(FetchFailure::kNetwork, std::string("transfer failed: ") + api().easy_strerror(rc));
      pause(std::chrono::milliseconds(500) * (1 << std::min(attempt, 4)));
    }

    if (m.checksum && sha256_hex(part) != lower(m.etag)) {
      std::error_code ec;
      fs::remove(part, ec);
      fail(FetchFailure::kChecksum, "SHA-256 mismatch");
    }
    if (!sync_file(part)) fail(FetchFailure::kDisk, "cannot flush the blob");
    std::error_code ec;
    fs::rename(part, blob, ec);
    if (ec) fail(FetchFailure::kDisk, "cannot rename the blob");
  }

  // The partial file, opened without following a link: an earlier one of ours is resumed
  // (`offset` its size); anything else in its place is removed and the file begun afresh.
  static std::FILE* open_partial(const fs::path& part, std::optional<std::uint64_t> size, std::uint64_t& offset) {
    std::error_code ec;
    offset = 0;
    if (is_plain_file(part)) {
      if (std::FILE* out = platform::open_file_no_follow(part, false)) {
        const std::uint64_t have = fs::file_size(part, ec);
        if (!ec && (!size || have <= *size)) {
          offset = have;
          return out;
        }
        std::fclose(out);
      }
    }
    fs::remove(part, ec);
    std::FILE* out = platform::open_file_no_follow(part, true);
    if (out == nullptr) fail(FetchFailure::kDisk, "cannot open the partial file");
    return out;
  }

  // Fails unless the disk holds `bytes` more and the margin.
  static void check_room(const fs::path& file, std::uint64_t bytes) {
    std::error_code ec;
    const fs::space_info room = fs::space(file.parent_path(), ec);
    if (!ec && room.available < bytes + kDiskMargin) fail(FetchFailure::kDiskFull, "no room for the file");
  }

  void progress(std::uint64_t done) { observer_.progress(done, total_); }
  void set_total(std::uint64_t total) { total_ = total; }
  bool stop_requested() const { return observer_.stop_requested(); }
  void check_stop() const {
    if (stop_requested()) fail(FetchFailure::kStopped, "stopped");
  }
  void pause(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      check_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  struct Transfer {
    Fetcher* self;
    const FileMeta& meta;
    const fs::path& part;
    std::uint64_t offset;  // bytes in the partial file
    std::uint64_t done;    // bytes of the other files
    std::FILE* out;
    bool started;
    bool disk_error;
    bool too_long;
    bool disk_full = false;
    bool too_large = false;
    bool bad_range = false;
    Easy* easy = nullptr;
  };

  // The token goes to the hub's own host only, never to the host it redirects to.
  void prepare(Easy& e, const std::string& url) {
    e.set(CURLOPT_URL, url.c_str());
    if (!options_.token.empty() && origin_of(url) == hub_origin_) {
      e.add_header("Authorization: Bearer " + options_.token);
    }
    e.set(CURLOPT_NOPROGRESS, 0L);
    e.set(CURLOPT_XFERINFOFUNCTION, &Fetcher::on_head_progress);
    e.set(CURLOPT_XFERINFODATA, this);
  }

  static int on_head_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Fetcher*>(self)->stop_requested() ? 1 : 0;
  }

  // The partial file's size already counts what this transfer wrote.
  static int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(data);
    if (t->self->stop_requested()) return 1;
    if (t->started) t->self->progress(t->done + t->offset);
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const std::size_t bytes = size * n;
    if (t->self->stop_requested()) return 0;
    if (!t->started) {
      t->started = true;
      const long status = t->easy->status();
      if (status == 200 && t->offset > 0) {
        // The server sent the whole file: start the partial file over.
        std::fclose(t->out);
        std::error_code ec;
        fs::remove(t->part, ec);
        t->out = platform::open_file_no_follow(t->part, true);
        if (t->out == nullptr) {
          t->disk_error = true;
          return 0;
        }
        t->offset = 0;
      } else if (status == 206) {
        const std::string range = t->easy->header("content-range");
        const std::string expect = "bytes " + std::to_string(t->offset) + "-";
        if (!range.starts_with(expect)) {
          t->bad_range = true;
          return 0;
        }
      } else if (status != 200) {
        return 0;
      }
    }
    if (t->meta.size && t->offset + bytes > *t->meta.size) {
      t->too_long = true;
      return 0;
    }
    if (t->offset + bytes > kMaxHubFileBytes) {
      t->too_large = true;
      return 0;
    }
    if (std::fwrite(data, 1, bytes, t->out) != bytes) {
      t->disk_error = true;
      t->disk_full = platform::last_error_is_disk_full();
      return 0;
    }
    t->offset += bytes;
    return bytes;
  }

  std::string sha256_hex(const fs::path& file) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(openssl().EVP_MD_CTX_new(), openssl().EVP_MD_CTX_free);
    if (!ctx || openssl().EVP_DigestInit_ex(ctx.get(), openssl().EVP_sha256(), nullptr) != 1) fail(FetchFailure::kChecksum, "no SHA-256");
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
      check_stop();
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) openssl().EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) fail(FetchFailure::kDisk, "cannot read the partial file");
    unsigned char md[32];
    unsigned int len = 0;
    openssl().EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

  std::string repo_id_;
  const HubFetchOptions& options_;
  FetchObserver& observer_;
  std::string base_;
  std::string hub_origin_;
  std::uint64_t total_ = 0;
};

void write_ref(const fs::path& ref, const std::string& commit) {
  std::error_code ec;
  const fs::path tmp = fs::path(ref).concat(".tmp");
  fs::remove(tmp, ec);  // a leftover (or a link) goes; what it led to stays untouched
  std::FILE* out = platform::open_file_no_follow(tmp, true);
  if (out == nullptr) fail(FetchFailure::kDisk, "cannot write refs/main");
  const bool written = std::fwrite(commit.data(), 1, commit.size(), out) == commit.size();
  const bool full = !written && platform::last_error_is_disk_full();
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
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_folders(dir.parent_path());
  if (!fs::create_directory(dir, ec) && !fs::is_directory(dir, ec)) {
    throw fs::filesystem_error("create", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  if (!ec) fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
}

}  // namespace

fs::path fetch_hub_model(const std::string& repo_id, const fs::path& cache, const HubFetchOptions& options,
                         FetchObserver& observer) {
  ensure_curl();
  if (untrusted_cache_folder(cache, repo_id)) fail(FetchFailure::kUntrusted, "cache open to others");
  Fetcher f(repo_id, options, observer);

  // "main" names a commit; everything else is fetched at that commit, so the snapshot
  // is one consistent state of the repository.
  std::vector<FileMeta> files;
  files.push_back(*f.head("main", "config.json", false));
  const std::string commit = files[0].commit;
  for (const char* name : {"tokenizer_config.json", "vocab.txt"}) files.push_back(*f.head(commit, name, false));
  if (auto m = f.head(commit, "special_tokens_map.json", true)) files.push_back(std::move(*m));
  if (auto m = f.head(commit, "model.safetensors", true)) {
    files.push_back(std::move(*m));
  } else {
    files.push_back(*f.head(commit, "pytorch_model.bin", false));
  }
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
    std::error_code ec;
    if (!is_plain_file(blob)) {
      try {
        FileLock lock(locks / (m.etag + ".lock"));
        // Another program writes it; one that never lets go must not hold the agent.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(options.lock_wait_seconds);
        while (!lock.try_lock()) {
          if (std::chrono::steady_clock::now() >= give_up) fail(FetchFailure::kBusy, "the blob's lock is held");
          f.pause(std::chrono::milliseconds(200));
        }
        if (!is_plain_file(blob)) {
          fs::remove(blob, ec);  // a link (or other entry) in the blob's place: never read through
          f.download(m, blob, done);
        }
      } catch (const fs::filesystem_error&) {
        fail(FetchFailure::kDisk, "cache not writable");
      }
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
