/*
 * Describes the tray icon and turns its menu choices and clicks into window and sync actions.
 * build_tray gives the backend two callbacks that forward to handle_menu_event and
 * handle_tray_event. Both bring the window back through show_and_resume, which also resumes the
 * desktop's take-over of sync. Work on sync is spawned as tasks of the state, so the handlers
 * return to the GUI thread without waiting for it.
 */
#include "host/app/tray_handlers.hpp"

#include <utility>

#include "host/app/handover.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::tray {

namespace runtime = platform::runtime;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::tray");
  return log;
}

runtime::Async<void> stop_running_spaces(std::shared_ptr<AppState> state) {
  for (const auto& space : state->sync->snapshot_all()) {
    // Works on a snapshot: a space that begins running after it was taken is not stopped here.
    if (space.status == sync_manager::SyncStatus::kRunning) state->sync->stop(space.space_id);
  }
  logger()->info("⏹️  todas as syncs paradas via tray");
  co_return;
}

void show_and_resume(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state, bool unminimise) {
  if (!app->has_main_window()) return;
  app->show_main(unminimise);
  if (state) handover::resume_desktop_takeover(app, state);
}

}  // namespace

TrayDescription product_tray() {
  const MenuEntry separator{};
  return TrayDescription{"halvex-tray",
                         "Halvex — a sincronizar em segundo plano",
                         "emblem-synchronizing",
                         {{kShow, "Mostrar janela"},
                          {kHide, "Esconder janela"},
                          separator,
                          {kStopAll, "Parar todas as sincronizações"},
                          separator,
                          {kQuit, "Sair (pára sincronização)"}}};
}

platform::Status build_tray(TrayBackend& backend, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  // Both callbacks hold their own shares of app and state, keeping the two alive for as long as
  // the backend keeps the callbacks.
  auto on_menu = [app, state](std::string id) { handle_menu_event(app, state, id); };
  auto on_icon = [app, state](IconEvent event) { handle_tray_event(app, state, event); };
  if (auto shown = backend.show(product_tray(), std::move(on_menu), std::move(on_icon)); !shown) return shown;
  logger()->info("📌 Tray icon registado");
  return {};
}

void handle_menu_event(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                       std::string_view id) {
  if (id == kShow) {
    show_and_resume(app, state, true);
  } else if (id == kHide) {
    // Only the window is hidden; unlike on_main_window_close, this spawns no hand-over to the
    // daemon.
    if (app->has_main_window()) app->hide_main();
  } else if (id == kStopAll) {
    if (state) state->tasks.spawn(stop_running_spaces(state));
  } else if (id == kQuit) {
    logger()->info("👋 a sair via tray");
    if (!state) {
      app->request_exit(0);
      return;
    }
    // Set before the work that ends the process, so the exit rule and the close handler see it.
    state->quitting.exchange(true);
    // The exit request comes from this task once the spaces are stopped, not from here.
    state->tasks.spawn(handover::quit_stopping_sync(app, state));
  }
}

void handle_tray_event(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                       const IconEvent& event) {
  // A left click reported as kDown and then kUp acts once, on the kUp; reacting to both would hide
  // the window and show it again.
  if (event.kind != IconEvent::Kind::kClick || event.button != IconEvent::Button::kLeft ||
      event.state != IconEvent::ButtonState::kUp) {
    return;
  }
  if (!app->has_main_window()) return;
  // An unknown visibility counts as hidden, so the click shows the window.
  if (app->is_main_visible().value_or(false)) {
    app->hide_main();
    return;
  }
  show_and_resume(app, state, false);
}

}  // namespace halvex_desktop::tray
