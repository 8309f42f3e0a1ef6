#pragma once
// The outbox of a space (its change journal): counters, the rows refused for good, and putting
// rows back, cancelling or purging them. Each call opens an engine of its own on a blocking
// worker; the four that change rows announce it with "sync:outbox_changed".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/reply.hpp"
#include "commands/services.hpp"

namespace halvex_desktop::commands {

platform::runtime::Async<Reply> outbox_health(std::shared_ptr<const Services> services, std::string space_id);
platform::runtime::Async<Reply> outbox_list_terminal(std::shared_ptr<const Services> services, std::string space_id);
platform::runtime::Async<Reply> outbox_retry_terminal(std::shared_ptr<const Services> services, std::string space_id,
                                                      std::optional<std::string> path);
platform::runtime::Async<Reply> outbox_cancel_path(std::shared_ptr<const Services> services, std::string space_id,
                                                   std::string path);
platform::runtime::Async<Reply> outbox_cancel_seq(std::shared_ptr<const Services> services, std::string space_id,
                                                  std::int64_t seq);
platform::runtime::Async<Reply> outbox_purge_cancelled(std::shared_ptr<const Services> services,
                                                       std::string space_id);

}  // namespace halvex_desktop::commands
