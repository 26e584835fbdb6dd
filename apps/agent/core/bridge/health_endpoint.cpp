/*
 * Answers 200 with the version, the vault's state and the pairing token, even while locked or not
 * configured; the edge's no-store header keeps the token out of browser caches.
 */
#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/server.h"
#include "bridge/vault_session.h"
#include "vault/vault.h"

namespace orv::endpoints {

void health(EndpointContext& c, const Request&, Response& res) {
  const bool configured = c.vault.is_configured();
  Json body = Json::object();
  body["ok"] = true;
  body["version"] = kAppVersion;
  body["configured"] = configured;
  body["unlocked"] = c.session.is_unlocked();
  body["pair_token"] = c.pair_token;
  send_json(res, 200, body);
}

}  // namespace orv::endpoints
