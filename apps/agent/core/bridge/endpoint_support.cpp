/*
 * Picks the user id and the secret out of a request for the handlers; one local reader, text,
 * applies the strict or the lenient rules to each member.
 */
#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"
#include "text/messages.h"

namespace orv {

std::string effective_user_id(const std::optional<std::string>& first,
                              const std::optional<std::string>& second) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return "local";
}

Secret read_secret(const Json& body, const char* password_member, SecretReading reading) {
  const bool lenient = reading == SecretReading::kLenient;
  Secret s;
  // The member's text; nullopt when it counts as absent or opens nothing.
  const auto text = [&](const char* name, bool absent_when_falsy, bool absent_when_null) -> std::optional<std::string> {
    const Json* v = member(body, name);
    if (v == nullptr || (absent_when_null && v->is_null()) || (absent_when_falsy && is_falsy_json(*v))) {
      return std::nullopt;
    }
    if (v->is_string()) return v->get<std::string>();
    if (!lenient) throw HttpError{400, msg::kWrongMemberType};
    s.unreadable = true;
    return std::nullopt;
  };
  // An empty string is no code when lenient, but a given one when strict.
  s.recovery_code = text("recovery_code", lenient, true);
  // Strict reading goes on even with a code, so that a password of the wrong type still fails the
  // request.
  if (lenient && (s.recovery_code || s.unreadable)) return s;
  // A null password is absent only when lenient; strict reading throws on it.
  s.password = text(password_member, false, lenient).value_or("");
  return s;
}

}  // namespace orv
