// The route table: every route the agent serves, in registration order, with how it
// takes its body. Registration, the "Allow" list of a 405 and the refusals made before
// a body is read all come from this one table (the HTTP fuzz target and the route-walk
// test read it too). Each route's guard runs before its handler, which never checks
// pairing or unlocking itself; the handler of each endpoint is named in handler_of
// (endpoints.h) and written in its family's file (*_endpoints.cpp), and every failure
// becomes an answer in one place (error_answers.h).
//
// A new endpoint: a value of Endpoint, a row here, its handler in its family's file and
// in endpoints.h, and its case in handler_of.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// How a route takes its request body. Bodies that no handler reads are refused before
// they are read: any web page may send text/plain and form bodies cross-site without a
// preflight, and the server would hold each in memory before a guard could refuse it.
enum class BodyPolicy {
  kNone,        // ignored: up to kMaxIgnoredBodyBytes is read and dropped, more refused (413)
  kJsonObject,  // application/json (else 415), read whole up to kMaxBodyBytes (else 413)
};

// A refusal from the agent's state that a route gives before its body is read, so that
// a request it refuses anyway is not held in memory first.
enum class BeforeBody {
  kNone,
  kUnconfigured,  // refused while a vault is configured (409): /setup
};

enum class Endpoint {
  kHealth, kSetup, kUnlock, kLock, kChangePassword, kMaskText, kMaskFields, kUnmaskTokens, kUnmaskText,
  kBackupExport, kBackupImport, kNerStatus, kNerPrepare, kTerms, kAddTerms, kRemoveTerms,
};

// Guards, applied from this column before the handler: kNone reads no pairing header;
// kPair refuses a request without the pairing token (401); kUnlocked refuses it, then a
// locked vault (423), and hands the handler the unlocked state.
enum class Guard { kNone, kPair, kUnlocked };

struct Route {
  const char* method;
  const char* path;
  BodyPolicy body;
  BeforeBody before_body;
  Guard guard;
  Endpoint endpoint;
};

inline constexpr std::size_t kMaxBodyBytes = 256u * 1024u * 1024u;
inline constexpr std::size_t kMaxIgnoredBodyBytes = 4096;

inline constexpr std::array kRoutes = {
    Route{"GET", "/health", BodyPolicy::kNone, BeforeBody::kNone, Guard::kNone, Endpoint::kHealth},
    Route{"POST", "/setup", BodyPolicy::kJsonObject, BeforeBody::kUnconfigured, Guard::kNone, Endpoint::kSetup},
    Route{"POST", "/unlock", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kNone, Endpoint::kUnlock},
    Route{"POST", "/lock", BodyPolicy::kNone, BeforeBody::kNone, Guard::kPair, Endpoint::kLock},
    Route{"POST", "/change-password", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kPair, Endpoint::kChangePassword},
    Route{"POST", "/mask/text", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kMaskText},
    Route{"POST", "/mask/fields", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kMaskFields},
    Route{"POST", "/unmask/tokens", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kUnmaskTokens},
    Route{"GET", "/backup/export", BodyPolicy::kNone, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kBackupExport},
    Route{"POST", "/backup/import", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kNone, Endpoint::kBackupImport},
    Route{"GET", "/ner/status", BodyPolicy::kNone, BeforeBody::kNone, Guard::kPair, Endpoint::kNerStatus},
    Route{"POST", "/ner/prepare", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kPair, Endpoint::kNerPrepare},
    Route{"POST", "/unmask/text", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kUnmaskText},
    Route{"GET", "/terms", BodyPolicy::kNone, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kTerms},
    Route{"POST", "/terms", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kAddTerms},
    Route{"POST", "/terms/remove", BodyPolicy::kJsonObject, BeforeBody::kNone, Guard::kUnlocked, Endpoint::kRemoveTerms},
};

// A refusal before the body belongs to a route that reads one: admission lets a route
// that ignores its body through before it looks at that column.
static_assert([] {
  for (const Route& r : kRoutes) {
    if (r.before_body != BeforeBody::kNone && r.body == BodyPolicy::kNone) return false;
  }
  return true;
}());

// The route of a method and path (HEAD is served as GET), or nullptr.
constexpr const Route* find_route(std::string_view method, std::string_view path) {
  if (method == "HEAD") method = "GET";
  for (const auto& r : kRoutes) {
    if (method == r.method && path == r.path) return &r;
  }
  return nullptr;
}

// The "Allow" list of a path that the table serves, or "" for a path it does not.
inline std::string allowed_methods(std::string_view path) {
  std::string allow;
  for (const auto& r : kRoutes) {
    if (path == r.path) {
      if (!allow.empty()) allow += ", ";
      allow += r.method;
    }
  }
  return allow;
}

}  // namespace orv
