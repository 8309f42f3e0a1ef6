#pragma once
// Starting and stopping one space, the run states and progress the page shows, hiding the main
// window and ending the application (handing sync back to the daemon first).

#include <memory>
#include <string>

#include "commands/reply.hpp"
#include "commands/services.hpp"

namespace halvex_desktop::commands {

platform::runtime::Async<Reply> space_sync_start(std::shared_ptr<const Services> services, std::string space_id);
Reply space_sync_stop(const Services& services, const std::string& space_id);
Reply space_sync_state(const Services& services, const std::string& space_id);
Reply space_sync_state_all(const Services& services);
Reply space_sync_manifest_snapshot(const Services& services, const std::string& space_id);
// Answers once the GUI has hidden "main" (or found none), or with why it could not. Without a tray
// "main" is minimised instead.
platform::runtime::Async<Reply> window_hide(std::shared_ptr<const Services> services);
// The engines are stopped and their ends awaited (bounded) before the daemon's unit starts, so
// the daemon never meets a space lock still held by this process.
platform::runtime::Async<Reply> quit_app(std::shared_ptr<const Services> services);

}  // namespace halvex_desktop::commands
