// The user's own terms: GET /terms, POST /terms, POST /terms/remove. A request is read
// and checked whole before the vault is called, so a refused one stores nothing.
#include "bridge/endpoints.h"

#include "bridge/backup_format.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"
#include "masking/terms.h"
#include "text/messages.h"
#include "text/unicode_text.h"
#include "vault/vault.h"

#include <string>
#include <vector>

namespace orv::endpoints {
namespace {

// The terms of a request's "mask" and "keep" lists: a mask term is a text or {"term",
// "type"}, a keep term a text. Texts are kept in `texts` so the changes can point at them.
struct TermRequest {
  std::vector<std::string> texts;
  std::vector<std::string> types;
  std::vector<TermKind> kinds;

  std::vector<TermChange> changes() const {
    std::vector<TermChange> out;
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({kinds[i], texts[i], types[i]});
    return out;
  }
};

void read_list(const Json& body, const char* name, TermKind kind, TermRequest& out) {
  const Json* list = member(body, name);
  if (list == nullptr || is_falsy_json(*list)) return;
  if (!list->is_array()) throw HttpError{400, msg::kWrongMemberType};
  for (const Json& item : *list) {
    std::string term;
    std::string type;
    if (item.is_string()) {
      term = item.get<std::string>();
    } else if (item.is_object() && kind == TermKind::kMask) {
      const Json* t = member(item, "term");
      if (t == nullptr || !t->is_string()) throw HttpError{400, msg::kWrongMemberType};
      term = t->get<std::string>();
      type = optional_text_member(item, "type").value_or("");
    } else {
      throw HttpError{400, msg::kWrongMemberType};
    }
    if (!is_term_text(term)) throw HttpError{400, msg::kBadTerm};
    if (!is_term_type(type)) throw HttpError{400, msg::kBadFieldType};
    out.texts.push_back(orv::trim(term));
    out.types.push_back(type.empty() ? std::string(kTypeOzel) : std::move(type));
    out.kinds.push_back(kind);
  }
}

TermRequest read_terms(const Json& body) {
  TermRequest r;
  read_list(body, "mask", TermKind::kMask, r);
  read_list(body, "keep", TermKind::kKeep, r);
  // More of a kind in one request than a user may hold can never be stored.
  std::size_t counts[2] = {0, 0};
  for (const TermKind k : r.kinds) ++counts[k == TermKind::kMask ? 0 : 1];
  if (counts[0] > kMaxTermsPerKind || counts[1] > kMaxTermsPerKind) throw HttpError{400, msg::kTooManyTerms};
  return r;
}

}  // namespace

void list_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  std::optional<std::string> asked;
  if (req.has_param("user_id")) asked = req.get_param_value("user_id");
  send_json(res, 200, terms_json(c.vault.list_terms(effective_user_id(guard.user_id, asked))));
}

void add_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  const Json body = read_object_body(req);
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  const TermRequest terms = read_terms(body);
  std::int64_t added = 0;
  try {
    added = c.vault.add_terms(user, terms.changes());
  } catch (const TermLimitExceeded&) {
    throw HttpError{400, msg::kTooManyTerms};
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["added"] = added;
  send_json(res, 200, answer);
}

void remove_terms(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  const Json body = read_object_body(req);
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  const TermRequest terms = read_terms(body);
  const std::int64_t removed = c.vault.remove_terms(user, terms.changes());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["removed"] = removed;
  send_json(res, 200, answer);
}

}  // namespace orv::endpoints
