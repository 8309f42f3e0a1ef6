#include "host/app/window_handlers.hpp"

#include "host/app/handover.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::window_handlers {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::window");
  return log;
}

}  // namespace

bool on_main_window_close(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state) {
  if (!state || state->quitting.load()) return false;
  if (state->tray_available.load()) {
    if (app->has_main_window()) app->hide_main();
    state->tasks.spawn(handover::handoff_to_daemon(app, state));
    handover::notify_running_in_background(*app, *state);
    return true;
  }
  logger()->info("[halvex] tray indisponível — handoff ao core daemon antes de fechar");
  // The daemon must find the spaces free, and systemctl may take its time: the window goes away
  // at once and the rest happens off the GUI thread, ending the application when it is done.
  state->quitting.exchange(true);
  if (app->has_main_window()) app->hide_main();
  state->tasks.spawn(handover::quit_handing_over(app, state));
  return true;
}

void on_second_instance(AppHandle& app) {
  logger()->info("[halvex] 2ª instância tentou abrir — focando a janela existente");
  if (app.has_main_window()) app.show_main(true);
}

}  // namespace halvex_desktop::window_handlers
