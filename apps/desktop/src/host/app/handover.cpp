#include "host/app/handover.hpp"

#include <csignal>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/app/configured_space.hpp"
#include "host/daemon/daemon_unit.hpp"
#include "host/sync/events.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::handover {

namespace runtime = platform::runtime;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::handover");
  return log;
}

// The blocking unit operations end here: their failures are the unit module's to log, and a
// hand-over or take-over goes on without them. One that ends abnormally answers `otherwise`.
template <class T>
Async<T> run_unit_operation(std::function<T()> operation, T otherwise) {
  try {
    auto job = runtime::blocking([operation]() { return operation(); });
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->debug("[halvex] operação da unidade terminou mal: {}", e.what());
  } catch (const std::exception& e) {
    logger()->debug("[halvex] operação da unidade terminou mal: {}", e.what());
  }
  co_return otherwise;
}

Async<void> run_unit_operation(std::function<void()> operation) {
  auto done = run_unit_operation<bool>(
      [operation] {
        operation();
        return true;
      },
      false);
  co_await std::move(done);
}

// The unit's operations as blocking jobs.
std::function<void()> stop_unit(const std::shared_ptr<AppState>& state) {
  return [unit = state->daemon_unit] { unit->stop_for_takeover(); };
}
std::function<bool()> start_unit(const std::shared_ptr<AppState>& state) {
  return [unit = state->daemon_unit] { return unit->start_for_handoff(); };
}

// Whether a daemon can take sync over now, or why not.
Async<platform::Status> daemon_ready(std::shared_ptr<AppState> state) {
  auto asked = run_unit_operation<platform::Status>([unit = state->daemon_unit] { return unit->ready_for_handoff(); },
                                                    platform::fail("a verificação do daemon falhou"));
  co_return co_await std::move(asked);
}

// Why an auto-start must start no further engine, if it must.
std::optional<std::string_view> start_interrupted(const AppState& state, std::uint64_t handovers_seen) {
  if (state.quitting.load()) return "a aplicação está a sair";
  if (state.handovers.load() != handovers_seen) return "o sync foi entregue ao daemon";
  return std::nullopt;
}

// Starts one configured space as the auto-start does. False when the auto-start must stop here
// (see start_interrupted).
Async<bool> auto_start_space(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::string id,
                             std::uint64_t handovers_seen) {
  using Step = configured_space::NotStarted::Step;
  configured_space::StartSteps steps;
  steps.must_stop = [state, handovers_seen]() -> std::optional<std::string> {
    if (const auto why = start_interrupted(*state, handovers_seen)) return std::string(*why);
    return std::nullopt;
  };
  auto starting = configured_space::start_configured_space(state, app, id, std::move(steps));
  const auto started = co_await std::move(starting);
  if (started) {
    logger()->info("[halvex] ✅ auto-start space={} status={}", id, sync_manager::debug_name(started->status));
    co_return true;
  }
  const configured_space::NotStarted& why = started.error();
  switch (why.step) {
    case Step::kSettingsUnreadable:
      logger()->warn("[halvex] auto-start ler config {}: {}", id, why.error.full());
      co_return true;
    case Step::kNotConfigured:
      co_return true;
    case Step::kTokenUnreadable:
      logger()->warn("[halvex] auto-start ler token {}: {}", id, why.error.full());
      co_return true;
    case Step::kNoToken:
      logger()->warn("[halvex] auto-start sem token para {} — abre o painel para reautenticar", id);
      co_return true;
    case Step::kStartFailed:
      logger()->warn("[halvex] ❌ auto-start space={}: {}", id, why.error.full());
      co_return true;
    case Step::kStoppedBeforeBuild:
      logger()->info("[halvex] auto-start interrompido antes de space={}: {}", id, why.error.outermost());
      co_return false;
    case Step::kStoppedAfterBuild:
      logger()->info("[halvex] auto-start interrompido em space={}: {}", id, why.error.outermost());
      co_return false;
  }
  co_return true;
}

// Starts `ids` one after the other.
Async<void> start_spaces(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, std::vector<std::string> ids,
                         std::uint64_t handovers_seen) {
  for (const std::string& id : ids) {
    auto start = auto_start_space(app, state, id, handovers_seen);
    if (!co_await std::move(start)) co_return;
  }
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Async<void> prepare_desktop_sync_takeover(std::shared_ptr<AppState> state) {
  state->takeovers.fetch_add(1);
  auto stop = run_unit_operation(stop_unit(state));
  co_await std::move(stop);
  auto settle = runtime::sleep_for(state->timings.takeover_wait);
  co_await std::move(settle);
}

Async<void> auto_start_configured_spaces(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  if (!state->session.read()) {
    logger()->info("[halvex] ⏸ auto-start adiado — sem sessão activa");
    co_return;
  }
  // Read before the take-over: a hand-over that comes while the unit is being stopped wins.
  const std::uint64_t handovers_seen = state->handovers.load();
  if (const auto why = start_interrupted(*state, handovers_seen)) {
    logger()->info("[halvex] auto-start interrompido: {}", *why);
    co_return;
  }
  auto takeover = prepare_desktop_sync_takeover(state);
  co_await std::move(takeover);

  auto listing = runtime::blocking([] { return desktop_config::list_configured_space_ids(); });
  std::vector<std::string> ids = co_await std::move(listing);
  if (ids.empty()) {
    logger()->info("[halvex] ℹ️  nenhum space configurado — nada para auto-iniciar");
    co_return;
  }
  logger()->info("[halvex] 🟢 auto-iniciando sync de {} space(s)…", ids.size());
  auto starting = start_spaces(std::move(app), std::move(state), std::move(ids), handovers_seen);
  co_await std::move(starting);
}

void resume_desktop_takeover(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto& tasks = state->tasks;
  tasks.spawn(auto_start_configured_spaces(std::move(app), std::move(state)));
}

Async<void> daemon_activation_watcher(std::shared_ptr<AppState> state) {
  const std::function<bool()> unit_active = [unit = state->daemon_unit] { return unit->is_active(); };
  auto first = runtime::blocking(unit_active);
  bool last = co_await std::move(first);
  for (;;) {
    auto pause = runtime::sleep_for(state->timings.watch_interval);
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
      state->handovers.fetch_add(1);
      auto handover = state->sync->stop_all_for_daemon_handover();
      co_await std::move(handover);
    }
    last = now;
  }
}

