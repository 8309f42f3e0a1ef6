#include "host/app_state.hpp"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "halvex_desktop/build_info.hpp"
#include "platform/log.hpp"

namespace halvex_desktop {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::app_state");
  return instance;
}

std::optional<session::AuthSession> restore_session() {
  auto stored = session::load_auth_session();
  if (!stored) {
    logger()->warn("⚠️  sessão em disco inválida ou ilegível: {}", stored.error());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  logger()->info("🔐 Sessão restaurada a partir do disco");
  return session::session_from_stored(**stored);
}

std::shared_ptr<platform::http::Client> build_http_client() {
  try {
    platform::http::ClientOptions options;
    options.user_agent = std::string(build::kUserAgent);
    return std::make_shared<platform::http::Client>(std::move(options));
  } catch (const std::exception&) {
    return std::make_shared<platform::http::Client>();
  }
}

}  // namespace

AppState::AppState(std::shared_ptr<platform::http::Client> http_client, std::shared_ptr<SyncManager> sync_manager,
                   std::optional<session::AuthSession> restored, handover::Controls controls)
    : http(std::move(http_client)),
      sync(std::move(sync_manager)),
      session(std::move(restored)),
      handover_controls(handover::with_real_operations(std::move(controls))) {}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<SyncManager> sync, handover::Controls controls) {
  auto restored = restore_session();
  auto http = build_http_client();
  return std::shared_ptr<AppState>(new AppState(std::move(http), std::move(sync), std::move(restored), std::move(controls)));
}

}  // namespace halvex_desktop
