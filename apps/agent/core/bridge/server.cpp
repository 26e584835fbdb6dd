#include "bridge/server.h"

#include "text/base64.h"
#include "bridge/http_edge.h"
#include "text/json_text.h"
#include "masking/masking.h"
#include "masking/restore.h"
#include "text/messages.h"
#include "bridge/origin_policy.h"
#include "bridge/routes.h"
#include "platform/platform.h"
#include "platform/shared_library_table.h"
#include "text/secret_bytes.h"
#include "text/unicode_text.h"
#include "vault/vault.h"
#include "bridge/vault_session.h"
#include "crypto/key_slots.h"
#include "crypto/sealed_blob.h"

#include <httplib.h>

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
#include <variant>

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
  // From the system's random source, so that a start does not load libcrypto (its first
  // real use does).
  std::array<std::uint8_t, 24> bytes{};
  if (!platform::system_random_bytes(bytes)) throw StartupError(msg::kRandomFailed);
  return base64url_encode_nopad(bytes);
}

std::string effective_user_id(const std::optional<std::string>& first,
                              const std::optional<std::string>& second) {
  if (first && !first->empty()) return *first;
  if (second && !second->empty()) return *second;
  return "local";
}

namespace {

// One member of a /mask/fields body, read and checked before any token is made so that
// a refused request records nothing.
struct FieldRequest {
  std::string key;
  Json passthrough;  // the result when the value is empty
  std::string text;
  std::string scope;
  std::string type;
  bool empty = false;
};

// A caller's type becomes part of a token sent to the cloud: brackets or spaces in it
// would let one token pass for another, or for text around it.
bool is_field_type(std::string_view type) {
  if (!is_valid_utf8(type) || count_code_points(type) > 64) return false;
  for (std::size_t pos = 0; pos < type.size();) {
    const char32_t c = next_code_point(type, pos);
    if (c == '[' || c == ']' || is_space_char(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::vector<FieldRequest> read_field_requests(const Json& body) {
  const Json* fields = member(body, "fields");
  if (fields == nullptr || is_falsy_json(*fields)) return {};
  if (!fields->is_object()) throw HttpError{400, msg::kWrongMemberType};
  std::vector<FieldRequest> out;
  for (const auto& [key, entry] : fields->items()) {
    FieldRequest f;
    f.key = key;
    const Json empty_entry = Json::object();
    const Json& s = is_falsy_json(entry) ? empty_entry : entry;
    if (!s.is_object()) throw HttpError{400, msg::kWrongMemberType};
    f.scope = text_member(s, "scope", "clients");
    f.type = optional_text_member(s, "type").value_or("");
    if (!is_field_type(f.type)) throw HttpError{400, msg::kBadFieldType};
    const Json* value = member(s, "value");
    const Json v = value == nullptr ? Json("") : *value;
    if (is_falsy_json(v)) {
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
    out.push_back(std::move(f));
  }
  return out;
}

// ---------------------------------------------------------------------------------
// The bridge server

// Thread safety: configuration, origins and the pairing token are fixed before serving
// and read without a lock; the agent state and its locks belong to `session_`.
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
    if (!app_.bind_loopback("127.0.0.1", config_.port)) throw StartupError(msg::kBindFailed);
    app_.listen_after_bind();
  }

  // The recognizer first: masking requests that wait for it end at once (refused,
  // nothing recorded), so that the server's workers are free to be joined.
  void stop() {
    recognizer_.stop();
    app_.stop();
  }

 private:
  // Constant-time comparison of the whole header value (a NUL inside it included): the
  // pairing token must not leak through timing. A request with the header twice is
  // refused rather than one of them chosen.
  void _require_pair(const httplib::Request& req) const {
    const auto [first, last] = req.headers.equal_range(kPairHeader);
    const bool single = first != last && std::next(first) == last;
    const std::string& given = single ? first->second : pair_token_;
    if (!single || given.size() != pair_token_.size() ||
        !constant_time_equal(given.data(), pair_token_.data(), pair_token_.size())) {
      throw HttpError{401, msg::kPairingRequired};
    }
  }

  // How a lifecycle route reads its secret. kStrict (/unlock, /change-password): a missing
  // or null recovery code is none, a missing password is empty, and a member of any other
  // type makes the request malformed (400), whichever is used. kLenient (/backup/import,
  // whose members count as absent when falsy): a falsy recovery code is none, a missing or
  // null password is empty, only the member used is read, and one of another type than
  // text is a wrong secret (401 from the session) rather than a malformed request.
  enum class SecretReading { kStrict, kLenient };

  // The recovery code when one is given, else `password_member`.
  static Secret read_secret(const Json& body, const char* password_member, SecretReading reading) {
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
    s.recovery_code = text("recovery_code", lenient, true);
    if (lenient && (s.recovery_code || s.unreadable)) return s;
    s.password = text(password_member, false, lenient).value_or("");
    return s;
  }

  // ---- handlers: read the request, call, answer ----

  void health(const httplib::Request&, httplib::Response& res) {
    const bool configured = vault_->is_configured();
    Json body = Json::object();
    body["ok"] = true;
    body["version"] = kAppVersion;
    body["configured"] = configured;
    body["unlocked"] = session_.is_unlocked();
    body["pair_token"] = pair_token_;
    send_json(res, 200, body);
  }

  // Drops the master key and keeps the user; a body is ignored.
  void lock(const httplib::Request&, httplib::Response& res) {
    session_.lock();
    send_json(res, 200, Json{{"ok", true}});
  }

  void setup(const httplib::Request& req, httplib::Response& res) {
    session_.require_not_configured();
    const Json body = read_object_body(req);
    const std::string password = text_member(body, "password", "");
    std::optional<std::string> user_id = optional_text_member(body, "user_id");
    Json answer = Json::object();
    answer["ok"] = true;
    answer["recovery_code"] = session_.setup(password, std::move(user_id));
    send_json(res, 200, answer);
  }

  void unlock(const httplib::Request& req, httplib::Response& res) {
    session_.require_configured();
    const Json body = read_object_body(req);
    const Secret secret = read_secret(body, "password", SecretReading::kStrict);
    std::optional<std::string> user_id = optional_text_member(body, "user_id");
    session_.unlock(secret, std::move(user_id));
    send_json(res, 200, Json{{"ok", true}});
  }

  void change_password(const httplib::Request& req, httplib::Response& res) {
    const Json body = read_object_body(req);
    const Secret current = read_secret(body, "current_password", SecretReading::kStrict);
    const std::string new_password = text_member(body, "new_password", "");
    session_.change_password(current, new_password);
    send_json(res, 200, Json{{"ok", true}});
  }

  // ---- masking ----

  // The answer's `ner`: whether names were searched.
  static const char* ner_member(NerState searched) {
    switch (searched) {
      case NerState::kReady: return "ready";
      case NerState::kOff: return "off";
      default: return "failed";
    }
  }

  // Masking that could not search names when it had to: nothing was recorded, and the
  // panel may ask again (when that is known, after Retry-After).
  // A browser shows the panel Retry-After only when the answer exposes it.
  static void refuse_masking(httplib::Response& res, const NerUnavailable& e) {
    send_detail(res, 503, e.what());
    if (e.retry_after) {
      res.set_header("Retry-After", std::to_string(*e.retry_after));
      res.set_header("Access-Control-Expose-Headers", "Retry-After");
    }
  }

  void mask_text_ep(const httplib::Request& req, httplib::Response& res, const UnlockedState& guard) {
    const Json body = read_object_body(req);
    const std::string text = text_member(body, "text", "");
    const std::string scope = text_member(body, "scope", "clients");
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    NerState searched = NerState::kOff;
    MaskResult masked;
    try {
      masked = mask_text(text, *vault_, user, scope, &recognizer_, &searched);
    } catch (const NerUnavailable& e) {
      refuse_masking(res, e);
      return;
    }
    // The answer is written without a DOM, which would copy the long text and write it
    // a character at a time; the bytes are those of send_json.
    std::string answer = "{\"masked_text\":";
    append_json_string(answer, masked.masked_text);
    answer += ",\"masked_count\":";
    answer += std::to_string(masked.count);
    answer += ",\"ner\":\"";
    answer += ner_member(searched);
    answer += "\"}";
    res.status = 200;
    res.body = std::move(answer);  // set_content would copy the megabytes
    res.set_header("Content-Type", "application/json");
  }

  void mask_fields_ep(const httplib::Request& req, httplib::Response& res, const UnlockedState& guard) {
    const Json body = read_object_body(req);
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    std::vector<FieldRequest> work = read_field_requests(body);

    // Every field's tokens in one vault call: a request's new values cost one commit.
    std::vector<MaskInput> inputs;
    for (const FieldRequest& f : work) {
      if (!f.empty) inputs.push_back({f.text, f.scope, f.type});
    }
    NerState searched = NerState::kOff;
    std::vector<MaskResult> masked;
    try {
      masked = mask_texts(inputs, *vault_, user, &recognizer_, &searched);
    } catch (const NerUnavailable& e) {
      refuse_masking(res, e);
      return;
    }
    Json results = Json::object();
    std::size_t next = 0;
    for (auto& f : work) {
      results[f.key] = f.empty ? std::move(f.passthrough) : Json(std::move(masked[next++].masked_text));
    }
    Json answer = Json::object();
    answer["fields"] = std::move(results);
    answer["ner"] = ner_member(searched);
    send_json(res, 200, answer);
  }

  void unmask_tokens_ep(const httplib::Request& req, httplib::Response& res, const UnlockedState& guard) {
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

  // Puts the values back into a whole answer; records nothing. Written without a DOM, as
  // /mask/text's answer is.
  void unmask_text_ep(const httplib::Request& req, httplib::Response& res, const UnlockedState& guard) {
    const Json body = read_object_body(req);
    const std::string text = text_member(body, "text", "");
    const std::string user = effective_user_id(guard.user_id, optional_text_member(body, "user_id"));
    const std::optional<std::string> scope = optional_text_member(body, "scope");
    const RestoreResult r = restore_text(text, *vault_, user, scope);
    std::string answer = "{\"text\":";
    append_json_string(answer, r.text);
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

  // ---- recognizer ----

  static Json ner_status_body(const RecognizerStatus& s) {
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

  void ner_status(const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, ner_status_body(recognizer_.status()));
  }

  // Starts fetching and loading now (the desktop shell calls it at install time); the
  // answer does not wait, and a second call while it runs changes nothing.
  void ner_prepare(const httplib::Request& req, httplib::Response& res) {
    read_object_body(req);
    send_json(res, 200, ner_status_body(recognizer_.prepare()));
  }

  // ---- backup ----

  void backup_export(const httplib::Request&, httplib::Response& res, const UnlockedState& guard) {
    ExportedBackup backup = session_.export_backup(guard, effective_user_id(guard.user_id));
    Json answer = Json::object();
    answer["blob"] = std::move(backup.blob);
    answer["mapping_count"] = backup.mapping_count;
    send_json(res, 200, answer);
  }

  // The import's members are absent when falsy (its rules); see read_secret for its secret.
  void backup_import(const httplib::Request& req, httplib::Response& res) {
    const Json body = read_object_body(req);
    const std::string user = text_unless_falsy(body, "user_id").value_or("local");
    const Secret secret = read_secret(body, "password", SecretReading::kLenient);
    const LocalVault::ImportCounts imported = session_.import_backup(member(body, "blob"), secret, user);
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
    Admission admission;
    admission.port = config_.port;
    admission.answer_preflight = [this](const httplib::Request& req, httplib::Response& res) {
      return origins_.answer_private_network_preflight(req, res) || origins_.answer_preflight(req, res);
    };
    // /setup answers 409 on a configured vault before it looks at a body.
    admission.refuse_before_body = [this](const Route& route) -> std::optional<HttpError> {
      if (route.endpoint == Endpoint::kSetup && vault_->is_configured()) return HttpError{409, msg::kAlreadyConfigured};
      return std::nullopt;
    };
    app_.set_hooks(std::move(admission),
                   [this](const httplib::Request& req, httplib::Response& res) { origins_.mark_answer(req, res); });
    // The server's own refusals (an unreadable request, a body over the limit) get a JSON
    // body too; answers that already carry one are left alone.
    app_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      switch (res.status) {
        case 404: send_detail(res, 404, msg::kNotFound); break;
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

  // A handler of a kNone or kPair route, and one of a kUnlocked route, which works with
  // the state its guard copied.
  using Handler = void (BridgeServer::*)(const httplib::Request&, httplib::Response&);
  using UnlockedHandler = void (BridgeServer::*)(const httplib::Request&, httplib::Response&, const UnlockedState&);
  using AnyHandler = std::variant<Handler, UnlockedHandler>;

  static constexpr AnyHandler handler_of(Endpoint e) {
    switch (e) {
      case Endpoint::kHealth: return &BridgeServer::health;
      case Endpoint::kSetup: return &BridgeServer::setup;
      case Endpoint::kUnlock: return &BridgeServer::unlock;
      case Endpoint::kLock: return &BridgeServer::lock;
      case Endpoint::kChangePassword: return &BridgeServer::change_password;
      case Endpoint::kMaskText: return &BridgeServer::mask_text_ep;
      case Endpoint::kMaskFields: return &BridgeServer::mask_fields_ep;
      case Endpoint::kUnmaskTokens: return &BridgeServer::unmask_tokens_ep;
      case Endpoint::kUnmaskText: return &BridgeServer::unmask_text_ep;
      case Endpoint::kBackupExport: return &BridgeServer::backup_export;
      case Endpoint::kBackupImport: return &BridgeServer::backup_import;
      case Endpoint::kNerStatus: return &BridgeServer::ner_status;
      case Endpoint::kNerPrepare: return &BridgeServer::ner_prepare;
    }
    return Handler{};
  }

  // A route's guard column and its handler's kind agree: a kUnlocked route's handler can
  // only be called with the state of an unlocked vault, and no other handler takes one.
  static constexpr bool guards_match_handlers() {
    for (const Route& r : kRoutes) {
      if (std::holds_alternative<UnlockedHandler>(handler_of(r.endpoint)) != (r.guard == Guard::kUnlocked)) return false;
    }
    return true;
  }

  // The one mapping of the session's refusals to answers.
  static HttpError answer_for(Refusal r) {
    switch (r) {
      case Refusal::kLocked: return {423, msg::kVaultLocked};
      case Refusal::kAlreadyConfigured: return {409, msg::kAlreadyConfigured};
      case Refusal::kPasswordTooShort: return {400, msg::kPasswordTooShort};
      case Refusal::kNotConfigured: return {404, msg::kNotConfigured};
      case Refusal::kWrongSecret: return {401, msg::kWrongSecret};
      case Refusal::kWrongCurrentSecret: return {401, msg::kWrongCurrentSecret};
      case Refusal::kNewPasswordTooShort: return {400, msg::kNewPasswordTooShort};
      case Refusal::kInvalidBackup: return {400, msg::kInvalidBackup};
    }
    return {500, msg::kInternalError};
  }

  // Registers every row of the route table, in its order, each behind its guard: the
  // pairing test first, then (kUnlocked) the copy of the unlocked state.
  void register_routes() {
    static_assert(guards_match_handlers());
    for (const Route& route : kRoutes) {
      const AnyHandler handler = handler_of(route.endpoint);
      const Guard guard = route.guard;
      auto run = [this, handler, guard](const httplib::Request& req, httplib::Response& res) {
        try {
          if (guard != Guard::kNone) _require_pair(req);
          if (const auto* plain = std::get_if<Handler>(&handler)) {
            (this->*(*plain))(req, res);
          } else {
            (this->*std::get<UnlockedHandler>(handler))(req, res, session_.require_unlocked());
          }
        } catch (const SessionError& e) {
          throw answer_for(e.refusal);
        } catch (const LibraryUnavailable& e) {
          throw HttpError{500, e.reason};
        } catch (const VaultError& e) {
          if (e.problem != VaultProblem::kDiskFull) throw;
          throw HttpError{500, msg::kVaultDiskFull};
        }
      };
      if (std::string_view(route.method) == "GET") {
        app_.Get(route.path, run);
      } else {
        app_.Post(route.path, run);
      }
    }
  }

  const AgentConfig config_;
  const std::unique_ptr<LocalVault> vault_;
  const OriginPolicy origins_;
  const std::string pair_token_;
  // Fetches and loads the recognizer in its own thread; destroyed after the server.
  RecognizerService recognizer_;

  VaultSession session_{*vault_};

  EdgeServer app_;
};

}  // namespace

int run() {
  platform::prepare_process();
  platform::prepare_console();
  try {
    // 1. Configuration: port, then data directory, then origins.
    AgentConfig config = load_config(process_env);
    // 2. Data directory with its missing parents; made here, it is open to its owner
    // only. An existing one keeps its mode, but one that others may write to is refused:
    // they could replace the database under the agent.
    if (config.data_dir.empty() || !platform::create_data_directory(config.data_dir)) {
      throw StartupError(msg::kDataDirFailed);
    }
    if (platform::writable_by_others(config.data_dir)) throw StartupError(msg::kDataDirOpen);
    // 3. The one vault store. The database and its journal files hold real values: they
    // are limited to the owner at every start, also when an older file was left open.
    const std::filesystem::path db_path = config.data_dir / kDatabaseFileName;
    const auto restrict_files = [&db_path] {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = db_path;
        file += suffix;
        std::error_code ec;
        if (std::filesystem::exists(file, ec) && !platform::restrict_to_owner(file)) {
          throw StartupError(msg::kDatabaseFailed);
        }
      }
    };
    restrict_files();
    std::unique_ptr<LocalVault> vault;
    try {
      vault = std::make_unique<LocalVault>(db_path);
    } catch (const std::exception&) {
      throw StartupError(msg::kDatabaseFailed);
    }
    restrict_files();
    // Backup and sync tools copy the database file without its log: two seconds after the
    // last write the file holds everything answered.
    vault->checkpoint_when_idle(std::chrono::seconds(2));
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
