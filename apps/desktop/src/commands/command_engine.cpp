#include "commands/command_engine.hpp"

#include "host/desktop_config.hpp"

namespace halvex_desktop::commands {

sync_core::engine::EngineOptions command_engine_options() {
  sync_core::engine::EngineOptions options;
  options.recover_state_db = false;
  return options;
}

sync_manager::SpaceConfigLoader desktop_space_loader() {
  return [](std::string_view space_id) -> platform::Result<std::optional<sync_manager::SpaceToStart>> {
    HX_TRY(auto config, desktop_config::load_config(space_id));
    if (!config) return std::optional<sync_manager::SpaceToStart>();
    return std::optional<sync_manager::SpaceToStart>(sync_manager::SpaceToStart{.space_id = config->space_id,
                                                                                .space_name = config->space_name,
                                                                                .api_url = config->api_url,
                                                                                .sync_dir = config->sync_dir,
                                                                                .poll_interval_seconds =
                                                                                    config->poll_interval_seconds});
  };
}

std::expected<sync_core::engine::SyncEngine, std::string> open_command_engine(std::string_view space_id) {
  return sync_manager::open_engine_for(space_id, desktop_space_loader(), command_engine_options());
}

}  // namespace halvex_desktop::commands
