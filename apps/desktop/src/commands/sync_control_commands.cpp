#include "commands/sync_control_commands.hpp"

#include <exception>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "host/app/configured_space.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands::sync_control");
  return instance;
}

}  // namespace

Async<Reply> space_sync_start(std::shared_ptr<const Services> services, std::string space_id) {
  using Step = configured_space::NotStarted::Step;
  configured_space::StartSteps steps;
  steps.take_over = true;
  auto starting =
      configured_space::start_configured_space(services->state, services->app, std::move(space_id), std::move(steps));
  const auto started = co_await std::move(starting);
  if (started) co_return sync_manager::to_json(*started);
  const configured_space::NotStarted& why = started.error();
  switch (why.step) {
    case Step::kSettingsUnreadable:
      co_return std::unexpected(fmt::format("ler config: {}", why.error));
    case Step::kNotConfigured:
      co_return std::unexpected(std::string("Configuração não encontrada para este space. Configure primeiro."));
    case Step::kTokenUnreadable:
      co_return std::unexpected(fmt::format("ler token: {}", why.error));
    case Step::kNoToken:
      co_return std::unexpected(std::string("Token não encontrado. Reconfigure o space."));
    default:
      co_return std::unexpected(fmt::format("iniciar sync: {:#}", why.error));
  }
}

Reply space_sync_stop(const Services& services, const std::string& space_id) {
  services.state->sync->stop(space_id);
  return Json(nullptr);
}

Reply space_sync_state(const Services& services, const std::string& space_id) {
  return sync_manager::to_json(services.state->sync->snapshot(space_id));
}

Reply space_sync_state_all(const Services& services) {
  Json out = Json::array();
  for (const auto& state : services.state->sync->snapshot_all()) out.push_back(sync_manager::to_json(state));
  return out;
}

Reply space_sync_manifest_snapshot(const Services& services, const std::string& space_id) {
  return sync_manager::to_json(services.state->sync->progress_snapshot(space_id));
}

namespace {

// The GUI's answer to a hide; a second answer (the GUI after the time-out) is dropped.
using HideAnswer = platform::runtime::Channel<platform::Status>;

platform::runtime::Async<void> answer_after(std::shared_ptr<HideAnswer> answer, std::chrono::milliseconds wait) {
  auto sleeping = platform::runtime::sleep_for(wait);
  co_await std::move(sleeping);
  answer->try_send(platform::fail(fmt::format("a janela principal não respondeu em {} s", wait.count() / 1000)));
}

}  // namespace

Async<Reply> window_hide(std::shared_ptr<const Services> services) {
  const auto executor = executor_of(*services);
  auto answer = std::make_shared<HideAnswer>(executor, 1);
  // A GUI loop that never turns again must not hold the page's call for ever.
  const platform::runtime::Task time_out =
      platform::runtime::spawn(executor, answer_after(answer, services->window_answer_wait));
  // Without a tray a hidden window has no way back but starting the program again: it is minimised.
  auto answered = [answer](platform::Status hidden) { answer->try_send(std::move(hidden)); };
  if (!services->state || services->state->tray_available.load()) {
    services->app->hide_main_reporting(std::move(answered));
  } else {
    services->app->minimize_main_reporting(std::move(answered));
  }
  auto receiving = answer->receive();
  const std::optional<platform::Status> hidden = co_await std::move(receiving);
  if (hidden && !*hidden) co_return std::unexpected(fmt::format("hide: {}", hidden->error()));
  co_return Json(nullptr);
}

Async<Reply> quit_app(std::shared_ptr<const Services> services) {
  services->state->quitting.exchange(true);
  // Every space, whatever its status; returns once the aborted runs let go of their locks.
  auto stopping = services->state->sync->stop_all_for_daemon_handover();
  co_await std::move(stopping);
  auto starting = platform::runtime::blocking(pool_or_shared(services->daemon.blocking_pool),
                                              [unit = services->state->daemon_unit] { return unit->start_for_handoff(); });
  try {
    if (!co_await std::move(starting)) {
      logger()->warn("[halvex] o daemon não arrancou — a sincronização pára até o desktop voltar a arrancar");
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->warn("[halvex] arranque do daemon ao sair terminou mal: {}", e.what());
  } catch (const std::exception& e) {
    logger()->warn("[halvex] arranque do daemon ao sair terminou mal: {}", e.what());
  }
  services->app->request_exit(0);
  co_return Json(nullptr);
}

}  // namespace halvex_desktop::commands
