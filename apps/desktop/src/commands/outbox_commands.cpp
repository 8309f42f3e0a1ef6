#include "commands/outbox_commands.hpp"

#include "commands/blocking_job.hpp"
#include "host/app/configured_space.hpp"
#include "host/sync/events.hpp"

namespace halvex_desktop::commands {

using platform::json::Json;
using platform::runtime::Async;
using sync_core::engine::SyncEngine;

namespace {

// Runs `operation` on a fresh engine of the space in a blocking job; the engine is gone when the
// job ends.
template <class Operation>
Async<Reply> on_command_engine(std::shared_ptr<const Services> services, std::string space_id, Operation operation) {
  return reply_from_blocking(pool_or_shared(services->daemon.blocking_pool), [space_id, operation]() -> Reply {
    auto engine = configured_space::open_engine_for(space_id);
    if (!engine) return std::unexpected(std::move(engine).error());
    return operation(static_cast<const SyncEngine&>(*engine));
  });
}

// The reply, announced first with `payload` built from it.
template <class MakePayload>
Async<Reply> announced(std::shared_ptr<const Services> services, Async<Reply> work, MakePayload payload) {
  auto reply = co_await std::move(work);
  if (reply) services->app->emit(events::kOutboxChanged, platform::json::compact(payload(*reply)));
  co_return reply;
}

}  // namespace

Async<Reply> outbox_health(std::shared_ptr<const Services> services, std::string space_id) {
  return on_command_engine(std::move(services), std::move(space_id), [](const SyncEngine& engine) -> Reply {
    const auto health = engine.outbox_health();
    Json out = Json::object();
    out["pending"] = health.pending;
    out["in_backoff"] = health.backoff;
    out["terminal"] = health.terminal;
    out["cancelled"] = health.cancelled;
    return out;
  });
}

Async<Reply> outbox_list_terminal(std::shared_ptr<const Services> services, std::string space_id) {
  return on_command_engine(std::move(services), std::move(space_id), [](const SyncEngine& engine) -> Reply {
    Json out = Json::array();
    for (const auto& row : engine.outbox_list_terminal()) {
      Json entry = Json::object();
      entry["seq"] = row.seq;
      entry["path"] = row.path;
      entry["event_type"] = row.event_type;
      entry["attempts"] = row.attempts;
      entry["last_error"] = row.last_error ? Json(*row.last_error) : Json(nullptr);
      out.push_back(std::move(entry));
    }
    return out;
  });
}

Async<Reply> outbox_retry_terminal(std::shared_ptr<const Services> services, std::string space_id,
                                   std::optional<std::string> path) {
  auto work = on_command_engine(services, space_id, [path](const SyncEngine& engine) -> Reply {
    return static_cast<std::int64_t>(
        engine.outbox_retry_terminal(path ? std::optional<std::string_view>(*path) : std::nullopt));
  });
  return announced(std::move(services), std::move(work),
                   [space_id](const Json& retried) { return Json{{"retried", retried}, {"space_id", space_id}}; });
}

Async<Reply> outbox_cancel_path(std::shared_ptr<const Services> services, std::string space_id, std::string path) {
  auto work = on_command_engine(services, space_id, [path](const SyncEngine& engine) -> Reply {
    return static_cast<std::int64_t>(engine.outbox_cancel_path(path));
  });
  return announced(std::move(services), std::move(work), [space_id, path](const Json& rows) {
    return Json{{"cancelled_path", path}, {"rows", rows}, {"space_id", space_id}};
  });
}

Async<Reply> outbox_cancel_seq(std::shared_ptr<const Services> services, std::string space_id, std::int64_t seq) {
  auto work = on_command_engine(services, space_id,
                                [seq](const SyncEngine& engine) -> Reply { return engine.outbox_cancel_seq(seq); });
  return announced(std::move(services), std::move(work), [space_id, seq](const Json& ok) {
    return Json{{"cancelled_seq", seq}, {"ok", ok}, {"space_id", space_id}};
  });
}

Async<Reply> outbox_purge_cancelled(std::shared_ptr<const Services> services, std::string space_id) {
  auto work = on_command_engine(services, space_id, [](const SyncEngine& engine) -> Reply {
    return static_cast<std::int64_t>(engine.outbox_purge_cancelled());
  });
  return announced(std::move(services), std::move(work),
                   [space_id](const Json& purged) { return Json{{"purged", purged}, {"space_id", space_id}}; });
}

}  // namespace halvex_desktop::commands
