#include "commands/files_commands.hpp"

#include "commands/blocking_job.hpp"
#include "host/files/files.hpp"
#include "host/sync/events.hpp"
#include "host/sync/files_change_watch.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;

namespace {

template <class T>
Reply json_list(const platform::Result<std::vector<T>>& items) {
  if (!items) return std::unexpected(items.error().full());
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(files::to_json(item));
  return out;
}

}  // namespace

Async<Reply> space_list_files(std::shared_ptr<const Services> services, std::string space_id,
                              std::optional<std::string> sub_path) {
  return reply_from_blocking(pool_or_shared(services->daemon.blocking_pool), [space_id, sub_path]() -> Reply {
    return json_list(files::list_files(space_id, sub_path ? std::optional<std::string_view>(*sub_path) : std::nullopt));
  });
}

Async<Reply> space_read_file(std::shared_ptr<const Services> services, std::string space_id, std::string path) {
  return reply_from_blocking(pool_or_shared(services->daemon.blocking_pool), [space_id, path]() -> Reply {
    auto content = files::read_file(space_id, path);
    if (!content) return std::unexpected(content.error().full());
    return files::to_json(*content);
  });
}

Async<Reply> space_list_conflicts(std::shared_ptr<const Services> services, std::string space_id) {
  return reply_from_blocking(pool_or_shared(services->daemon.blocking_pool),
                             [space_id]() -> Reply { return json_list(files::list_conflicts(space_id)); });
}

Async<Reply> space_resolve_conflict(std::shared_ptr<const Services> services, std::string space_id,
                                    std::string conflict_path, std::string action) {
  auto resolving = reply_from_blocking(pool_or_shared(services->daemon.blocking_pool),
                                       [space_id, conflict_path, action]() -> Reply {
                                         auto resolved = files::resolve_conflict(space_id, conflict_path, action);
                                         if (!resolved) return std::unexpected(resolved.error().full());
                                         return Json(nullptr);
                                       });
  Reply reply = co_await std::move(resolving);
  // Every open tree of the space shows the copy gone (and the kept text) without waiting for the engine.
  if (reply && action != "keep_both" && services->app) {
    services->app->emit(events::kSyncFilesChanged, sync_manager::files_changed_payload(space_id));
  }
  co_return reply;
}

}  // namespace halvex_desktop::commands
