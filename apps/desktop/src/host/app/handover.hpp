#pragma once
// Moving the ownership of sync between the desktop and the daemon: taking it over before engines
// start, the auto-start of configured spaces, the watch on the daemon's unit, the hand-over when
// the window goes to the tray, the background notice, and the ways out of the process (the tray's
// quit, a close without tray, SIGINT/SIGTERM).
//
// Every task here holds a share of the AppState (and of the application handle where it needs
// one) and reaches the daemon's unit through the state's DaemonUnit; none reports an error to its
// caller, each logs its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::handover {

using platform::runtime::Async;

// Counts a take-over, stops the daemon's unit on the blocking pool (whatever happens there is
// ignored) and then waits the take-over time, in every case.
Async<void> prepare_desktop_sync_takeover(std::shared_ptr<AppState> state);

// With a login session: takes sync over once, then starts every configured space that has a
// token, one after the other; a space that fails is logged and the next one is tried. Starts
// nothing more once the application is quitting or sync has been handed to the daemon since.
Async<void> auto_start_configured_spaces(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// auto_start_configured_spaces as one of the state's tasks, not waited for.
void resume_desktop_takeover(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Samples the unit every watch interval (on the blocking pool) and, when it rises from inactive
// to active, gives every engine up to the daemon. A sample during which a take-over began is
// dropped: the take-over has stopped the unit it saw. Never ends on its own.
Async<void> daemon_activation_watcher(std::shared_ptr<AppState> state);

// Gives sync to the daemon: counts a hand-over, aborts every engine and waits until their runs
// have let go of their spaces, then runs `start_daemon` on the blocking pool (true: the daemon
// runs afterwards). When a take-over began since `takeovers_seen` (read before anything else
// of the hand-over), the desktop keeps sync: nothing is started, or the unit that was started is
// stopped again. When `start_daemon` leaves no daemon running, the spaces that were running are
// started again as the auto-start does, with a WARN. True when the daemon has sync.
Async<bool> hand_sync_to_daemon(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                std::function<bool()> start_daemon, std::uint64_t takeovers_seen);

// The window went to the tray. Only a daemon that can take over gets sync (a daemon program
// found, its unit installed): without one the engines keep running while the window is hidden.
Async<void> handoff_to_daemon(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Once per process: the event "app:background" and the background notification.
void notify_running_in_background(AppHandle& app, AppState& state);

// Leaving with sync stopped and the daemon left alone (the tray's quit, a signal): every space is
// stopped, then the application is asked to end with 0. `quitting` must be set by the caller.
Async<void> quit_stopping_sync(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// What the close without a tray tells the person when nothing syncs after it.
inline constexpr std::string_view kSyncStopsTitle = "Halvex — a sincronização parou";
inline constexpr std::string_view kSyncStopsBody =
    "Fechaste a janela e não há bandeja do sistema nem daemon para continuar: os teus spaces só voltam a "
    "sincronizar quando abrires o Halvex Desktop outra vez.";
// How long the close waits for the notification service before the process ends regardless.
inline constexpr std::chrono::milliseconds kSyncStopsNoticeWait{3000};

// Shows the notice above and waits (at most `limit`) until the desktop has taken it.
Async<void> tell_sync_stops(std::shared_ptr<AppHandle> app, std::chrono::milliseconds limit);

// Leaving with sync handed to the daemon (the close without tray): every engine is aborted and
// has let go of its space, then the unit is started when a daemon can take over, then the
// application is asked to end with 0. Without a daemon that runs afterwards a WARN says that sync
// stops until the desktop starts again, and so does a desktop notification (tell_sync_stops)
// before the end. `quitting` must be set by the caller.
Async<void> quit_handing_over(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Waits for SIGINT or SIGTERM; then sets `quitting` and leaves as quit_stopping_sync does. The
// signal set listens from the moment the task first runs until the task is aborted.
Async<void> end_on_signals(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace halvex_desktop::handover
