#include "commands/pending_deletes_commands.hpp"

#include <fmt/format.h>

#include "commands/blocking_job.hpp"
#include "host/app/configured_space.hpp"
#include "host/sync/events.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;
using sync_core::engine::SyncEngine;

namespace {

void announce(const Services& services, std::string_view count_key, std::uint32_t count, const std::string& space_id) {
  Json payload = Json::object();
  payload[std::string(count_key)] = count;
  payload["space_id"] = space_id;
  services.app->emit(events::kPendingDeletesChanged, platform::json::compact(payload));
}

}  // namespace

Async<Reply> pending_deletes_list(std::shared_ptr<const Services> services, std::string space_id) {
  return reply_from_blocking(pool_or_shared(services->daemon.blocking_pool), [space_id]() -> Reply {
    auto engine = configured_space::open_engine_for(space_id);
    if (!engine) return std::unexpected(std::move(engine).error());
    Json out = Json::array();
    for (const auto& held : engine->list_pending_deletes_public()) {
      Json entry = Json::object();
      entry["path"] = held.path;
      entry["detected_at"] = held.detected_at;
      entry["remote_version"] = held.remote_version ? Json(*held.remote_version) : Json(nullptr);
      entry["reason"] = held.reason;
      out.push_back(std::move(entry));
    }
    return out;
  });
}

Async<Reply> pending_deletes_confirm(std::shared_ptr<const Services> services, std::string space_id,
                                     std::optional<std::vector<std::string>> paths) {
  // Settings, token and the database's opening read files: a blocking job. The remote deletes
  // need the space's sync token (an empty one would only be refused).
  auto opening = platform::runtime::blocking(pool_or_shared(services->daemon.blocking_pool), [space_id] {
    return configured_space::open_engine_for(space_id, configured_space::TokenNeed::kRequired);
  });
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::unexpected(std::move(engine).error());
  auto confirming = engine->confirm_pending_deletes_public(std::move(paths));
  const std::uint32_t confirmed = co_await std::move(confirming);
  announce(*services, "confirmed", confirmed, space_id);
  co_return Json(confirmed);
}

Async<Reply> pending_deletes_cancel(std::shared_ptr<const Services> services, std::string space_id,
                                    std::optional<std::vector<std::string>> paths) {
  auto work = reply_from_blocking(pool_or_shared(services->daemon.blocking_pool), [space_id, paths]() -> Reply {
    auto engine = configured_space::open_engine_for(space_id);
    if (!engine) return std::unexpected(std::move(engine).error());
    return engine->cancel_pending_deletes_public(paths);
  });
  auto reply = co_await std::move(work);
  if (reply) announce(*services, "cancelled", reply->get<std::uint32_t>(), space_id);
  co_return reply;
}

}  // namespace halvex_desktop::commands
