#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "ner/recognizer_service.h"

namespace orv::endpoints {
namespace {

Json ner_status_body(const RecognizerStatus& s) {
  Json body = Json::object();
  body["state"] = state_name(s.state);
  body["model"] = s.model;
  body["bytes_done"] = s.bytes_done;
  body["bytes_total"] = s.bytes_total;
  body["detail"] = s.detail;
  body["next_try_in"] = s.next_try_in ? Json(*s.next_try_in) : Json(nullptr);
  body["attempts"] = s.attempts;
  if (s.precision) body["precision"] = *s.precision;
  if (s.rerun_share) body["rerun_share"] = *s.rerun_share;
  return body;
}

}  // namespace

void ner_status(EndpointContext& c, const Request&, Response& res) {
  send_json(res, 200, ner_status_body(c.recognizer.status()));
}

// Starts fetching and loading now (the desktop shell calls it at install time); the
// answer does not wait, and a second call while it runs changes nothing.
void ner_prepare(EndpointContext& c, const Request& req, Response& res) {
  read_object_body(req);
  send_json(res, 200, ner_status_body(c.recognizer.prepare()));
}

}  // namespace orv::endpoints
