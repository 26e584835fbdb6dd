#include "server.h"

#include "base64.h"
#include "json_text.h"
#include "masking.h"
#include "messages.h"
#include "origin_policy.h"
#include "platform.h"
#include "secret_bytes.h"
#include "unicode_text.h"
#include "vault.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_set>

#ifndef ORV_DEFAULT_ORIGINS
#define ORV_DEFAULT_ORIGINS "https://orvanta.com.tr,https://www.orvanta.com.tr,https://203.0.113.24"
#endif

namespace orv {

// ---------------------------------------------------------------------------------
// Configuration

std::optional<std::string> process_env(const char* name) {
  return platform::environment_variable(name);
}

int parse_port(std::string_view text) {
  std::string_view s = trim_view(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 10 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw StartupError(msg::kBadPort);
  }
  long long value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (negative) value = -value;
  if (value < 1 || value > 65535) throw StartupError(msg::kBadPort);
  return static_cast<int>(value);
}

std::vector<std::string> parse_origins(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_view(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

AgentConfig load_config(const EnvLookup& env) {
  AgentConfig config;
  config.port = parse_port(env("ORV_AGENT_PORT").value_or(kDefaultPort));
  if (auto data = env("ORV_AGENT_DATA")) {
    config.data_dir = platform::utf8_path(*data);
  } else {
    const auto home = platform::home_directory();
    if (!home) throw StartupError(msg::kNoHome);
    config.data_dir = *home / kDataDirName;
  }
  config.allowed_origins = parse_origins(env("ORV_AGENT_ORIGINS").value_or(ORV_DEFAULT_ORIGINS));
  config.recognizer = recognizer_settings(env);
  return config;
}

std::string pairing_token() {
  std::array<std::uint8_t, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw StartupError(msg::kRandomFailed);
  }
  return base64url_encode_nopad(bytes);
}

std::string effective_user_id(const std::optional<std::string>& first,
                              const std::optional<std::string>& second) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return "local";
}

namespace {

// ---------------------------------------------------------------------------------
// HTTP plumbing

// The one error type of the HTTP edge: becomes {"detail": ...} with its status.
struct HttpError {
  int status;
  std::string detail;
};

bool holds_big_integer(const Json& v) {
  if (is_big_integer(v)) return true;
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (holds_big_integer(item)) return true;
    }
  }
  return false;
}

// Compact JSON as the library writes it, except that integers beyond 64 bits (kept as
// digits by the parser, e.g. in an imported slot set) are written as those digits.
void write_answer(std::string& out, const Json& v) {
  if (!holds_big_integer(v)) {
    out += v.dump();
  } else if (is_big_integer(v)) {
    out += *integer_text(v);
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ',';
      write_answer(out, v[i]);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += Json(key).dump();
      out += ':';
      write_answer(out, item);
    }
    out += '}';
  }
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  std::string text;
  write_answer(text, body);
  res.set_content(text, "application/json");
}

void send_detail(httplib::Response& res, int status, std::string_view detail) {
  Json body = Json::object();
  body["detail"] = detail;
  send_json(res, status, body);
}

// Host names this agent answers to; anything else is a page that rebound its own name
// to the loopback address and must not read the pairing token.
bool is_own_host(std::string_view host, int port) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
    h.resize(h.size() - suffix.size());
  }
  return h == "127.0.0.1" || h == "localhost";
}

