#include "bridge/endpoints.h"

#include "bridge/http_edge.h"
#include "bridge/vault_session.h"
#include "masking/field_type.h"
#include "masking/masking.h"
#include "masking/term_book.h"
#include "masking/restore.h"
#include "text/json_reader.h"
#include "text/messages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

#include <deque>
#include <unordered_set>
#include <vector>

namespace orv::endpoints {
namespace {

// A /mask/fields body, read without a DOM: a DOM of 100,000 small members costs several
// times the body. Each field is one compact record whose views point into the body or the
// reader's arena, both kept until the answer is written. Every member is read and checked
// before any token is made, so that a refused request records nothing, and the faults are
// reported in the order the DOM's readers found them: a malformed body first, then the
// user id, then `fields`, then the fields in their order (a repeated name keeps its first
// place and takes its last value, as in the DOM).
class FieldRequests final : public MaskInputs {
 public:
  FieldRequests(const Request& req, const DetectorSet& detectors);

  const std::optional<std::string>& user_id() const { return user_id_; }
  std::size_t size() const override { return fields_.size(); }
  MaskInput at(std::size_t i) const override {
    const Field& f = fields_[i];
    if (f.passthrough) return {};
    return {f.text, scopes_[f.scope], types_[f.type]};
  }
  std::string_view key(std::size_t i) const { return fields_[i].key; }
  // The JSON of a value answered as it is (an empty one), else nullopt.
  std::optional<std::string_view> passthrough(std::size_t i) const {
    const Field& f = fields_[i];
    return f.passthrough ? std::optional(f.text) : std::nullopt;
  }

 private:
  enum class Fault : std::uint8_t { kNone, kWrongType, kBadFieldType };
  struct Field {
    std::string_view key;
    std::string_view text;    // the value's text, or the JSON of a value answered as it is
    std::uint32_t scope = 0;  // in scopes_
    std::uint32_t type = 0;   // in types_; 0 is untyped
    Fault fault = Fault::kNone;
    bool passthrough = false;
  };
  // What a member of an entry holds.
  struct Member {
    enum class Kind : std::uint8_t { kAbsent, kNull, kString, kOther } kind = Kind::kAbsent;
    std::string_view text;
  };

  void read_fields(JsonReader& r);
  Field read_entry(JsonReader& r);
  Fault value_of(JsonReader& r, Field& f);
  std::uint32_t intern(std::vector<std::string_view>& names, std::string_view name);
  // The place of `key` among the fields read, or fields_.size() when it is new (then added
  // to the set).
  std::size_t place_of(std::string_view key);

