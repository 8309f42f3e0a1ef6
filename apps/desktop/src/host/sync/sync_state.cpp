#include "host/sync/sync_state.hpp"

#include <utility>

namespace halvex_desktop::sync_manager {

using platform::json::Json;

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view json_name(SyncStatus status) {
  switch (status) {
    case SyncStatus::kIdle: return "idle";
    case SyncStatus::kRunning: return "running";
    case SyncStatus::kFailed: return "failed";
  }
  return "idle";
}

std::string_view debug_name(SyncStatus status) {
  switch (status) {
    case SyncStatus::kIdle: return "Idle";
    case SyncStatus::kRunning: return "Running";
    case SyncStatus::kFailed: return "Failed";
  }
  return "Idle";
}

SpaceSyncState default_state(std::string space_id) {
  SpaceSyncState state;
  state.space_id = std::move(space_id);
  return state;
}

Json to_json(const SpaceSyncState& state) {
  Json out = Json::object();
  out["space_id"] = state.space_id;
  out["status"] = json_name(state.status);
  out["started_at"] = or_null(state.started_at);
  out["last_error"] = or_null(state.last_error);
  out["total_files"] = or_null(state.total_files);
  out["synced_files"] = state.synced_files;
  out["current_path"] = or_null(state.current_path);
  if (state.service_problem) {
    Json problem = Json::object();
    problem["message"] = state.service_problem->message;
    problem["since"] = state.service_problem->since;
    out["service_problem"] = std::move(problem);
  } else {
    out["service_problem"] = nullptr;
  }
  return out;
}

std::string_view json_name(PathStatus status) {
  switch (status) {
    case PathStatus::kPending: return "pending";
    case PathStatus::kSyncing: return "syncing";
    case PathStatus::kSynced: return "synced";
    case PathStatus::kFailed: return "failed";
  }
  return "pending";
}

SpaceProgressSnapshot empty_snapshot(std::string space_id) {
  SpaceProgressSnapshot snapshot;
  snapshot.space_id = std::move(space_id);
  return snapshot;
}

Json to_json(const SpaceProgressSnapshot& snapshot) {
  Json manifest = Json::array();
  for (const auto& entry : snapshot.manifest) {
    Json item = Json::object();
    item["path"] = entry.path;
    item["version"] = entry.version;
    item["size"] = or_null(entry.size);
    item["hash"] = or_null(entry.hash);
    manifest.push_back(std::move(item));
  }
  // The ordered object's own insert looks each key up first, a walk over all the keys before it:
  // a 10,000-file space's snapshot would cost 50 million comparisons. The map's keys are unique and
  // sorted already, so they go straight to the end of the object's list, in the same order.
  Json statuses = Json::object();
  auto& entries = static_cast<Json::object_t::Container&>(statuses.get_ref<Json::object_t&>());
  entries.reserve(snapshot.statuses.size());
  for (const auto& [path, status] : snapshot.statuses) entries.emplace_back(path, json_name(status));
  Json out = Json::object();
  out["space_id"] = snapshot.space_id;
  out["manifest"] = std::move(manifest);
  out["statuses"] = std::move(statuses);
  out["total_files"] = snapshot.total_files;
  out["synced_files"] = snapshot.synced_files;
  out["current_path"] = or_null(snapshot.current_path);
  out["dirs_created"] = snapshot.dirs_created;
  return out;
}

}  // namespace halvex_desktop::sync_manager
