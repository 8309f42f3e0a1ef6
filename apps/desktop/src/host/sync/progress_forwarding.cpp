/*
 * Folds an engine's progress records into two views of a space, the per-path snapshot and the run
 * state, and turns the same records into page events. The forwarder takes one record at a time
 * from the channel and hands it to the manager, whose apply_progress calls the folds and builds
 * the page event. The folds and helpers take no lock, so whoever calls them must guard the
 * snapshot or state passed in. The two synced_files counters follow different rules and can differ
 * for the same run.
 */
#include "host/sync/progress_forwarding.hpp"

#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/sync/events.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/json.hpp"

namespace halvex_desktop::sync_manager {

namespace progress = sync_core::progress;

namespace {

// Transfers can overlap: if A starts, then B, the current path is B, and A finishing must not
// blank it.
void clear_current_if(std::optional<std::string>& current, const std::string& path) {
  if (current && *current == path) current.reset();
}

// Keeps synced_files in step with the map. With 4 synced files, restarting one of them gives 3 and
// finishing it gives 4 again; a repeated "synced" for the same path returns early and is not
// counted twice.
void set_status(SpaceProgressSnapshot& snapshot, const std::string& path, PathStatus status) {
  auto [it, added] = snapshot.statuses.try_emplace(path, status);
  if (!added) {
    if (it->second == status) return;
    if (it->second == PathStatus::kSynced) --snapshot.synced_files;
    it->second = status;
  }
  if (status == PathStatus::kSynced) ++snapshot.synced_files;
}

// An unknown path is ignored, so a repeated cancellation cannot lower the count twice.
void remove_status(SpaceProgressSnapshot& snapshot, const std::string& path) {
  const auto it = snapshot.statuses.find(path);
  if (it == snapshot.statuses.end()) return;
  if (it->second == PathStatus::kSynced) --snapshot.synced_files;
  snapshot.statuses.erase(it);
}

constexpr std::string_view kLivePhase = "live";
constexpr std::string_view kPollPhase = "poll_remote";

}  // namespace

void apply_event_to_snapshot(SpaceProgressSnapshot& snapshot, const progress::ProgressEvent& event) {
  std::visit(
      [&snapshot](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, progress::SkeletonReady>) {
          snapshot.manifest = record.entries;
          snapshot.dirs_created = record.dirs_created;
          snapshot.total_files = record.entries.size();
          // try_emplace leaves a path that already has a status as it is, so a later skeleton does
          // not send synced files back to pending.
          for (const auto& entry : record.entries) snapshot.statuses.try_emplace(entry.path, PathStatus::kPending);
        } else if constexpr (std::is_same_v<Record, progress::FileStarted>) {
          set_status(snapshot, record.path, PathStatus::kSyncing);
          snapshot.current_path = record.path;
        } else if constexpr (std::is_same_v<Record, progress::FileDone>) {
          set_status(snapshot, record.path, PathStatus::kSynced);
          clear_current_if(snapshot.current_path, record.path);
        } else if constexpr (std::is_same_v<Record, progress::FileFailed>) {
          set_status(snapshot, record.path, PathStatus::kFailed);
          clear_current_if(snapshot.current_path, record.path);
        } else if constexpr (std::is_same_v<Record, progress::PhaseDone>) {
          // Other phases leave the snapshot alone. Once live is reached, files still pending count
          // as synced, while failed and syncing ones keep their status.
          if (record.phase != kLivePhase) return;
          for (auto& [path, status] : snapshot.statuses) {
            if (status == PathStatus::kPending) {
              status = PathStatus::kSynced;
              // Counted by hand because the status is written directly, without set_status; a
              // pending entry was not in the count before.
              ++snapshot.synced_files;
            }
          }
          snapshot.current_path.reset();
        } else if constexpr (std::is_same_v<Record, progress::FileCancelled>) {
          remove_status(snapshot, record.path);
          clear_current_if(snapshot.current_path, record.path);
        }
      },
      event);
}

