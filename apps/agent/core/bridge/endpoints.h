// The handlers of the route table, by family: each family's handlers in a file of its
// own (health_endpoint.cpp, lifecycle_endpoints.cpp, masking_endpoints.cpp,
// backup_endpoints.cpp, ner_endpoints.cpp, terms_endpoints.cpp). A handler reads its request, calls the layer
// below and writes its answer; its route's guard has run before it, and whatever it
// throws is answered in one place (error_answers.h).
//
// A new family: its file with its handlers, their declarations and handler_of cases
// here, its rows in routes.h, and the file in orv_bridge's sources.
#pragma once

#include "bridge/routes.h"
#include "text/json_text.h"

#include <httplib.h>

#include <optional>
#include <string>

namespace orv {

class LocalVault;
class NerProvider;
class RecognizerService;
class TermBook;
class VaultSession;
class DetectorSet;
struct Secret;
struct UnlockedState;

// What the handlers work with; owned by the server, fixed before it serves.
struct EndpointContext {
  LocalVault& vault;
  VaultSession& session;
  RecognizerService& recognizer;
  NerProvider& names;  // the recognizer, as the masking engine sees it
  const DetectorSet& detectors;  // the detector rows ORV_DETECT switched on
  const std::string& pair_token;
  TermBook& terms;     // the users' terms as masking uses them
};

// The effective user id: the first candidate that is present and not empty, else "local".
std::string effective_user_id(const std::optional<std::string>& first,
                              const std::optional<std::string>& second = std::nullopt);

// How a route reads its secret. kStrict (/unlock, /change-password): a missing or null
// recovery code is none, a missing password is empty, and a member of any other type
// makes the request malformed (400), whichever is used. kLenient (/backup/import, whose
// members count as absent when falsy): a falsy recovery code is none, a missing or null
// password is empty, only the member used is read, and one of another type than text is
// a wrong secret (401 from the session) rather than a malformed request.
enum class SecretReading { kStrict, kLenient };
// The recovery code when one is given, else `password_member`.
Secret read_secret(const Json& body, const char* password_member, SecretReading reading);

namespace endpoints {

using Request = httplib::Request;
using Response = httplib::Response;

// health_endpoint.cpp
void health(EndpointContext& c, const Request& req, Response& res);
// lifecycle_endpoints.cpp
void setup(EndpointContext& c, const Request& req, Response& res);
void unlock(EndpointContext& c, const Request& req, Response& res);
void lock(EndpointContext& c, const Request& req, Response& res);
void change_password(EndpointContext& c, const Request& req, Response& res);
// masking_endpoints.cpp
void mask_text(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void mask_fields(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void unmask_tokens(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void unmask_text(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
// backup_endpoints.cpp
void backup_export(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void backup_import(EndpointContext& c, const Request& req, Response& res);
// ner_endpoints.cpp
void ner_status(EndpointContext& c, const Request& req, Response& res);
void ner_prepare(EndpointContext& c, const Request& req, Response& res);
// terms_endpoints.cpp
void list_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void add_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);
void remove_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard);

// A handler of a kNone or kPair route, and one of a kUnlocked route, which works with
// the state its guard copied.
using Handler = void (*)(EndpointContext&, const Request&, Response&);
using UnlockedHandler = void (*)(EndpointContext&, const Request&, Response&, const UnlockedState&);
struct AnyHandler {
  Handler plain = nullptr;
  UnlockedHandler unlocked = nullptr;
};

constexpr AnyHandler handler_of(Endpoint e) {
  switch (e) {
    case Endpoint::kHealth: return {health};
    case Endpoint::kSetup: return {setup};
    case Endpoint::kUnlock: return {unlock};
    case Endpoint::kLock: return {lock};
    case Endpoint::kChangePassword: return {change_password};
    case Endpoint::kMaskText: return {nullptr, mask_text};
    case Endpoint::kMaskFields: return {nullptr, mask_fields};
    case Endpoint::kUnmaskTokens: return {nullptr, unmask_tokens};
    case Endpoint::kUnmaskText: return {nullptr, unmask_text};
    case Endpoint::kBackupExport: return {nullptr, backup_export};
    case Endpoint::kBackupImport: return {backup_import};
    case Endpoint::kNerStatus: return {ner_status};
    case Endpoint::kNerPrepare: return {ner_prepare};
    case Endpoint::kTerms: return {nullptr, list_terms};
    case Endpoint::kAddTerms: return {nullptr, add_terms};
    case Endpoint::kRemoveTerms: return {nullptr, remove_terms};
  }
  return {};
}

// Every route has a handler, and its guard column and its handler's kind agree: a
// kUnlocked route's handler can only be called with the state of an unlocked vault, and
// no other handler takes one.
constexpr bool guards_match_handlers() {
  for (const Route& r : kRoutes) {
    const AnyHandler h = handler_of(r.endpoint);
    if ((h.plain == nullptr) == (h.unlocked == nullptr)) return false;
    if ((h.unlocked != nullptr) != (r.guard == Guard::kUnlocked)) return false;
  }
  return true;
}

}  // namespace endpoints
}  // namespace orv
