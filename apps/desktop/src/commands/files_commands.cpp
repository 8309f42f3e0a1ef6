#include "commands/files_commands.hpp"

#include "commands/blocking_job.hpp"
#include "host/app/configured_space.hpp"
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
  using Checked = std::expected<std::optional<sync_core::engine::SyncEngine>, std::string>;
  struct Opened {
    Checked engine;
    files::CopyToResolve copy;
  };
  // The checks, the settings and the database's opening read files: a blocking job.
  auto checking = platform::runtime::blocking(pool_or_shared(services->daemon.blocking_pool),
                                              [space_id, conflict_path, action]() -> Opened {
                                                auto checked = files::check_resolution(space_id, conflict_path, action);
                                                if (!checked) return {std::unexpected(checked.error().full()), {}};
                                                if (!*checked) return {Checked(std::nullopt), {}};
                                                auto engine = configured_space::open_engine_for(space_id);
                                                if (!engine) return {std::unexpected(std::move(engine).error()), {}};
                                                return {Checked(std::move(*engine)), std::move(**checked)};
                                              });
  Opened opened = co_await std::move(checking);
  if (!opened.engine) co_return std::unexpected(std::move(opened.engine).error());
  if (!*opened.engine) co_return Json(nullptr);  // keep_both: both files stay
  // The engine's own rule, whichever process runs the space: the command's engine sends and writes
  // what the choice needs, and the running one finds it recorded.
  auto resolving = (*opened.engine)->resolve_conflict_public(opened.copy.copy_rel, opened.copy.choice);
  const platform::Status resolved = co_await std::move(resolving);
  // Every open tree of the space shows the copy gone (and the kept text) without waiting for the engine.
  if (services->app) services->app->emit(events::kSyncFilesChanged, sync_manager::files_changed_payload(space_id));
  if (!resolved) co_return std::unexpected(resolved.error().full());
  co_return Json(nullptr);
}

}  // namespace halvex_desktop::commands
