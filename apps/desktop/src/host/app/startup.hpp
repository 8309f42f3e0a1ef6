#pragma once
// The host's part of the desktop's start-up and end: the setup hook that runs inside the first
// turn of the event loop, the start-up take-over of sync from the daemon, and the exit rule. The
// shell side (logging, the context thread, the event loop) is shell/desktop_run.

#include <memory>
#include <string>

#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "host/app/tray_handlers.hpp"
#include "host/daemon/daemon.hpp"

namespace halvex_desktop::startup {

// The exit rule: an exit is refused while a tray exists and nobody is quitting. Without state
// every exit goes through.
bool exit_allowed(const AppState* state);

// "[halvex] daemon bootstrap (após stop): binary=... unit_written=... enabled=... started=...
// skipped=..." with absent texts as None and present ones as Some("...").
std::string bootstrap_outcome_line(const daemon::BootstrapOutcome& outcome);

// Stops the daemon's unit (counted as a take-over), writes and enables the unit file, logs the
// outcome. Blocks: for the blocking pool.
void startup_daemon_takeover(const std::shared_ptr<AppState>& state);

// GUI thread, once, after "main" exists. `tray` may be null (no tray is possible at all). The
// start-up take-over, the auto-start and the daemon watch become the state's tasks.
void setup_hook(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                tray::TrayBackend* tray);

}  // namespace halvex_desktop::startup
