#include "host/app/configured_space.hpp"

#include <utility>

#include <fmt/format.h>

#include "host/app/handover.hpp"
#include "host/settings/desktop_config.hpp"

namespace halvex_desktop::configured_space {

namespace {

using platform::Error;
using Step = NotStarted::Step;
using Started = std::expected<sync_manager::SpaceSyncState, NotStarted>;

struct StoredSpace {
  desktop_config::DesktopSpaceConfig config;
  std::optional<std::string> token;
};

std::unexpected<NotStarted> not_started(Step step, Error error) {
  return std::unexpected(NotStarted{step, std::move(error)});
}

// Blocking.
std::expected<StoredSpace, NotStarted> read_space(std::string_view space_id) {
  auto config = desktop_config::load_config(space_id);
  if (!config) return not_started(Step::kSettingsUnreadable, std::move(config).error());
  if (!*config) return not_started(Step::kNotConfigured, Error("Configuração de space não encontrada"));
  auto token = desktop_config::load_token(space_id);
  if (!token) return not_started(Step::kTokenUnreadable, std::move(token).error());
  return StoredSpace{std::move(**config), std::move(*token)};
}

// Blocking: the engine's construction opens the state database.
Started build_and_start(const std::shared_ptr<AppState>& state, const std::shared_ptr<events::HostSink>& sink,
                        desktop_config::DesktopSpaceConfig config, std::string token,
                        const std::function<std::optional<std::string>()>& must_stop) {
  if (must_stop) {
    if (auto why = must_stop()) return not_started(Step::kStoppedBeforeBuild, Error(std::move(*why)));
  }
  const std::string space_id = config.space_id;
  auto started = state->sync->start(sink, std::move(config), std::move(token));
  if (!started) return not_started(Step::kStartFailed, std::move(started).error());
  // A hand-over that began while the engine was being built may have stopped the others before
  // this one had an entry: it must not stay behind the daemon's back.
  if (must_stop) {
    if (auto why = must_stop()) {
      state->sync->stop(space_id);
      return not_started(Step::kStoppedAfterBuild, Error(std::move(*why)));
    }
  }
  return std::move(*started);
}

}  // namespace

platform::runtime::Async<Started> start_configured_space(std::shared_ptr<AppState> state,
                                                         std::shared_ptr<events::HostSink> sink, std::string space_id,
                                                         StartSteps steps) {
  auto reading = platform::runtime::blocking([space_id] { return read_space(space_id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  if (!stored->token) co_return not_started(Step::kNoToken, Error("Token não encontrado"));

  if (steps.take_over) {
    auto takeover = handover::prepare_desktop_sync_takeover(state);
    co_await std::move(takeover);
  }
  auto building = platform::runtime::blocking(
      [state, sink, config = std::move(stored->config), token = std::move(*stored->token),
       must_stop = std::move(steps.must_stop)]() mutable {
        return build_and_start(state, sink, std::move(config), std::move(token), must_stop);
      });
  co_return co_await std::move(building);
}

std::expected<sync_core::engine::SyncEngine, std::string> open_engine_for(std::string_view space_id, TokenNeed need) {
  auto stored = read_space(space_id);
  if (!stored) {
    const NotStarted& why = stored.error();
    switch (why.step) {
      case Step::kSettingsUnreadable:
        return std::unexpected(fmt::format("ler config: {:#}", why.error));
      case Step::kTokenUnreadable:
        return std::unexpected(fmt::format("ler token: {:#}", why.error));
      default:
        return std::unexpected(why.error.outermost());
    }
  }
  if (!stored->token && need == TokenNeed::kRequired) {
    return std::unexpected(std::string("Token de sync ausente — reconfigura o space"));
  }
  sync_core::engine::EngineOptions options;
  options.recover_state_db = false;
  auto engine = sync_core::engine::SyncEngine::create(desktop_config::sync_config_for(stored->config),
                                                      stored->token.value_or(""), options);
  if (!engine) return std::unexpected(fmt::format("abrir engine: {:#}", engine.error()));
  return std::move(*engine);
}

}  // namespace halvex_desktop::configured_space
