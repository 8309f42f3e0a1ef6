#include "host/handover.hpp"

#include <csignal>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/daemon.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::handover {

namespace runtime = platform::runtime;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::handover");
  return log;
}

// The blocking unit operations end here: their failures are the unit module's to log, and a
// hand-over or take-over goes on without them.
Async<void> run_unit_operation(std::function<void()> operation) {
  try {
    auto job = runtime::blocking([operation]() { operation(); });
    co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->debug("[halvex] operação da unidade terminou mal: {}", e.what());
  } catch (const std::exception& e) {
    logger()->debug("[halvex] operação da unidade terminou mal: {}", e.what());
  }
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void stop_every_space(SyncManager& sync) {
  for (const auto& space : sync.snapshot_all()) sync.stop(space.space_id);
}

}  // namespace

Controls with_real_operations(Controls controls) {
  if (!controls.stop_unit_for_takeover) controls.stop_unit_for_takeover = [] { daemon::stop_for_desktop_takeover(); };
  if (!controls.start_unit_for_handoff) controls.start_unit_for_handoff = [] { daemon::start_for_handoff(); };
  if (!controls.unit_active) controls.unit_active = [] { return daemon::status().active; };
  return controls;
}

sync_manager::SpaceToStart space_to_start(const desktop_config::DesktopSpaceConfig& config) {
  return sync_manager::SpaceToStart{config.space_id, config.space_name, config.api_url, config.sync_dir,
                                    config.poll_interval_seconds};
}

Async<void> prepare_desktop_sync_takeover(std::shared_ptr<AppState> state) {
  state->takeovers.fetch_add(1);
  auto stop = run_unit_operation(state->handover_controls.stop_unit_for_takeover);
  co_await std::move(stop);
  auto settle = runtime::sleep_for(state->handover_controls.takeover_wait);
  co_await std::move(settle);
}

Async<void> auto_start_configured_spaces(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  if (!state->session.read()) {
    logger()->info("[halvex] ⏸ auto-start adiado — sem sessão activa");
    co_return;
  }
  auto takeover = prepare_desktop_sync_takeover(state);
  co_await std::move(takeover);

  auto listing = runtime::blocking([] { return desktop_config::list_configured_space_ids(); });
  const std::vector<std::string> ids = co_await std::move(listing);
  if (ids.empty()) {
    logger()->info("[halvex] ℹ️  nenhum space configurado — nada para auto-iniciar");
    co_return;
  }
  logger()->info("[halvex] 🟢 auto-iniciando sync de {} space(s)…", ids.size());
  for (const std::string& id : ids) {
    // Reading the files and building the engine touch the disk: off the runtime's workers.
    auto start = runtime::blocking([app, state, id]() -> void {
      auto config = desktop_config::load_config(id);
      if (!config) {
        logger()->warn("[halvex] auto-start ler config {}: {}", id, config.error().full());
        return;
      }
      if (!*config) return;
      auto token = desktop_config::load_token(id);
      if (!token) {
        logger()->warn("[halvex] auto-start ler token {}: {}", id, token.error().full());
        return;
      }
      if (!*token) {
        logger()->warn("[halvex] auto-start sem token para {} — abre o painel para reautenticar", id);
        return;
      }
      auto started = state->sync->start(app, space_to_start(**config), **token);
      if (!started) {
        logger()->warn("[halvex] ❌ auto-start space={}: {}", id, started.error().full());
        return;
      }
      logger()->info("[halvex] ✅ auto-start space={} status={}", id, sync_manager::debug_name(started->status));
    });
    co_await std::move(start);
  }
}

void resume_desktop_takeover(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  runtime::spawn(runtime::Runtime::shared().executor(), auto_start_configured_spaces(std::move(app), std::move(state)))
      .detach();
}

Async<void> daemon_activation_watcher(std::shared_ptr<AppState> state) {
  const auto unit_active = state->handover_controls.unit_active;
  auto first = runtime::blocking(unit_active);
  bool last = co_await std::move(first);
  for (;;) {
    auto pause = runtime::sleep_for(state->handover_controls.watch_interval);
    co_await std::move(pause);
    const std::uint64_t seen = state->takeovers.load();
    auto sample = runtime::blocking(unit_active);
    const bool now = co_await std::move(sample);
    if (state->takeovers.load() != seen) {
      // The desktop took sync over while the unit was being asked: what the sample saw is gone.
      logger()->debug("[halvex] amostra do daemon ignorada: o desktop retomou a sincronização");
      continue;
    }
    if (!last && now) {
      logger()->info("[halvex] daemon ativou enquanto desktop aberto — handover engines");
      auto handover = state->sync->stop_all_for_daemon_handover();
      co_await std::move(handover);
    }
    last = now;
  }
}

Async<void> handoff_to_daemon(std::shared_ptr<AppState> state) {
  const std::uint64_t seen = state->takeovers.load();
  auto stop_all = state->sync->stop_all_for_daemon_handover();
  co_await std::move(stop_all);
  if (state->takeovers.load() != seen) {
    logger()->info("[halvex] handover ao daemon cancelado — o desktop retomou a sincronização");
    co_return;
  }
  auto start = run_unit_operation(state->handover_controls.start_unit_for_handoff);
  co_await std::move(start);
}

void notify_running_in_background(AppHandle& app, AppState& state) {
  if (state.background_notice_sent.exchange(true)) return;
  try {
    app.emit("app:background", nlohmann::json{{"at", unix_millis_now()}}.dump());
  } catch (...) {
    // the page does not listen to it; the notice follows regardless
  }
  app.notify_reporting("Halvex continua a sincronizar",
                       "A app corre em segundo plano. Clica no ícone da bandeja para voltar, ou usa o menu Sair "
                       "para terminar.",
                       [](platform::Status shown) {
                         if (shown) {
                           logger()->info("[halvex] 🔕 notificação background enviada");
                         } else {
                           logger()->debug("[halvex] notificação background falhou: {}", shown.error().full());
                         }
                       });
}

Async<void> quit_stopping_sync(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  stop_every_space(*state->sync);
  app->request_exit(0);
  co_return;
}

Async<void> quit_handing_over(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto stop_all = state->sync->stop_all_for_daemon_handover();
  co_await std::move(stop_all);
  auto start = run_unit_operation(state->handover_controls.start_unit_for_handoff);
  co_await std::move(start);
  app->request_exit(0);
}

Async<void> end_on_signals(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto wait = signals.async_wait(boost::asio::use_awaitable);
  const int number = co_await std::move(wait);
  logger()->info("[halvex] sinal {} recebido — a parar a sincronização e a sair", number);
  state->quitting.exchange(true);
  auto quit = quit_stopping_sync(std::move(app), std::move(state));
  co_await std::move(quit);
}

}  // namespace halvex_desktop::handover
