#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"
#include "vault/vault.h"

namespace orv::endpoints {

void backup_export(EndpointContext& c, const Request&, Response& res, const UnlockedState& guard) {
  ExportedBackup backup = c.session.export_backup(guard, effective_user_id(guard.user_id));
  Json answer = Json::object();
  answer["blob"] = std::move(backup.blob);
  answer["mapping_count"] = backup.mapping_count;
  send_json(res, 200, answer);
}

// The import's members are absent when falsy (its rules); see read_secret for its secret.
void backup_import(EndpointContext& c, const Request& req, Response& res) {
  const Json body = read_object_body(req);
  const std::string user = text_unless_falsy(body, "user_id").value_or("local");
  const Secret secret = read_secret(body, "password", SecretReading::kLenient);
  const LocalVault::ImportCounts imported = c.session.import_backup(member(body, "blob"), secret, user);
  Json answer = Json::object();
  answer["ok"] = true;
  answer["restored"] = imported.restored;
  answer["skipped"] = imported.skipped;
  // The backup's tokens that now stand for another value or for none (the first 1,000).
  answer["clashes"] = imported.clashes;
  send_json(res, 200, answer);
}

}  // namespace orv::endpoints
