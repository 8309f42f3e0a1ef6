#include "commands/services.hpp"

#include <utility>

#include "halvex_desktop/build_info.hpp"
#include "host/app/handover.hpp"

namespace halvex_desktop::commands {

Services desktop_services(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, BuildConstants constants) {
  Services services;
  services.state = state;
  services.app = app;
  services.constants = std::move(constants);
  services.daemon.daemon = state->daemon_unit->options();
  services.installer.http = state->http;
  services.installer.base = std::string(build::kInstallerBase);
  services.auto_start = [app, state] { handover::resume_desktop_takeover(app, state); };
  return services;
}

}  // namespace halvex_desktop::commands
