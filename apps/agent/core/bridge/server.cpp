#include "bridge/server.h"

#include "bridge/agent_config.h"
#include "bridge/endpoints.h"
#include "bridge/http_edge.h"
#include "bridge/origin_policy.h"
#include "bridge/routes.h"
#include "bridge/vault_session.h"
#include "masking/public_bodies.h"
#include "masking/term_book.h"
#include "ner/recognizer_service.h"
#include "platform/platform.h"
#include "text/base64.h"
#include "text/messages.h"
#include "text/secret_bytes.h"
#include "vault/vault.h"

#include <httplib.h>

#include <stdexcept>

#include <array>
#include <cstdio>
#include <memory>

namespace orv {

std::string pairing_token() {
  // From the system's random source, so that a start does not load libcrypto (its first
  // real use does).
  std::array<std::uint8_t, 24> bytes{};
  if (!platform::system_random_bytes(bytes)) throw StartupError(msg::kRandomFailed);
  return base64url_encode_nopad(bytes);
}

namespace {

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
  void require_pair(const httplib::Request& req) const {
    const auto [first, last] = req.headers.equal_range(kPairHeader);
    const bool single = first != last && std::next(first) == last;
    const std::string& given = single ? first->second : pair_token_;
    if (!single || given.size() != pair_token_.size() ||
        !constant_time_equal(given.data(), pair_token_.data(), pair_token_.size())) {
      throw HttpError{401, msg::kPairingRequired};
    }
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
    // The route table's "refused before the body" column, by the same guard the handler
    // runs (its refusal answered in one place).
    admission.refuse_before_body = [this](BeforeBody when) {
      if (when == BeforeBody::kUnconfigured) session_.require_not_configured();
    };
    app_.set_hooks(std::move(admission),
                   [this](const httplib::Request& req, httplib::Response& res) { origins_.mark_answer(req, res); });
  }

  // Registers every row of the route table, in its order, each behind its guard: the
  // pairing test first, then (kUnlocked) the copy of the unlocked state. What a guard or
  // handler throws is answered by the edge.
  void register_routes() {
#if defined(__SANITIZE_ADDRESS__)
    // Under GCC's sanitizers a function's address is no constant: checked at start-up.
    if (!endpoints::guards_match_handlers()) throw std::logic_error("route table and handlers disagree");
#else
    static_assert(endpoints::guards_match_handlers());
#endif
    for (const Route& route : kRoutes) {
      const endpoints::AnyHandler handler = endpoints::handler_of(route.endpoint);
      const Guard guard = route.guard;
      auto run = [this, handler, guard](const httplib::Request& req, httplib::Response& res) {
        if (guard != Guard::kNone) require_pair(req);
        if (handler.plain != nullptr) {
          handler.plain(context_, req, res);
        } else {
          handler.unlocked(context_, req, res, session_.require_unlocked());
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
  TermBook terms_{*vault_, config_.keep_public_bodies ? &public_bodies() : nullptr};
  EndpointContext context_{*vault_, session_, recognizer_, recognizer_, config_.detectors, pair_token_, terms_};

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
    // only. An existing one keeps its mode, but one that another account owns or may
    // write to is refused: it could replace the database under the agent.
    if (config.data_dir.empty() || !platform::create_data_directory(config.data_dir)) {
      throw StartupError(msg::kDataDirFailed);
    }
    switch (platform::folder_trust(config.data_dir)) {
      case platform::FolderTrust::kOwn: break;
      case platform::FolderTrust::kForeignOwner: throw StartupError(msg::kDataDirForeign);
      case platform::FolderTrust::kOpenToOthers: throw StartupError(msg::kDataDirOpen);
      case platform::FolderTrust::kMissing:
      case platform::FolderTrust::kNotFolder: throw StartupError(msg::kDataDirFailed);
    }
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
