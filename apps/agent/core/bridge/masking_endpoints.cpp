#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"
#include "masking/field_type.h"
#include "masking/masking.h"
#include "masking/term_book.h"
#include "masking/restore.h"
#include "text/messages.h"

#include <deque>
#include <unordered_set>
#include <vector>

namespace orv::endpoints {
namespace {

// The members of a /mask/fields body, read and checked before any token is made so that
// a refused request records nothing. Everything points into the parsed body, which
// outlives it, so that 100,000 fields cost no copy of their texts.
struct FieldRequests {
  struct Field {
    std::string_view key;
    const Json* passthrough = nullptr;  // the result when the value is empty, else nullptr
  };
  std::vector<Field> fields;       // in the body's order
  std::vector<MaskInput> inputs;   // the fields with a value, in the same order
  std::deque<std::string> numbers;  // the texts of values that are numbers
};

// A caller's type becomes part of a token sent to the cloud: it must read as a token's
// type and carry no value that the detectors in use would mask.
FieldRequests read_field_requests(const Json& body, const DetectorSet& detectors) {
  static const Json kEmptyText("");
  static const Json kEmptyEntry = Json::object();
  static const std::string kDefaultScope = "clients";
  FieldRequests out;
  const Json* fields = member(body, "fields");
  if (fields == nullptr || is_falsy_json(*fields)) return out;
  if (!fields->is_object()) throw HttpError{400, msg::kWrongMemberType};
  out.fields.reserve(fields->size());
  for (const auto& [key, entry] : fields->get_ref<const Json::object_t&>()) {
    const Json& s = is_falsy_json(entry) ? kEmptyEntry : entry;
    if (!s.is_object()) throw HttpError{400, msg::kWrongMemberType};
    MaskInput in;
    const Json* scope = member(s, "scope");
    if (scope != nullptr && !scope->is_string()) throw HttpError{400, msg::kWrongMemberType};
    in.scope = scope == nullptr ? kDefaultScope : scope->get_ref<const std::string&>();
    if (const Json* type = member(s, "type"); type != nullptr && !type->is_null()) {
      if (!type->is_string()) throw HttpError{400, msg::kWrongMemberType};
      in.type = type->get_ref<const std::string&>();
    }
    if (!in.type.empty() && !is_field_type(in.type, detectors)) throw HttpError{400, msg::kBadFieldType};
    const Json* value = member(s, "value");
    const Json& v = value == nullptr ? kEmptyText : *value;
    if (is_falsy_json(v)) {
      out.fields.push_back({key, &v});
      continue;
    }
    if (v.is_string()) {
      in.text = v.get_ref<const std::string&>();
    } else if (auto digits = integer_text(v)) {
      in.text = out.numbers.emplace_back(std::move(*digits));
    } else if (v.is_number_float()) {
      in.text = out.numbers.emplace_back(v.dump());
    } else {
      throw HttpError{400, msg::kWrongMemberType};
    }
    out.fields.push_back({key, nullptr});
    out.inputs.push_back(in);
  }
  return out;
}

// A text member moved out of the body, so that a long text stands in memory once.
std::string take_text_member(Json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return {};
  if (!it->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return std::move(it->get_ref<std::string&>());
}

// The answer's `ner`: whether names were searched.
const char* ner_member(NerState searched) {
  switch (searched) {
    case NerState::kReady: return "ready";
    case NerState::kOff: return "off";
    default: return "failed";
  }
}

}  // namespace

void mask_text(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  // The body's bytes, its text and the masked text are each as long as the request: each
  // is given back as soon as the next stands, so that no more than two are held at once.
  Json body = take_object_body(req);
  std::string text = take_text_member(body, "text");
  const std::string scope = text_member(body, "scope", "clients");
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  body = Json();
  NerState searched = NerState::kOff;
  // A recognizer that cannot search names when it must: NerUnavailable, nothing recorded.
  const std::shared_ptr<const TermSet> terms = c.terms.for_user(user);
  MaskResult masked = orv::mask_text(text, c.vault, user, scope, &c.names, &searched, c.detectors, terms.get());
  std::string().swap(text);
  // The answer is written without a DOM, which would copy the long text and write it
  // a character at a time; the bytes are those of send_json.
  std::string answer = "{\"masked_text\":";
  // Room for the members after the text too: growing the answer would copy it.
  answer.reserve(answer.size() + json_string_length(masked.masked_text) + 64);
  append_json_string(answer, masked.masked_text);
  std::string().swap(masked.masked_text);
  answer += ",\"masked_count\":";
  answer += std::to_string(masked.count);
  answer += ",\"ner\":\"";
  answer += ner_member(searched);
  answer += "\"}";
  res.status = 200;
  res.body = std::move(answer);  // set_content would copy the megabytes
  res.set_header("Content-Type", "application/json");
}

void mask_fields(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  const Json body = take_object_body(req);
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  FieldRequests work = read_field_requests(body, c.detectors);

  // Every field's tokens in one vault call: a request's new values cost one commit.
  NerState searched = NerState::kOff;
  const std::shared_ptr<const TermSet> terms = c.terms.for_user(user);
  std::vector<MaskResult> masked =
      mask_texts(work.inputs, c.vault, user, &c.names, &searched, c.detectors, terms.get());
  std::vector<MaskInput>().swap(work.inputs);
  // The answer written as send_json writes it, in one piece of its length, without a DOM
  // of every member beside it.
  std::size_t length = 32;
  for (std::size_t i = 0, next = 0; i < work.fields.size(); ++i) {
    const FieldRequests::Field& f = work.fields[i];
    length += json_string_length(f.key) + 2;
    length += f.passthrough != nullptr ? f.passthrough->dump().size() : json_string_length(masked[next++].masked_text);
  }
  std::string answer;
  answer.reserve(length);
  answer += "{\"fields\":{";
  for (std::size_t i = 0, next = 0; i < work.fields.size(); ++i) {
    const FieldRequests::Field& f = work.fields[i];
    if (i > 0) answer += ',';
    append_json_string(answer, f.key);
    answer += ':';
    if (f.passthrough != nullptr) {
      answer += f.passthrough->dump();
    } else {
      append_json_string(answer, masked[next].masked_text);
      std::string().swap(masked[next++].masked_text);
    }
  }
  answer += "},\"ner\":\"";
  answer += ner_member(searched);
  answer += "\"}";
  res.status = 200;
  res.body = std::move(answer);
  res.set_header("Content-Type", "application/json");
}

void unmask_tokens(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  const Json body = read_object_body(req);
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  std::vector<std::string> tokens;
  if (const Json* list = member(body, "tokens"); list != nullptr && !is_falsy_json(*list)) {
    if (!list->is_array()) throw HttpError{400, msg::kWrongMemberType};
    for (const auto& t : *list) {
      if (!t.is_string()) throw HttpError{400, msg::kWrongMemberType};
      tokens.push_back(t.get<std::string>());
    }
  }
  // With a scope the tokens are read in it alone; without one a token must mean the same
  // value in every scope that holds it.
  const std::optional<std::string> scope = optional_text_member(body, "scope");
  const TokenMap found = orv::unmask_tokens(tokens, c.vault, user, scope);
  Json map = Json::object();
  std::unordered_set<std::string_view> known;
  for (const auto& [token, value] : found) {
    map[token] = value;
    known.insert(token);
  }
  Json missing = Json::array();
  for (const auto& t : tokens) {
    if (!known.contains(t)) missing.push_back(t);
  }
  Json answer = Json::object();
  answer["map"] = std::move(map);
  answer["missing"] = std::move(missing);
  send_json(res, 200, answer);
}

// The answer is written as it is built: a restored text can be as large as a masked one.
void unmask_text(EndpointContext& c, const Request& req, Response& res, const UnlockedState& guard) {
  Json body = take_object_body(req);
  std::string text = take_text_member(body, "text");
  const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
  const std::optional<std::string> scope = optional_text_member(body, "scope");
  body = Json();
  RestoreResult r = restore_text(text, c.vault, user, scope);
  std::string().swap(text);
  std::string answer = "{\"text\":";
  std::size_t length = answer.size() + json_string_length(r.text) + 96;
  for (const std::string& u : r.unknown) length += json_string_length(u) + 1;
  answer.reserve(length);
  append_json_string(answer, r.text);
  std::string().swap(r.text);
  answer += ",\"restored\":";
  answer += std::to_string(r.restored);
  answer += ",\"bent\":";
  answer += std::to_string(r.bent);
  answer += ",\"unknown\":[";
  for (std::size_t i = 0; i < r.unknown.size(); ++i) {
    if (i > 0) answer += ',';
    append_json_string(answer, r.unknown[i]);
  }
  answer += "]}";
  res.status = 200;
  res.body = std::move(answer);
  res.set_header("Content-Type", "application/json");
}

}  // namespace orv::endpoints
