/*
 * Turns setup, lock, unlock and password-change requests into calls on the one session; members
 * are read and type-checked before the session changes, and a thrown refusal becomes the error
 * answer at the edge.
 */
#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"

namespace orv::endpoints {

// Drops the master key and keeps the user; a body is ignored.
void lock(EndpointContext& c, const Request&, Response& res) {
  c.session.lock();
  send_json(res, 200, Json{{"ok", true}});
}

void setup(EndpointContext& c, const Request& req, Response& res) {
  // Runs before the body is read, so this refusal comes ahead of a 415 or 400 for the body.
  c.session.require_not_configured();
  const Json body = read_object_body(req);
  const std::string password = text_member(body, "password", "");
  std::optional<std::string> user_id = optional_text_member(body, "user_id");
  Json answer = Json::object();
  answer["ok"] = true;
  answer["recovery_code"] = c.session.setup(password, std::move(user_id));
  send_json(res, 200, answer);
}

void unlock(EndpointContext& c, const Request& req, Response& res) {
  c.session.require_configured();
  const Json body = read_object_body(req);
  const Secret secret = read_secret(body, "password", SecretReading::kStrict);
  std::optional<std::string> user_id = optional_text_member(body, "user_id");
  c.session.unlock(secret, std::move(user_id));
  send_json(res, 200, Json{{"ok", true}});
}

// Makes no configured check of its own first, unlike unlock, so a malformed body is refused before
// the session is asked.
void change_password(EndpointContext& c, const Request& req, Response& res) {
  const Json body = read_object_body(req);
  const Secret current = read_secret(body, "current_password", SecretReading::kStrict);
  // An absent member reads as empty text here; only a non-string gets 400.
  const std::string new_password = text_member(body, "new_password", "");
  c.session.change_password(current, new_password);
  send_json(res, 200, Json{{"ok", true}});
}

}  // namespace orv::endpoints