void update_state_with_event(SpaceSyncState& state, const progress::ProgressEvent& event) {
  std::visit(
      [&state](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, progress::SkeletonReady>) {
          state.total_files = record.entries.size();
        } else if constexpr (std::is_same_v<Record, progress::FileStarted>) {
          state.current_path = record.path;
        } else if constexpr (std::is_same_v<Record, progress::FileDone>) {
          // Stops at the maximum instead of wrapping to zero. Skipped files and repeated records
          // count too, unlike in the snapshot.
          if (state.synced_files != std::numeric_limits<std::uint64_t>::max()) ++state.synced_files;
          clear_current_if(state.current_path, record.path);
        } else if constexpr (std::is_same_v<Record, progress::FileFailed> ||
                             std::is_same_v<Record, progress::FileCancelled>) {
          clear_current_if(state.current_path, record.path);
        } else if constexpr (std::is_same_v<Record, progress::PhaseDone>) {
          if (record.phase != kLivePhase) return;
          // Only ever raises the counter: with a total of 10, 7 becomes 10 but 12 stays 12.
          // Without a known total it is left alone.
          if (state.total_files && *state.total_files > state.synced_files) state.synced_files = *state.total_files;
          state.current_path.reset();
        }
      },
      event);
}

bool update_service_problem(SpaceSyncState& state, const progress::ProgressEvent& event, std::string_view now) {
  const auto* phase = std::get_if<progress::PhaseDone>(&event);
  if (phase == nullptr || phase->phase != kPollPhase) return false;
  if (phase->failed > 0) {
    // A second failed poll keeps the first problem's time and reports no change, so the page is
    // not told again.
    if (state.service_problem) return false;
    state.service_problem = ServiceProblem{std::string(kServiceUnreachableMessage), std::string(now)};
    return true;
  }
  if (!state.service_problem) return false;
  state.service_problem.reset();
  return true;
}

bool changes_files(const progress::ProgressEvent& event) {
  return std::visit(
      [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, progress::FileDone>) {
          return !record.skipped;
        } else if constexpr (std::is_same_v<Record, progress::PhaseDone>) {
          // A phase that applied no rows, or the live phase itself, changes nothing on disk.
          return record.phase != kLivePhase && record.ok > 0;
        } else {
          // Decided by type alone; a started or failed file gives false.
          return std::is_same_v<Record, progress::FileCancelled> || std::is_same_v<Record, progress::Warning> ||
                 std::is_same_v<Record, progress::SkeletonReady>;
        }
      },
      event);
}

// A warning gets its own event name and a payload naming the space. Other records are serialised
// as they are, without space_id being passed on.
PageEvent page_event_for(std::string_view space_id, const progress::ProgressEvent& event) {
  if (const auto* warning = std::get_if<progress::Warning>(&event)) {
    platform::json::Json payload = platform::json::Json::object();
    payload["message"] = warning->message;
    payload["space_id"] = space_id;
    return {events::kSyncWarning, platform::json::compact(payload)};
  }
  const std::string_view name =
      std::holds_alternative<progress::SkeletonReady>(event) ? events::kSyncSkeleton : events::kSyncProgress;
  return {name, progress::to_json(event)};
}

// The parameters are taken by value so that the coroutine's frame keeps the sink and the manager
// alive while it waits.
platform::runtime::Async<void> progress_forwarder(std::shared_ptr<events::HostSink> sink, std::string space_id,
                                                  std::uint64_t generation,
                                                  sync_core::engine::ProgressSender channel,
                                                  std::shared_ptr<SyncManager> manager) {
  for (;;) {
    auto receiving = channel->receive();
    std::optional<progress::ProgressEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    // Runs to completion before the next receive, which is what keeps the records in order.
    manager->apply_progress(*sink, space_id, generation, *event);
  }
}

}  // namespace halvex_desktop::sync_manager
