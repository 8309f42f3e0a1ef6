#pragma once
// The engines the outbox and held-delete commands open for one operation: never run, never
// recovering the state database (a running engine or the daemon may hold it open).

#include <expected>
#include <string>
#include <string_view>

#include "host/sync_manager.hpp"
#include "sync_core/engine.hpp"

namespace halvex_desktop::commands {

sync_core::engine::EngineOptions command_engine_options();
// The space's desktop configuration, as open_engine_for reads it.
sync_manager::SpaceConfigLoader desktop_space_loader();
// open_engine_for with both of the above.
std::expected<sync_core::engine::SyncEngine, std::string> open_command_engine(std::string_view space_id);

}  // namespace halvex_desktop::commands
