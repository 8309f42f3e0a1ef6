#pragma once
// What the command bodies work with besides their arguments: the application state, the shell's
// window and exit operations, the build constants and the host operations that other parts of the
// desktop own (the daemon take-over, the auto-start of configured spaces).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commands/build_constants.hpp"
#include "commands/daemon_commands.hpp"
#include "host/app_handle.hpp"
#include "host/app_state.hpp"
#include "host/events.hpp"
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
  // Stops the daemon's unit when it runs and lets it settle; awaited before a space starts.
  std::function<platform::runtime::Async<void>()> takeover;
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
// state and application given, the installer of the build, the daemon operations the state's
// hand-over controls use, and the host's own take-over (before a space starts) and auto-start
// (after sign-in). `constants` are the build's unless a caller points them elsewhere.
Services desktop_services(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                          BuildConstants constants = BuildConstants::product());

// The default take-over: the daemon's unit stopped on the blocking pool, then `settle`.
std::function<platform::runtime::Async<void>()> daemon_takeover(daemon::Options options,
                                                                boost::asio::thread_pool* pool,
                                                                std::chrono::milliseconds settle);

}  // namespace halvex_desktop::commands
