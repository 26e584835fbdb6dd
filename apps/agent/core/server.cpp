#include "server.h"

#include "base64.h"
#include "json_text.h"
#include "messages.h"
#include "origin_policy.h"
#include "platform.h"
#include "secret_bytes.h"
#include "unicode_text.h"
#include "vault.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#ifndef ORV_DEFAULT_ORIGINS
#define ORV_DEFAULT_ORIGINS "https://orvanta.com.tr,https://www.orvanta.com.tr,https://203.0.113.24"
#endif

namespace orv {

// ---------------------------------------------------------------------------------
// Configuration

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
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
    config.data_dir = std::filesystem::path(*data);
  } else {
    const auto home = platform::home_directory();
    if (!home) throw StartupError(msg::kNoHome);
    config.data_dir = *home / kDataDirName;
  }
  config.allowed_origins = parse_origins(env("ORV_AGENT_ORIGINS").value_or(ORV_DEFAULT_ORIGINS));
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

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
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
  const std::string suffix = ":" + std::to_string(port);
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
[[maybe_unused]] Json read_object_body(const httplib::Request& req) {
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

struct Route {
  const char* method;
  const char* path;
};

// The route table, in registration order.
constexpr std::array kRoutes = {
    Route{"GET", "/health"},
    Route{"POST", "/lock"},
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
        pair_token_(std::move(pair_token)) {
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

  // Constant-time comparison: the pairing token must not leak through timing.
  void _require_pair(const httplib::Request& req) const {
    const std::string given = req.get_header_value(kPairHeader);
    if (given.size() != pair_token_.size() ||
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

  void install_layers() {
    app_.set_payload_max_length(kMaxBodyBytes);
    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a
    // second process share the port instead of failing to start. TCP_NODELAY is inherited
    // by accepted sockets, so small keep-alive answers are not held back by Nagle.
    app_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes);
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&yes), sizeof yes);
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
    app_.Post("/lock", [this](Req req, Res res) { lock(req, res); });
  }

  static constexpr std::size_t kMaxBodyBytes = 256u * 1024u * 1024u;

  const AgentConfig config_;
  const std::unique_ptr<LocalVault> vault_;
  const OriginPolicy origins_;
  const std::string pair_token_;

  std::mutex state_mu_;  // the agent-state lock
  struct AgentState {
    std::optional<SecretBytes> master_key;
    std::optional<std::string> user_id;
  } state_;  // guarded by state_mu_

  httplib::Server app_;
};

}  // namespace

int run() {
  try {
    // 1. Configuration: port, then data directory, then origins.
    AgentConfig config = load_config(process_env);
    // 2. Data directory with its missing parents; an existing one is left as it is.
    {
      std::error_code ec;
      if (config.data_dir.empty()) throw StartupError(msg::kDataDirFailed);
      std::filesystem::create_directories(config.data_dir, ec);
      if (ec || !std::filesystem::is_directory(config.data_dir)) {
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
