#include "commands/services.hpp"

#include <utility>

#include "halvex_desktop/build_info.hpp"
#include "host/daemon.hpp"
#include "host/handover.hpp"

namespace halvex_desktop::commands {

namespace {

platform::runtime::Async<void> stop_daemon_then_settle(daemon::Options options, boost::asio::thread_pool* pool,
                                                       std::chrono::milliseconds settle) {
  auto stopping = platform::runtime::blocking(pool_or_shared(pool),
                                              [options] { daemon::stop_for_desktop_takeover(options); });
  co_await std::move(stopping);
  auto settling = platform::runtime::sleep_for(settle);
  co_await std::move(settling);
}

}  // namespace

Services desktop_services(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, BuildConstants constants) {
  Services services;
  services.state = state;
  services.app = app;
  services.constants = std::move(constants);
  services.daemon.daemon = state->handover_controls.daemon;
  services.installer.http = state->http;
  services.installer.base = std::string(build::kInstallerBase);
  services.takeover = [state] { return handover::prepare_desktop_sync_takeover(state); };
  services.auto_start = [app, state] { handover::resume_desktop_takeover(app, state); };
  return services;
}

std::function<platform::runtime::Async<void>()> daemon_takeover(daemon::Options options,
                                                                boost::asio::thread_pool* pool,
                                                                std::chrono::milliseconds settle) {
  return [options = std::move(options), pool, settle] { return stop_daemon_then_settle(options, pool, settle); };
}

}  // namespace halvex_desktop::commands