bool is_json_media_type(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  std::string type(trim_view(content_type.substr(0, semi)));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

// Reads a request body as a JSON object. Only application/json is read: a browser sends
// text/plain and form bodies cross-site without a preflight.
Json read_object_body(const httplib::Request& req) {
  if (!req.has_header("Content-Type") || !is_json_media_type(req.get_header_value("Content-Type"))) {
    throw HttpError{415, msg::kUnsupportedMediaType};
  }
  Json body;
  try {
    body = parse_json(req.body);
  } catch (const JsonError&) {
    throw HttpError{400, msg::kBadBody};
  }
  if (!body.is_object()) throw HttpError{400, msg::kBadBody};
  return body;
}

// Member readers. An absent member takes the default; a member of another JSON type
// than the endpoint reads is refused rather than guessed at.
const Json* member(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const Json& obj, const char* name, std::string_view fallback) {
  const Json* v = member(obj, name);
  if (v == nullptr) return std::string(fallback);
  if (!v->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return v->get<std::string>();
}

// A text that may be missing: absent and null both give nullopt.
std::optional<std::string> optional_text_member(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw HttpError{400, msg::kWrongMemberType};
  return v->get<std::string>();
}


// Passwords are counted in code points, not bytes or UTF-16 units.
constexpr std::size_t kMinPasswordLength = 4;

struct Route {
  const char* method;
  const char* path;
};

// The route table, in registration order.
constexpr std::array kRoutes = {
    Route{"GET", "/health"},          Route{"POST", "/setup"},
    Route{"POST", "/unlock"},         Route{"POST", "/lock"},
    Route{"POST", "/change-password"}, Route{"POST", "/mask/text"},
    Route{"POST", "/mask/fields"},    Route{"POST", "/unmask/tokens"},
    Route{"GET", "/backup/export"},   Route{"POST", "/backup/import"},
    Route{"GET", "/ner/status"},      Route{"POST", "/ner/prepare"},
};

// ---------------------------------------------------------------------------------
// The bridge server

// Thread safety: `state_mu_` (the agent-state lock, not recursive) guards `state_`.
// Configuration, origins and the pairing token are fixed before serving and read
// without a lock. Lock order: state_mu_ may be held while calling the vault, never the
// reverse.
class BridgeServer {
 public:
  BridgeServer(AgentConfig config, std::unique_ptr<LocalVault> vault, std::string pair_token)
      : config_(std::move(config)),
        vault_(std::move(vault)),
        origins_(config_.allowed_origins),
        pair_token_(std::move(pair_token)),
        recognizer_(config_.recognizer) {
    install_layers();
    register_routes();
  }

  // Serves on 127.0.0.1 until stop() is called. Throws StartupError if the port cannot
  // be bound.
  void serve() {
    if (!app_.bind_to_port("127.0.0.1", config_.port)) throw StartupError(msg::kBindFailed);
    app_.listen_after_bind();
  }

  void stop() { app_.stop(); }

 private:
  struct Unlocked {
    SecretBytes master_key;
    std::optional<std::string> user_id;
  };

  // Constant-time comparison of the whole header value (a NUL inside it included): the
  // pairing token must not leak through timing. A request with the header twice is
  // refused rather than one of them chosen.
  void _require_pair(const httplib::Request& req) const {
    const auto [first, last] = req.headers.equal_range(kPairHeader);
    const bool single = first != last && std::next(first) == last;
    const std::string& given = single ? first->second : pair_token_;
    if (!single || given.size() != pair_token_.size() ||
        CRYPTO_memcmp(given.data(), pair_token_.data(), pair_token_.size()) != 0) {
      throw HttpError{401, msg::kPairingRequired};
    }
  }

  Unlocked _require_unlocked(const httplib::Request& req) {
    _require_pair(req);
    std::lock_guard lock(state_mu_);
    if (!state_.master_key) throw HttpError{423, msg::kVaultLocked};
    return Unlocked{state_.master_key->clone(), state_.user_id};
  }

  void health(const httplib::Request&, httplib::Response& res) {
    const bool configured = vault_->is_configured();
    bool unlocked;
    {
      std::lock_guard lock(state_mu_);
      unlocked = state_.master_key.has_value();
    }
    Json body = Json::object();
    body["ok"] = true;
    body["version"] = kAppVersion;
    body["configured"] = configured;
    body["unlocked"] = unlocked;
    body["pair_token"] = pair_token_;
    send_json(res, 200, body);
  }

  // Drops the master key and keeps the user; a body is ignored.
  void lock(const httplib::Request& req, httplib::Response& res) {
    _require_pair(req);
    {
      std::lock_guard lock(state_mu_);
      state_.master_key.reset();
    }
    send_json(res, 200, Json{{"ok", true}});
  }

  // ---- vault lifecycle ----

  void setup(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state_mu_);
    if (vault_->is_configured()) throw HttpError{409, msg::kAlreadyConfigured};
    const Json body = read_object_body(req);
    const std::string password = text_member(body, "password", "");
    std::optional<std::string> user_id = optional_text_member(body, "user_id");
    if (count_code_points(password) < kMinPasswordLength) {
      throw HttpError{400, msg::kPasswordTooShort};
    }
    const std::string recovery_code = generate_recovery_code();
    VaultKeys keys = new_vault_keys(password, recovery_code);
    vault_->set_meta("slots", keys.slots);
    vault_->set_meta("fingerprint", vault_fingerprint(keys.master_key));
    state_.master_key = std::move(keys.master_key);
    state_.user_id = std::move(user_id);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["recovery_code"] = recovery_code;
    send_json(res, 200, answer);
  }

  // Opens the master key with the recovery code when one is given, else the password;
  // the two paths never mix. Every failure is the caller's wrong-secret answer.
  static SecretBytes open_master_key(const Json& slots, const std::optional<std::string>& recovery_code,
                                     const std::string& password, const char* wrong_secret) {
    try {
      if (recovery_code && !recovery_code->empty()) return unlock_with_recovery(*recovery_code, slots);
      return unlock_with_password(password, slots);
    } catch (const std::exception&) {
      throw HttpError{401, wrong_secret};
    }
  }

  void unlock(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state_mu_);
    const std::optional<Json> slots = vault_->get_meta("slots");
    if (!slots || (slots->is_object() && slots->empty())) throw HttpError{404, msg::kNotConfigured};
    const Json body = read_object_body(req);
    const auto recovery_code = optional_text_member(body, "recovery_code");
    const std::string password = text_member(body, "password", "");
    std::optional<std::string> user_id = optional_text_member(body, "user_id");
    SecretBytes master_key = open_master_key(*slots, recovery_code, password, msg::kWrongSecret);
    state_.master_key = std::move(master_key);
    state_.user_id = std::move(user_id);
    send_json(res, 200, Json{{"ok", true}});
  }

  void change_password(const httplib::Request& req, httplib::Response& res) {
    _require_pair(req);
    std::lock_guard lock(state_mu_);
    const std::optional<Json> slots = vault_->get_meta("slots");
    const Json body = read_object_body(req);
    const auto recovery_code = optional_text_member(body, "recovery_code");
    const std::string current = text_member(body, "current_password", "");
    const std::string new_password = text_member(body, "new_password", "");
    if (!slots) throw HttpError{401, msg::kWrongCurrentSecret};
    const SecretBytes master_key =
        open_master_key(*slots, recovery_code, current, msg::kWrongCurrentSecret);
    if (count_code_points(new_password) < kMinPasswordLength) {
      throw HttpError{400, msg::kNewPasswordTooShort};
    }
    // The new slot takes the old one's place; every other slot stays as it was.
    vault_->set_meta("slots", add_slot(master_key, "password", new_password, *slots));
    send_json(res, 200, Json{{"ok", true}});
  }

  // ---- masking ----

  void mask_text_ep(const httplib::Request& req, httplib::Response& res) {
    const Unlocked guard = _require_unlocked(req);
    const Json body = read_object_body(req);
    const std::string text = text_member(body, "text", "");
    const std::string scope = text_member(body, "scope", "clients");
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    const MaskResult masked = mask_text(text, *vault_, user, scope, &recognizer_);
    // The answer is written without a DOM, which would copy the long text and write it
    // a character at a time; the bytes are those of send_json.
    std::string answer = "{\"masked_text\":";
    append_json_string(answer, masked.masked_text);
    answer += ",\"masked_count\":";
    answer += std::to_string(masked.count);
    answer += '}';
    res.status = 200;
    res.body = std::move(answer);  // set_content would copy the megabytes
    res.set_header("Content-Type", "application/json");
  }

  void mask_fields_ep(const httplib::Request& req, httplib::Response& res) {
    const Unlocked guard = _require_unlocked(req);
    const Json body = read_object_body(req);
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    const Json* fields = member(body, "fields");
    if (fields != nullptr && !is_empty_json(*fields) && !fields->is_object()) {
      throw HttpError{400, msg::kWrongMemberType};
    }

    // Every field is read and checked before the first token is made, so a refused
    // request records nothing.
    struct Field {
      std::string key;
      Json passthrough;  // the result when the value is empty
      std::string text;
      std::string scope;
      std::string type;
      bool empty = false;
    };
    std::vector<Field> work;
    if (fields != nullptr && fields->is_object()) {
      for (const auto& [key, spec] : fields->items()) {
        Field f;
        f.key = key;
        const Json empty_spec = Json::object();
        const Json& s = is_empty_json(spec) ? empty_spec : spec;
        if (!s.is_object()) throw HttpError{400, msg::kWrongMemberType};
        f.scope = text_member(s, "scope", "clients");
        f.type = optional_text_member(s, "type").value_or("");
        const Json* value = member(s, "value");
        const Json v = value == nullptr ? Json("") : *value;
        if (is_empty_json(v)) {
          f.empty = true;
          f.passthrough = v;
        } else if (v.is_string()) {
          f.text = v.get<std::string>();
        } else if (auto digits = integer_text(v)) {
          f.text = *digits;
        } else if (v.is_number_float()) {
          f.text = v.dump();
        } else {
          throw HttpError{400, msg::kWrongMemberType};
        }
        work.push_back(std::move(f));
      }
    }

    // Every field's tokens in one vault call: a request's new values cost one commit.
    std::vector<MaskInput> inputs;
    for (const Field& f : work) {
      if (!f.empty) inputs.push_back({f.text, f.scope, f.type});
    }
    std::vector<MaskResult> masked = mask_texts(inputs, *vault_, user, &recognizer_);
    Json results = Json::object();
    std::size_t next = 0;
    for (auto& f : work) {
      results[f.key] = f.empty ? std::move(f.passthrough) : Json(std::move(masked[next++].masked_text));
    }
    Json answer = Json::object();
    answer["fields"] = std::move(results);
    send_json(res, 200, answer);
  }

  void unmask_tokens_ep(const httplib::Request& req, httplib::Response& res) {
    const Unlocked guard = _require_unlocked(req);
    const Json body = read_object_body(req);
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    std::vector<std::string> tokens;
    if (const Json* list = member(body, "tokens"); list != nullptr && !is_empty_json(*list)) {
      if (!list->is_array()) throw HttpError{400, msg::kWrongMemberType};
      for (const auto& t : *list) {
        if (!t.is_string()) throw HttpError{400, msg::kWrongMemberType};
        tokens.push_back(t.get<std::string>());
      }
    }
    // With a scope the tokens are read in it alone; without one a token must mean the same
    // value in every scope that holds it.
    const std::optional<std::string> scope = optional_text_member(body, "scope");
    const TokenMap found = unmask_tokens(tokens, *vault_, user, scope);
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

  // ---- recognizer ----

  static Json ner_status_body(const RecognizerStatus& s) {
    Json body = Json::object();
    body["state"] = state_name(s.state);
    body["model"] = s.model;
    body["bytes_done"] = s.bytes_done;
    body["bytes_total"] = s.bytes_total;
    body["detail"] = s.detail;
    return body;
  }

  void ner_status(const httplib::Request& req, httplib::Response& res) {
    _require_pair(req);
    send_json(res, 200, ner_status_body(recognizer_.status()));
  }

  // Starts fetching and loading now (the desktop shell calls it at install time); the
  // answer does not wait, and a second call while it runs changes nothing.
  void ner_prepare(const httplib::Request& req, httplib::Response& res) {
    _require_pair(req);
    read_object_body(req);
    send_json(res, 200, ner_status_body(recognizer_.prepare()));
  }

  // ---- backup ----

  void backup_export(const httplib::Request& req, httplib::Response& res) {
    const Unlocked guard = _require_unlocked(req);
    const std::string user = effective_user_id(guard.user_id);
    const Json slots = vault_->get_meta("slots").value_or(Json(nullptr));
    Json rows = Json::array();
    for (auto& r : vault_->export_mappings(user)) {
      Json row = Json::object();
      row["scope"] = std::move(r.scope);
      row["entity_type"] = std::move(r.entity_type);
      row["token"] = std::move(r.token);
      row["real_value"] = std::move(r.real_value);
      row["created_at"] = std::move(r.created_at);
      rows.push_back(std::move(row));
    }
    const std::size_t count = rows.size();
    const std::string sealed = seal_blob(guard.master_key, to_ascii_json(rows));
    const Json fingerprint = vault_->get_meta("fingerprint").value_or(Json(nullptr));
    Json blob = Json::object();
    blob["v"] = 1;
    blob["slots"] = slots;
    blob["fingerprint"] = fingerprint;
    blob["mappings_ct"] = sealed;
    Json answer = Json::object();
    answer["blob"] = std::move(blob);
    answer["mapping_count"] = count;
    send_json(res, 200, answer);
  }

  void backup_import(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state_mu_);
    const Json body = read_object_body(req);
    const Json* user_member = member(body, "user_id");
    std::string user = "local";
    if (user_member != nullptr && !is_empty_json(*user_member)) {
      if (!user_member->is_string()) throw HttpError{400, msg::kWrongMemberType};
      user = user_member->get<std::string>();
    }
    // 1. The blob and its slot set.
    const Json* blob_member = member(body, "blob");
    const Json blob = blob_member == nullptr || is_empty_json(*blob_member) ? Json::object() : *blob_member;
    if (!blob.is_object()) throw std::runtime_error("backup blob is not an object");
    const Json* slots = member(blob, "slots");
    if (slots == nullptr || is_empty_json(*slots)) throw HttpError{400, msg::kInvalidBackup};
    // 2. Open the slot set; a secret of the wrong type is a wrong secret.
    SecretBytes master_key;
    try {
      const Json* code = member(body, "recovery_code");
      if (code != nullptr && !is_empty_json(*code)) {
        master_key = unlock_with_recovery(code->get<std::string>(), *slots);
      } else {
        const Json* pw = member(body, "password");
        const std::string password = pw == nullptr || pw->is_null() ? "" : pw->get<std::string>();
        master_key = unlock_with_password(password, *slots);
      }
    } catch (const std::exception&) {
      throw HttpError{401, msg::kWrongSecret};
    }
    // 3. The mappings; any failure here is the generic internal error and writes nothing.
    const Json* ct = member(blob, "mappings_ct");
    if (ct == nullptr || !ct->is_string()) throw std::runtime_error("backup without mappings");
    const SecretBytes plain = open_blob(master_key, ct->get<std::string>());
    if (!is_valid_utf8(plain.as_text())) throw std::runtime_error("mappings are not UTF-8");
    const Json rows = parse_json(plain.as_text());
    // 5.-7. Three separate commits, then the agent state.
    const LocalVault::ImportCounts imported = vault_->import_mappings(user, rows);
    vault_->set_meta("slots", *slots);
    const Json* fingerprint = member(blob, "fingerprint");
    vault_->set_meta("fingerprint", fingerprint == nullptr ? Json(nullptr) : *fingerprint);
    state_.master_key = std::move(master_key);
    state_.user_id = user;
    Json answer = Json::object();
    answer["ok"] = true;
    answer["restored"] = imported.restored;
    answer["skipped"] = imported.skipped;
    send_json(res, 200, answer);
  }

  void install_layers() {
    app_.set_payload_max_length(kMaxBodyBytes);
    // Not the library's default: that lets a second process share the port (SO_REUSEPORT)
    // instead of failing to start.
    app_.set_socket_options([](socket_t sock) {
      platform::set_listening_socket_options(static_cast<std::uintptr_t>(sock));
    });
    // Before routing: the host check, then the private-network hook, then the CORS
    // layer's preflight answers.
    app_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      for (auto [it, end] = req.headers.equal_range("Host"); it != end; ++it) {
        if (!is_own_host(it->second, config_.port)) {
          send_detail(res, 403, msg::kForeignHost);
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      if (origins_._pna_header(req, res) || origins_.answer_preflight(req, res)) {
        return httplib::Server::HandlerResponse::Handled;
      }
      // Bodies are read only with a length known in advance and as sent: a chunked or
      // compressed body could grow past the size limit while it is read. The unread body
      // stays in the socket, so the connection is closed after the refusal.
      if (req.has_header("Transfer-Encoding")) {
        send_detail(res, 411, msg::kLengthRequired);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity") {
        send_detail(res, 415, msg::kEncodedBody);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A body that no handler would read is refused unread: any web page may send
      // text/plain and form bodies cross-site without a preflight, each up to the size
      // limit, and the server would hold them in memory before a guard could refuse.
      // (/lock ignores its body and /setup answers 409 on a configured vault before it
      // looks at one; bodiless requests go on to their handlers.)
      if (req.method == "POST" && req.path != "/lock" && req.path != "/setup" &&
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0 &&
          !is_json_media_type(req.get_header_value("Content-Type"))) {
        send_detail(res, 415, msg::kUnsupportedMediaType);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    app_.set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { origins_.mark_answer(req, res); });
    app_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const HttpError& e) {
            send_detail(res, e.status, e.detail);
          } catch (...) {
            // Nothing of the failure reaches the answer: it may name stored data.
            send_detail(res, 500, msg::kInternalError);
          }
        });
    // The server's own refusals (unknown path, wrong method, unreadable request) get a
    // JSON body too; answers that already carry one are left alone.
    app_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      switch (res.status) {
        case 404: {
          std::string allow;
          for (const auto& r : kRoutes) {
            if (req.path == r.path) allow += (allow.empty() ? "" : ", ") + std::string(r.method);
          }
          if (allow.empty()) {
            send_detail(res, 404, msg::kNotFound);
          } else {
            res.set_header("Allow", allow);
            send_detail(res, 405, msg::kMethodNotAllowed);
          }
          break;
        }
        case 413: send_detail(res, 413, msg::kPayloadTooLarge); break;
        case 500: send_detail(res, 500, msg::kInternalError); break;
        default:
          if (res.status < 500) {
            send_detail(res, res.status, msg::kBadRequest);
          } else {
            send_detail(res, res.status, msg::kInternalError);
          }
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
  }

  void register_routes() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    app_.Get("/health", [this](Req req, Res res) { health(req, res); });
    app_.Post("/setup", [this](Req req, Res res) { setup(req, res); });
    app_.Post("/unlock", [this](Req req, Res res) { unlock(req, res); });
    app_.Post("/lock", [this](Req req, Res res) { lock(req, res); });
    app_.Post("/change-password", [this](Req req, Res res) { change_password(req, res); });
    app_.Post("/mask/text", [this](Req req, Res res) { mask_text_ep(req, res); });
    app_.Post("/mask/fields", [this](Req req, Res res) { mask_fields_ep(req, res); });
    app_.Post("/unmask/tokens", [this](Req req, Res res) { unmask_tokens_ep(req, res); });
    app_.Get("/backup/export", [this](Req req, Res res) { backup_export(req, res); });
    app_.Post("/backup/import", [this](Req req, Res res) { backup_import(req, res); });
    app_.Get("/ner/status", [this](Req req, Res res) { ner_status(req, res); });
    app_.Post("/ner/prepare", [this](Req req, Res res) { ner_prepare(req, res); });
  }

  static constexpr std::size_t kMaxBodyBytes = 256u * 1024u * 1024u;

  const AgentConfig config_;
  const std::unique_ptr<LocalVault> vault_;
  const OriginPolicy origins_;
  const std::string pair_token_;
  // Fetches and loads the recognizer in its own thread; destroyed after the server.
  RecognizerService recognizer_;

  std::mutex state_mu_;  // the agent-state lock
  struct AgentState {
    std::optional<SecretBytes> master_key;
    std::optional<std::string> user_id;
  } state_;  // guarded by state_mu_

  httplib::Server app_;
};

}  // namespace

int run() {
  platform::prepare_console();
  try {
    // 1. Configuration: port, then data directory, then origins.
    AgentConfig config = load_config(process_env);
    // 2. Data directory with its missing parents; an existing one is left as it is.
    {
      if (config.data_dir.empty() || !platform::create_data_directory(config.data_dir)) {
        throw StartupError(msg::kDataDirFailed);
      }
    }
    // 3. The one vault store.
    std::unique_ptr<LocalVault> vault;
    try {
      vault = std::make_unique<LocalVault>(config.data_dir / kDatabaseFileName);
    } catch (const std::exception&) {
      throw StartupError(msg::kDatabaseFailed);
    }
    platform::reuse_freed_memory();
    // 4.-8. Agent state with a fresh pairing token, the application, its origin policy
    // and routes.
    BridgeServer server(std::move(config), std::move(vault), pairing_token());
    platform::install_stop_handler([&server] { server.stop(); });
    // 9. Serve.
    server.serve();
    return 0;
  } catch (const StartupError& e) {
    std::fprintf(stderr, "orv-kasa-core: %s\n", e.what());
    return 1;
  }
}

}  // namespace orv
