#pragma once
// Binding a space to a local folder (settings, names, sync token, then its start), checking a folder
// before it is bound, reading a space's configuration and removing it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/services.hpp"

namespace halvex_desktop::commands {

struct SpaceConfigSaveArgs {
  std::string space_id;
  std::string space_name;
  std::string workspace_name;
  std::string sync_dir;
  std::optional<std::uint64_t> poll_interval_seconds;
  static constexpr auto fields() {
    using A = SpaceConfigSaveArgs;
    return std::tuple{field("spaceId", &A::space_id), field("spaceName", &A::space_name),
                      field("workspaceName", &A::workspace_name), field("syncDir", &A::sync_dir),
                      field("pollIntervalSeconds", &A::poll_interval_seconds)};
  }
};

struct FolderCheckArgs {
  std::string sync_dir;
  static constexpr auto fields() { return std::tuple{field("syncDir", &FolderCheckArgs::sync_dir)}; }
};

inline constexpr std::uint64_t kDefaultPollIntervalSeconds = 30;

platform::runtime::Async<Reply> space_config_save(std::shared_ptr<const Services> services, SpaceConfigSaveArgs args);
// What a save would do with the folder as typed, before it is saved: {"folder_path" (the absolute
// path that would be stored), "exists", "will_create"}. Fails as the save's folder checks would;
// creates nothing.
Reply space_folder_check(const std::string& sync_dir);
Reply space_config_get(const std::string& space_id);
Reply space_config_delete(const Services& services, const std::string& space_id);

}  // namespace halvex_desktop::commands
