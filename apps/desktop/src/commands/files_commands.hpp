#pragma once
// The file browser's commands: thin shells over halvex_desktop::files, each run in a blocking job
// (they read the folder, and a reader must never hold a runtime worker).

#include <memory>
#include <optional>
#include <string>

#include "commands/reply.hpp"
#include "commands/services.hpp"

namespace halvex_desktop::commands {

platform::runtime::Async<Reply> space_list_files(std::shared_ptr<const Services> services, std::string space_id,
                                                 std::optional<std::string> sub_path);
platform::runtime::Async<Reply> space_read_file(std::shared_ptr<const Services> services, std::string space_id,
                                                std::string path);
platform::runtime::Async<Reply> space_list_conflicts(std::shared_ptr<const Services> services, std::string space_id);
platform::runtime::Async<Reply> space_resolve_conflict(std::shared_ptr<const Services> services, std::string space_id,
                                                       std::string conflict_path, std::string action);

}  // namespace halvex_desktop::commands
