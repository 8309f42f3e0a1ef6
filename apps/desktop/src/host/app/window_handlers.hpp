#pragma once
// What a close of the window "main" and a second start of the program do. GUI thread; neither
// waits for anything that may be slow: the work that follows a close runs as a task of the shared
// runtime.

#include <memory>

#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"

namespace halvex_desktop::window_handlers {

// A close request of "main"; true prevents it.
//   no state, or quitting:  the window closes.
//   tray:     prevented; "main" hidden; hand-over to the daemon in the background when a daemon
//             can take over (else the engines keep running); the notice once.
//   no tray:  prevented; quitting set, "main" hidden, then in the background every engine is
//             stopped and has let go of its space, the daemon's unit is started when there is a
//             daemon to run (else a WARN: sync stops until the desktop starts again), and the
//             application is asked to end with 0.
bool on_main_window_close(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state);

// The program was started again: brings "main" forward (shown, unminimised, focused). The second
// start's arguments and directory are not used.
void on_second_instance(AppHandle& app);

}  // namespace halvex_desktop::window_handlers
