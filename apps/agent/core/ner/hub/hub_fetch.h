// Downloads a model from the model hub into the local hub cache, laid out exactly as the
// hub's own client lays it out, so that both share what either fetched:
//   <cache>/models--org--name/blobs/<etag>               the file's content
//   <cache>/models--org--name/snapshots/<commit>/<file>  relative link to the blob
//   <cache>/models--org--name/refs/main                  the commit
//   <cache>/.locks/models--org--name/<etag>.lock         held while a blob is written
// The files: config.json, tokenizer_config.json, vocab.txt, special_tokens_map.json
// where the repository has it, and the first weight file of the formats fetched
// (ner/checkpoint/weight_formats.h: model.safetensors, else pytorch_model.bin), all at
// the one commit that "main" named when the fetch began.
//
// Transfers go through the platform's HTTP transport (http_transport.h: libcurl, or
// WinHTTP on Windows): TLS with the system's certificates, the proxy of the environment
// (on Windows else the user's system setting), connect and stall timeouts. Redirects are
// followed here (the weights come from another host, which never receives the token).
// A blob is written to <blob>.incomplete and resumed with a range request after an
// interruption (within the run and at the next run); its size, and for large files the
// SHA-256 that the hub links as its ETag, are checked before it is renamed into place. A blob that fails the check is deleted.
// The weights are fetched only when the hub announces their size and SHA-256; no file may
// exceed kMaxHubFileBytes, and none is started without room for it and kDiskMargin
// besides. A partial file that fills the disk is deleted, so no full disk stays behind.
// A transfer slower than min_bytes_per_second over stall_timeout_seconds is abandoned (a
// later attempt resumes it).
//
// The cache is another account's to change only if it lets them: the folders written to
// must be the user's own and closed to others (else kUntrusted), and every file is
// created afresh or reopened without following a link, so a link planted in the cache
// never leads a write elsewhere.
//
// fetch_hub_model blocks; it may run on any thread, but one fetch per cache at a time
// per process (other processes are kept off a blob by its lock file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orv::ner {

inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";
// The largest file fetched: several times the largest model this recognizer can run.
inline constexpr std::uint64_t kMaxHubFileBytes = std::uint64_t{4} << 30;
// Room left free on the disk beside a file about to be fetched.
inline constexpr std::uint64_t kDiskMargin = std::uint64_t{32} << 20;

struct HubFetchOptions {
  std::string endpoint = kDefaultHubEndpoint;  // without a trailing "/"
  std::string token;                           // bearer token; empty: none. Never logged.
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;             // slower than the minimum for this long ends a transfer
  long min_bytes_per_second = 1024;
  int attempts = 4;                            // per file, resuming each time
  long lock_wait_seconds = 300;                // for another program that writes the same file
};

enum class FetchFailure {
  kNetwork,       // no connection, timeouts, interrupted past every attempt
  kNotFound,      // no such model or a required file missing
  kUnauthorized,  // private or gated: a token is needed or was refused
  kServer,        // an answer the hub should not give
  kDisk,          // the cache cannot be written (read-only, ...)
  kDiskFull,      // no room on the disk for the file (before or while writing it)
  kChecksum,      // the content does not match its size or SHA-256
  kStopped,       // the agent is stopping
  kLibrary,       // the download library (libcurl; on Windows WinHTTP) is missing or broken
  kUntrusted,     // a cache folder belongs to another account or is open to others
  kUnverifiable,  // the hub announced no size or no SHA-256 for the weights
  kTooLarge,      // a file larger than kMaxHubFileBytes
  kBusy,          // another program held the file's lock past lock_wait_seconds
};

// what() is a short English description for tests; `kind` decides what users see.
struct FetchError : std::runtime_error {
  FetchError(FetchFailure k, const std::string& what) : std::runtime_error(what), kind(k) {}
  FetchFailure kind;
};

class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  // Bytes of the files present or received so far, of all bytes the files hold.
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
  virtual bool stop_requested() const = 0;
};

// Fetches `repo_id` ("org/name", already validated) into `cache`; returns the snapshot
// folder. Throws FetchError.
std::filesystem::path fetch_hub_model(const std::string& repo_id, const std::filesystem::path& cache,
                                      const HubFetchOptions& options, FetchObserver& observer);

}  // namespace orv::ner
