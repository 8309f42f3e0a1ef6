#pragma once
// Moving the ownership of sync between the desktop and the daemon: taking it over before engines
// start, the auto-start of configured spaces, the watch on the daemon's unit, the hand-over when
// the window goes to the tray, the background notice, and the ways out of the process (the tray's
// quit, a close without tray, SIGINT/SIGTERM).
//
// Every task here holds a share of the AppState (and of the application handle where it needs
// one); none reports an error to its caller, each logs its own.

#include <memory>

#include "host/app_handle.hpp"
#include "host/app_state.hpp"
#include "host/desktop_config.hpp"
#include "host/sync_manager.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::handover {

using platform::runtime::Async;

// What SyncManager::start needs of a configured space.
sync_manager::SpaceToStart space_to_start(const desktop_config::DesktopSpaceConfig& config);

// Counts a take-over, stops the daemon's unit on the blocking pool (whatever happens there is
// ignored) and then waits the take-over time, in every case.
Async<void> prepare_desktop_sync_takeover(std::shared_ptr<AppState> state);

// With a login session: takes sync over once, then starts every configured space that has a
// token, one after the other; a space that fails is logged and the next one is tried.
Async<void> auto_start_configured_spaces(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// auto_start_configured_spaces as a task of the shared runtime, not waited for.
void resume_desktop_takeover(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Samples the unit every watch interval (on the blocking pool) and, when it rises from inactive
// to active, gives every engine up to the daemon. A sample during which a take-over began is
// dropped: the take-over has stopped the unit it saw. Never ends on its own.
Async<void> daemon_activation_watcher(std::shared_ptr<AppState> state);

// Aborts every engine and waits for their runs to end, then starts the daemon's unit on the
// blocking pool, unless a take-over began meanwhile (the desktop then keeps sync).
Async<void> handoff_to_daemon(std::shared_ptr<AppState> state);

// Once per process: the event "app:background" and the background notification.
void notify_running_in_background(AppHandle& app, AppState& state);

// Leaving with sync stopped and the daemon left alone (the tray's quit, a signal): every space is
// stopped, then the application is asked to end with 0. `quitting` must be set by the caller.
Async<void> quit_stopping_sync(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Leaving with sync handed to the daemon (the close without tray; the quit command): every
// engine is aborted and has let go of its space, then the unit is started, then the application
// is asked to end with 0. `quitting` must be set by the caller.
Async<void> quit_handing_over(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Waits for SIGINT or SIGTERM; then sets `quitting` and leaves as quit_stopping_sync does. The
// signal set listens from the moment the task first runs until the task is aborted.
Async<void> end_on_signals(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace halvex_desktop::handover
