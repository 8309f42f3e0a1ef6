#pragma once
// The desktop's owner of running synchronisation: at most one engine per started space, each
// driven by its runner task, with the space's run state and progress snapshot for the page.
//
// Every start of a space gets a generation. The runtime entry and the progress snapshot carry the
// generation of the start that made them, and a runner or forwarder writes only into what carries
// its own: a finished run that is still saying its last words never writes into a newer run.
// A space's starts are serialised by the entry itself: it is put in place, marked as starting,
// before the engine is built, so a second start finds it and answers its state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/daemon/daemon_unit.hpp"
#include "host/settings/desktop_config.hpp"
#include "host/sync/events.hpp"
#include "host/sync/files_change_watch.hpp"
#include "host/sync/space_runner.hpp"
#include "host/sync/sync_state.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "sync_core/config.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/progress.hpp"

namespace halvex_desktop::sync_manager {

// The host's waits; tests shorten them.
struct HostTimings {
  std::chrono::milliseconds lock_recovery_wait{500};     // after stopping the daemon for a busy lock
  std::chrono::milliseconds handover_settle{200};        // after the engines are stopped for the daemon
  std::chrono::milliseconds handover_abort_limit{5000};  // longest wait for aborted runs to end
  std::chrono::milliseconds takeover_wait{450};          // after the unit is stopped, before engines start
  std::chrono::milliseconds watch_interval{30000};       // between two looks at the daemon's unit
  std::chrono::milliseconds files_changed_interval{1000};  // at most one "sync:files_changed" per space in it
};

struct Dependencies {
  EngineFactory engine_factory;                         // empty: real_engine_factory()
  std::shared_ptr<const daemon::DaemonUnit> daemon_unit;  // null: the real unit
  HostTimings timings;
};

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  static std::shared_ptr<SyncManager> create(Dependencies dependencies = {});

  // Starts the space, or answers the state of its run when one is going (or being started).
  // Fails only when the engine cannot be built ("criar SyncEngine").
  platform::Result<SpaceSyncState> start(std::shared_ptr<events::HostSink> sink,
                                         desktop_config::DesktopSpaceConfig space, std::string token);
  // Aborts the space's run; no event, no notice; the progress snapshot stays.
  void stop(std::string_view space_id);
  // stop() for every space that has a runtime entry, whatever its status.
  void stop_all();
  // Stops every space and waits (at most handover_abort_limit) until their runs have ended and
  // released their space locks, so the daemon started next finds them free; then settles.
  // Answers the spaces that were running, for a desktop that must take them back.
  platform::runtime::Async<std::vector<std::string>> stop_all_for_daemon_handover();

  std::vector<SpaceSyncState> snapshot_all() const;
  SpaceSyncState snapshot(std::string_view space_id) const;
  SpaceProgressSnapshot progress_snapshot(std::string_view space_id) const;

  // ---- for the space's runner and forwarder

  // Folds one record of the run `generation` into the snapshot and the run state, then emits its
  // page event. A record of an older start changes nothing and is not passed on.
  void apply_progress(events::HostSink& sink, std::string_view space_id, std::uint64_t generation,
                      const sync_core::progress::ProgressEvent& event);
  // Writes how the run `generation` ended; false when the space's entry is gone or newer. A
  // `service_problem` given replaces the state's; none leaves it as it is.
  bool write_run_end(std::string_view space_id, std::uint64_t generation, SyncStatus status,
                     std::optional<std::string> last_error, std::optional<ServiceProblem> service_problem = {});

  explicit SyncManager(Dependencies dependencies);

 private:
  struct SpaceRuntime {
    SpaceSyncState state;
    std::uint64_t generation = 0;
    bool starting = true;  // in place, engine not built yet
    platform::runtime::Task runner_task;
    platform::runtime::Task forwarder_task;
    std::shared_ptr<EngineRunSlot> engine_run;
    std::shared_ptr<FilesChangedMark> files_changed = std::make_shared<FilesChangedMark>();
    platform::runtime::Task files_watch_task;

    bool runner_finished() const { return !starting && runner_task.is_finished(); }
  };
  struct ProgressEntry {
    std::uint64_t generation = 0;
    SpaceProgressSnapshot snapshot;
  };

  Dependencies dependencies_;
  // Neither lock is held across an await, an engine call, an event or a notice, nor together.
  mutable std::mutex runtimes_mutex_;
  std::map<std::string, SpaceRuntime, std::less<>> runtimes_;
  mutable std::shared_mutex progress_mutex_;
  std::map<std::string, ProgressEntry, std::less<>> progress_;
  std::uint64_t next_generation_ = 1;  // under runtimes_mutex_
};

}  // namespace halvex_desktop::sync_manager
