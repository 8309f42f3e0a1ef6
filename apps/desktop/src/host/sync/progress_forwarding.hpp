#pragma once
// How an engine's progress records become the space's snapshot, its run state and events to the
// page. The folds are pure; the forwarder is the task that feeds them from the space's channel.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/sync/events.hpp"
#include "host/sync/sync_state.hpp"
#include "platform/runtime.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/progress.hpp"

namespace halvex_desktop::sync_manager {

class SyncManager;

// Folds one record into the snapshot. `synced_files` is kept equal to the number of synced
// statuses by adjusting it on every status change, never by recounting the map.
void apply_event_to_snapshot(SpaceProgressSnapshot& snapshot, const sync_core::progress::ProgressEvent& event);
// Folds one record into the run state (whose `synced_files` counts "file_done" records).
void update_state_with_event(SpaceSyncState& state, const sync_core::progress::ProgressEvent& event);

// Folds a remote poll's outcome into the run state's service problem: a poll that failed sets it
// (since `now`, unless one is set already), one that read the feed clears it. True when it changed.
bool update_service_problem(SpaceSyncState& state, const sync_core::progress::ProgressEvent& event,
                            std::string_view now);

// Whether the record says the engine changed the folder or the state of its files: a transfer done,
// a poll or pull that applied rows, a cancelled upload, a warning (conflict copies, deletes).
bool changes_files(const sync_core::progress::ProgressEvent& event);

// The page event for a record: its name and its payload.
struct PageEvent {
  std::string_view name;
  std::string payload_json;
};
PageEvent page_event_for(std::string_view space_id, const sync_core::progress::ProgressEvent& event);

// Hands every record of `channel` to the manager, in order, as the run `generation` of `space_id`;
// ends when the channel is closed and drained.
platform::runtime::Async<void> progress_forwarder(std::shared_ptr<events::HostSink> sink, std::string space_id,
                                                  std::uint64_t generation,
                                                  sync_core::engine::ProgressSender channel,
                                                  std::shared_ptr<SyncManager> manager);

}  // namespace halvex_desktop::sync_manager
