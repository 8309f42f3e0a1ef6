#pragma once
// The deletes the mass-delete guard holds back: the list, confirming them (they are carried out
// on the service) and cancelling them (the files come back). The two that change the queue
// announce it with "sync:pending_deletes_changed".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/reply.hpp"
#include "commands/services.hpp"

namespace halvex_desktop::commands {

platform::runtime::Async<Reply> pending_deletes_list(std::shared_ptr<const Services> services, std::string space_id);
platform::runtime::Async<Reply> pending_deletes_confirm(std::shared_ptr<const Services> services, std::string space_id,
                                                        std::optional<std::vector<std::string>> paths);
platform::runtime::Async<Reply> pending_deletes_cancel(std::shared_ptr<const Services> services, std::string space_id,
                                                       std::optional<std::vector<std::string>> paths);

}  // namespace halvex_desktop::commands
