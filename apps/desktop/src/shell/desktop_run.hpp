#pragma once
// The desktop application's road: logging, the one AppState, the application context built on a
// thread with an 8 MiB stack, the shell with the host's handlers, the event loop on this thread,
// and the end of the host's tasks once the loop has returned.

#include <functional>
#include <memory>

#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace halvex_desktop::shell {

struct DesktopRunOptions {
  // The application context; runs on the context thread. Throws when it cannot be built.
  std::function<AppContext()> make_context;
  // The host's commands for the page, given the context's grants; empty: every command answers
  // that it is unknown.
  std::function<Invoke(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>, const access::AccessControl&)> make_invoke;
  // What the AppState is built from (engines, the daemon's unit, the host's waits).
  AppParts host;
  // Whether a tray is tried at all (the indicator library and a StatusNotifier host decide next).
  bool tray = true;
};

// The process's status: 0 after the loop ends, 101 on a fatal start-up failure (its line on
// standard error), the shell's own status otherwise.
int run_desktop(int argc, char** argv, DesktopRunOptions options);

}  // namespace halvex_desktop::shell