  const DetectorSet& detectors_;
  JsonReader::Arena arena_;
  std::optional<std::string> user_id_;
  std::deque<Field> fields_;  // in the body's order; grown without copies
  std::vector<std::uint64_t> places_;  // open addressing: hash tag << 32 | index + 1
  std::vector<std::string_view> scopes_{"clients"};
  std::vector<std::string_view> types_{""};
};

std::uint32_t FieldRequests::intern(std::vector<std::string_view>& names, std::string_view name) {
  // Requests name a few scopes and types: a linear search of the last few, else a
  // new entry (a request of many different names costs one entry per field, as before).
  const std::size_t from = names.size() > 8 ? names.size() - 8 : 0;
  for (std::size_t i = names.size(); i-- > from;) {
    if (names[i] == name) return static_cast<std::uint32_t>(i);
  }
  if (names[0] == name) return 0;
  names.push_back(name);
  return static_cast<std::uint32_t>(names.size() - 1);
}

std::size_t FieldRequests::place_of(std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  if ((fields_.size() + 1) * 2 > places_.size()) {
    std::vector<std::uint64_t> old = std::move(places_);
    places_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    const std::size_t mask = places_.size() - 1;
    for (const std::uint64_t v : old) {
      if (v == 0) continue;
      std::size_t i = std::hash<std::string_view>{}(fields_[static_cast<std::uint32_t>(v) - 1].key) & mask;
      while (places_[i] != 0) i = (i + 1) & mask;
      places_[i] = v;
    }
  }
  const std::size_t mask = places_.size() - 1;
  std::size_t i = hash & mask;
  for (; places_[i] != 0; i = (i + 1) & mask) {
    const std::uint64_t v = places_[i];
    const std::size_t at = static_cast<std::uint32_t>(v) - 1;
    if ((v >> 32) == tag && fields_[at].key == key) return at;
  }
  places_[i] = std::uint64_t{tag} << 32 | (std::uint64_t{fields_.size()} + 1);
  return fields_.size();
}

FieldRequests::FieldRequests(const Request& req, const DetectorSet& detectors) : detectors_(detectors) {
  if (!req.has_header("Content-Type") || !is_json_media_type(req.get_header_value("Content-Type"))) {
    throw HttpError{415, msg::kUnsupportedMediaType};
  }
  enum class Shape { kAbsent, kNull, kString, kOther } user = Shape::kAbsent;
  std::string_view user_text;
  bool fields_refused = false;
  try {
    JsonReader r(req.body, arena_);
    if (r.kind() != JsonReader::Kind::kObject) throw HttpError{400, msg::kBadBody};
    r.begin_object();
    for (std::string_view name; r.next_member(name);) {
      if (name == "user_id") {
        const JsonReader::Kind k = r.kind();
        if (k == JsonReader::Kind::kString) {
          user = Shape::kString;
          user_text = r.string();
        } else {
          user = k == JsonReader::Kind::kNull ? Shape::kNull : Shape::kOther;
          r.skip();
        }
      } else if (name == "fields") {
        fields_.clear();
        places_.clear();
        fields_refused = false;
        if (r.kind() == JsonReader::Kind::kObject) {
          read_fields(r);
        } else {
          fields_refused = !r.skip();
        }
      } else {
        r.skip();
      }
    }
    r.finish();
  } catch (const JsonError&) {
    throw HttpError{400, msg::kBadBody};
  }
  std::vector<std::uint64_t>().swap(places_);
  if (user == Shape::kOther) throw HttpError{400, msg::kWrongMemberType};
  if (user == Shape::kString) user_id_.emplace(user_text);
  if (fields_refused) throw HttpError{400, msg::kWrongMemberType};
  for (const Field& f : fields_) {
    if (f.fault == Fault::kWrongType) throw HttpError{400, msg::kWrongMemberType};
    if (f.fault == Fault::kBadFieldType) throw HttpError{400, msg::kBadFieldType};
  }
}

void FieldRequests::read_fields(JsonReader& r) {
  r.begin_object();
  for (std::string_view key; r.next_member(key);) {
    Field f = read_entry(r);
    f.key = key;
    const std::size_t at = place_of(key);
    if (at == fields_.size()) {
      fields_.push_back(f);
    } else {
      f.key = fields_[at].key;
      fields_[at] = f;
    }
  }
}

// One entry, with the fault the DOM's reader would have found first in it: its shape,
// its scope, its type, then its value.
FieldRequests::Field FieldRequests::read_entry(JsonReader& r) {
  Field f;
  if (r.kind() != JsonReader::Kind::kObject) {
    // A falsy entry is an empty one; any other that is no object is refused.
    if (r.skip()) {
      f.passthrough = true;
      f.text = "\"\"";
    } else {
      f.fault = Fault::kWrongType;
    }
    return f;
  }
  Member scope;
  Member type;
  // The value is read where it stands (a later repeat replaces it), with its fault.
  Field value;
  Fault value_fault = Fault::kNone;
  bool has_value = false;
  r.begin_object();
  for (std::string_view name; r.next_member(name);) {
    Member* m = name == "scope" ? &scope : name == "type" ? &type : nullptr;
    if (m != nullptr) {
      const JsonReader::Kind k = r.kind();
      if (k == JsonReader::Kind::kString) {
        *m = {Member::Kind::kString, r.string()};
      } else {
        *m = {k == JsonReader::Kind::kNull ? Member::Kind::kNull : Member::Kind::kOther, {}};
        r.skip();
      }
    } else if (name == "value") {
      value = Field();
      value_fault = value_of(r, value);
      has_value = true;
    } else {
      r.skip();
    }
  }
  if (scope.kind != Member::Kind::kAbsent && scope.kind != Member::Kind::kString) {
    f.fault = Fault::kWrongType;
    return f;
  }
  if (scope.kind == Member::Kind::kString) f.scope = intern(scopes_, scope.text);
  if (type.kind == Member::Kind::kOther) {
    f.fault = Fault::kWrongType;
    return f;
  }
  if (type.kind == Member::Kind::kString && !type.text.empty()) {
    if (!is_field_type(type.text, detectors_)) {
      f.fault = Fault::kBadFieldType;
      return f;
    }
    f.type = intern(types_, type.text);
  }
  if (!has_value) {
    f.passthrough = true;
    f.text = "\"\"";
    return f;
  }
  f.fault = value_fault;
  f.passthrough = value.passthrough;
  f.text = value.text;
  return f;
}

// The value member at the cursor: its text, or the JSON of a falsy value answered as it
// is, or the fault of a value of another type.
FieldRequests::Fault FieldRequests::value_of(JsonReader& r, Field& f) {
  switch (r.kind()) {
    case JsonReader::Kind::kString:
      f.text = r.string();
      if (f.text.empty()) {
        f.passthrough = true;
        f.text = "\"\"";
      }
      return Fault::kNone;
    case JsonReader::Kind::kNumber: {
      const Json v = r.number();
      if (is_falsy_json(v)) {
        f.passthrough = true;
        f.text = arena_.keep(v.dump());
      } else if (auto digits = integer_text(v)) {
        f.text = arena_.keep(*digits);
      } else {
        f.text = arena_.keep(v.dump());
      }
      return Fault::kNone;
    }
    case JsonReader::Kind::kNull:
    case JsonReader::Kind::kFalse:
    case JsonReader::Kind::kArray:
    case JsonReader::Kind::kObject: {
      const JsonReader::Kind k = r.kind();
      if (!r.skip()) return Fault::kWrongType;
      f.passthrough = true;
      f.text = k == JsonReader::Kind::kNull    ? "null"
               : k == JsonReader::Kind::kFalse ? "false"
               : k == JsonReader::Kind::kArray ? "[]"
                                               : "{}";
      return Fault::kNone;
    }
    case JsonReader::Kind::kTrue:
      r.skip();
      return Fault::kWrongType;
  }
  return Fault::kWrongType;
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
  const FieldRequests work(req, c.detectors);
  const std::string user = effective_user_id(guard.user_id, work.user_id());

  // Every field's tokens in one vault call: a request's new values cost one commit.
  NerState searched = NerState::kOff;
  const std::shared_ptr<const TermSet> terms = c.terms.for_user(user);
  const MaskedTexts masked = mask_texts_planned(work, c.vault, user, &c.names, &searched, c.detectors, terms.get());
  // The answer written as send_json writes it, in one piece of its length, each masked
  // text written from its pieces without being made.
  std::size_t length = 32;
  for (std::size_t i = 0; i < work.size(); ++i) {
    length += json_string_length(work.key(i)) + 2;
    if (const auto same = work.passthrough(i)) {
      length += same->size();
    } else {
      length += 2;
      masked.pieces(i, [&](std::string_view piece) { length += json_string_length(piece) - 2; });
    }
  }
  std::string answer;
  answer.reserve(length);
  answer += "{\"fields\":{";
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i > 0) answer += ',';
    append_json_string(answer, work.key(i));
    answer += ':';
    if (const auto same = work.passthrough(i)) {
      answer += *same;
    } else {
      answer += '"';
      masked.pieces(i, [&](std::string_view piece) { append_json_chars(answer, piece); });
      answer += '"';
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
