#pragma once
// What the command bodies work with besides their arguments: the application state (with the
// daemon's unit the host moves sync through), the shell's window and exit operations, the build
// constants and the auto-start of configured spaces that the host owns.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commands/build_constants.hpp"
#include "commands/daemon_commands.hpp"
#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "host/sync/events.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::commands {

using halvex_desktop::AppHandle;

// Who a body answers: a remote page (the service's sign-in page) gets no user token and cannot
// choose where the sign-in goes.
struct CallScope {
  bool remote = false;
};

struct Services {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  BuildConstants constants = BuildConstants::product();
  DaemonContext daemon;
  Installer installer;
  // Starts, in a task of its own, the configured spaces that are not running (after sign-in).
  std::function<void()> auto_start;
  // Where the commands' own background tasks run; empty: the shared runtime.
  platform::runtime::Executor executor;
  // How long a window command waits for the GUI's answer before it fails.
  std::chrono::milliseconds window_answer_wait = std::chrono::seconds(5);
};

inline platform::runtime::Executor executor_of(const Services& services) {
  return services.executor ? services.executor : platform::runtime::Runtime::shared().executor();
}

// The services of the running desktop, the same for the product and for halvex-command-run: the
// state and application given, the installer of the build, the daemon commands run with the
// options of the state's daemon unit, and the host's auto-start (after sign-in). `constants` are
// the build's unless a caller points them elsewhere.
Services desktop_services(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          BuildConstants constants = BuildConstants::product());

}  // namespace halvex_desktop::commands
