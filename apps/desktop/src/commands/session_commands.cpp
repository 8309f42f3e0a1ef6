#include "commands/session_commands.hpp"

#include <fmt/format.h>

#include "host/sync/events.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"
#include "sync_core/user_api.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::session");
  return instance;
}

}  // namespace

std::expected<session::AuthSession, std::string> require_session(const AppState& state) {
  auto held = state.session.read();
  if (!held) return std::unexpected(std::string(kNotSignedIn));
  return std::move(*held);
}

Json session_reply(const session::AuthSession& session, CallScope scope) {
  Json out = Json::object();
  out["api_url"] = session.api_url;
  out["usk_token"] = scope.remote ? std::string() : session.usk_token;
  out["user_id"] = session.user_id;
  out["email"] = session.email;
  return out;
}

Async<Reply> auth_login(std::shared_ptr<const Services> services, CallScope scope, std::optional<std::string> api_url,
                        std::string usk_token) {
  // A remote page signs in only against the build's own service: the address is not its to choose.
  std::string base = services->constants.api_base_url;
  if (!scope.remote && api_url && !platform::unicode::trim(*api_url).empty()) base = *api_url;

  const std::string token(platform::unicode::trim(usk_token));
  if (token.empty()) co_return std::unexpected(std::string("Token vazio"));

  auto checking = sync_core::user_api::fetch_me(*services->state->http, base, token);
  auto me = co_await std::move(checking);
  if (!me) {
    co_return std::unexpected(fmt::format("Falha ao validar token: {}", sync_core::api::user_message(me.error())));
  }

  session::AuthSession fresh{.api_url = base, .usk_token = token, .user_id = me->user_id, .email = me->email};
  // Stored before it is held: a session in memory always survives a restart.
  if (auto saved = session::save_auth_session(session::session_to_stored(fresh)); !saved) {
    co_return std::unexpected(fmt::format("Não foi possível guardar a sessão em disco: {}", saved.error()));
  }
  services->state->session.replace(fresh);
  if (services->auto_start) services->auto_start();
  co_return session_reply(fresh, scope);
}

Reply auth_logout(const Services& services) {
  AppState& state = *services.state;
  if (auto cleared = session::clear_auth_session(); !cleared) {
    logger()->warn("⚠️  ao apagar ficheiro de sessão: {}", cleared.error());
  }
  state.session.replace(std::nullopt);
  const std::vector<sync_manager::SpaceSyncState> stopped = state.sync->snapshot_all();
  state.sync->stop_all();
  for (const auto& space : stopped) {
    logger()->info("[halvex] 🚪 logout — sync do space={} parado", space.space_id);
    if (!services.app) continue;
    Json payload = Json::object();
    payload["space_id"] = space.space_id;
    services.app->emit(events::kSyncStopped, platform::json::compact(payload));
  }
  return Json(nullptr);
}

Reply auth_current(const AppState& state, CallScope scope) {
  auto held = state.session.read();
  if (!held) return Json(nullptr);
  return session_reply(*held, scope);
}

}  // namespace halvex_desktop::commands
