/*
 * Starts the desktop's side of sync, brings up the tray and decides whether the process may end.
 * setup_hook spawns the take-over from the daemon, tries to show the tray, then spawns the
 * auto-start and the daemon watch, which keeps the blocking unit work off the GUI thread. Success
 * with the tray is recorded in the state's tray_available, which exit_allowed later reads together
 * with quitting.
 */
#include "host/app/startup.hpp"

#include <utility>

#include <fmt/format.h>

#include "halvex_desktop/build_info.hpp"
#include "host/app/handover.hpp"
#include "platform/log.hpp"

namespace halvex_desktop::startup {

namespace runtime = platform::runtime;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::startup");
  return log;
}

// Quotes and backslashes in the text gain a backslash, so a"b is logged as Some("a\"b").
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string quoted = "Some(\"";
  for (const char ch : *text) {
    if (ch == '"' || ch == '\\') quoted.push_back('\\');
    quoted.push_back(ch);
  }
  return quoted + "\")";
}

// Started without being waited for: the auto-start's own take-over follows it, unordered.
runtime::Async<void> startup_takeover_job(std::shared_ptr<AppState> state) {
  // The catch sits inside the job, so a std::exception from the take-over ends there as a WARN and
  // never reaches the co_await.
  auto job = runtime::blocking([state] {
    try {
      startup_daemon_takeover(state);
    } catch (const std::exception& e) {
      logger()->warn("[halvex] take-over de arranque falhou: {}", e.what());
    }
  });
  co_await std::move(job);
}

}  // namespace

bool exit_allowed(const AppState* state) {
  if (state == nullptr) return true;
  return state->quitting.load() || !state->tray_available.load();
}

std::string bootstrap_outcome_line(const daemon::BootstrapOutcome& outcome) {
  return fmt::format("[halvex] daemon bootstrap (após stop): binary={} unit_written={} enabled={} started={} skipped={}",
                     optional_text(outcome.binary), outcome.unit_written, outcome.enabled, outcome.started,
                     optional_text(outcome.skipped));
}

void startup_daemon_takeover(const std::shared_ptr<AppState>& state) {
  // Counted before the stop, so that a hand-over or watch sample comparing the count notices this
  // take-over even while the unit is still stopping.
  state->takeovers.fetch_add(1);
  state->daemon_unit->stop_for_takeover();
  logger()->info("{}", bootstrap_outcome_line(daemon::bootstrap_bundled(state->daemon_unit->options())));
}

void setup_hook(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                tray::TrayBackend* tray) {
  logger()->info("🚀 Halvex Desktop inicializado (v{})", build::kVersion);
  state->tasks.spawn(startup_takeover_job(state));
  // The close handler is wired by the shell for as long as "main" lives.
  if (app->has_main_window()) logger()->info("🖼️  Janela principal pronta");
  // A null tray becomes a failed Status and so shares the WARN path of a backend that could not
  // show its icon.
  platform::Status built = tray != nullptr ? tray::build_tray(*tray, app, state)
                                           : platform::Status(platform::fail("nenhuma área de notificação"));
  if (built) {
    state->tray_available.store(true);
  } else {
    logger()->warn("⚠️  tray indisponível ({}) — close-to-tray desativado; fechar a janela termina o processo",
                   built.error().outermost());
  }
  state->tasks.spawn(handover::auto_start_configured_spaces(app, state));
  state->tasks.spawn(handover::daemon_activation_watcher(state));
}

}  // namespace halvex_desktop::startup
