#pragma once
// The signed-in user's spaces on the service: the list and the creation of one by name.

#include <memory>
#include <string>

#include "commands/reply.hpp"
#include "commands/services.hpp"
#include "sync_core/user_api.hpp"

namespace halvex_desktop::commands {

// {"id","name","description","workspace_name","created_at"}, absent values as null.
platform::json::Json ui_space_json(const sync_core::user_api::UserSpace& space);

platform::runtime::Async<Reply> spaces_list(std::shared_ptr<const Services> services);
platform::runtime::Async<Reply> spaces_create(std::shared_ptr<const Services> services, std::string name);

}  // namespace halvex_desktop::commands