Async<bool> hand_sync_to_daemon(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                std::function<bool()> start_daemon, std::uint64_t takeovers_seen) {
  state->handovers.fetch_add(1);
  auto stop_all = state->sync->stop_all_for_daemon_handover();
  std::vector<std::string> were_running = co_await std::move(stop_all);
  if (state->takeovers.load() != takeovers_seen) {
    logger()->info("[halvex] handover ao daemon cancelado — o desktop retomou a sincronização");
    co_return false;
  }
  auto start = run_unit_operation<bool>(std::move(start_daemon), false);
  const bool daemon_runs = co_await std::move(start);
  // Read after the start: a take-over that began while the unit was starting may have found it
  // not yet active and left it to run beside the desktop's engines.
  if (state->takeovers.load() != takeovers_seen) {
    logger()->info("[halvex] handover ao daemon cancelado — o desktop retomou a sincronização");
    if (daemon_runs) {
      auto stop = run_unit_operation(stop_unit(state));
      co_await std::move(stop);
    }
    co_return false;
  }
  if (daemon_runs) co_return true;
  if (state->quitting.load()) co_return false;
  logger()->warn("[halvex] ⚠️  o daemon não assumiu o sync — o desktop retoma {} space(s)", were_running.size());
  const std::uint64_t handovers_seen = state->handovers.load();
  auto takeover = prepare_desktop_sync_takeover(state);
  co_await std::move(takeover);
  auto restart = start_spaces(std::move(app), std::move(state), std::move(were_running), handovers_seen);
  co_await std::move(restart);
  co_return false;
}

Async<void> handoff_to_daemon(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // Before anything of the hand-over: the user may bring the window back while the daemon is asked.
  const std::uint64_t takeovers_seen = state->takeovers.load();
  auto asking = daemon_ready(state);
  const platform::Status ready = co_await std::move(asking);
  if (!ready) {
    logger()->info("[halvex] sem daemon para assumir o sync ({}) — o desktop continua a sincronizar com a janela "
                   "escondida",
                   ready.error().full());
    co_return;
  }
  auto handing = hand_sync_to_daemon(std::move(app), state, start_unit(state), takeovers_seen);
  co_await std::move(handing);
}

void notify_running_in_background(AppHandle& app, AppState& state) {
  if (state.background_notice_sent.exchange(true)) return;
  try {
    app.emit(events::kAppBackground, nlohmann::json{{"at", unix_millis_now()}}.dump());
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
  state->sync->stop_all();
  app->request_exit(0);
  co_return;
}

namespace {

Async<void> fail_after(std::shared_ptr<runtime::Channel<platform::Status>> answer, std::chrono::milliseconds wait) {
  auto sleeping = runtime::sleep_for(wait);
  co_await std::move(sleeping);
  answer->try_send(platform::fail("sem resposta do serviço de notificações"));
}

}  // namespace

Async<void> tell_sync_stops(std::shared_ptr<AppHandle> app, std::chrono::milliseconds limit) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto answer = std::make_shared<runtime::Channel<platform::Status>>(executor, 1);
  // A notification service that never answers must not hold the end of the process.
  const runtime::Task time_out = runtime::spawn(executor, fail_after(answer, limit));
  app->notify_reporting(std::string(kSyncStopsTitle), std::string(kSyncStopsBody),
                        [answer](platform::Status shown) { answer->try_send(std::move(shown)); });
  auto receiving = answer->receive();
  const std::optional<platform::Status> shown = co_await std::move(receiving);
  if (shown && *shown) {
    logger()->info("[halvex] 🔔 aviso enviado: a sincronização pára até o desktop voltar a arrancar");
  } else {
    logger()->warn("[halvex] aviso de sincronização parada não mostrado: {}",
                   shown ? shown->error().full() : std::string("canal fechado"));
  }
}

Async<void> quit_handing_over(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  auto asking = daemon_ready(state);
  const platform::Status ready = co_await std::move(asking);
  bool sync_goes_on = static_cast<bool>(ready);
  if (!ready) {
    logger()->warn("[halvex] sem daemon para assumir o sync ({}) — a sincronização pára até o desktop voltar a "
                   "arrancar",
                   ready.error().full());
  }
  state->handovers.fetch_add(1);
  auto stop_all = state->sync->stop_all_for_daemon_handover();
  co_await std::move(stop_all);
  if (ready) {
    auto start = run_unit_operation<bool>(start_unit(state), false);
    if (!co_await std::move(start)) {
      logger()->warn("[halvex] o daemon não arrancou — a sincronização pára até o desktop voltar a arrancar");
      sync_goes_on = false;
    }
  }
  // The window is gone already: the person learns it from the desktop, before the process ends.
  if (!sync_goes_on) {
    auto telling = tell_sync_stops(app, kSyncStopsNoticeWait);
    co_await std::move(telling);
  }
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
