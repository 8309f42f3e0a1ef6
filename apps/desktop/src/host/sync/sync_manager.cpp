/*
 * Keeps one entry per started space, holding its run state and the tasks that run the engine,
 * forward its progress and watch for file changes. Each start draws a new generation, and
 * apply_progress and write_run_end drop calls from a run whose generation has been replaced. Run
 * states and tasks are guarded by runtimes_mutex_, progress snapshots by progress_mutex_, and no
 * method here holds both at once. Stopping a space erases its run entry but leaves its last
 * progress snapshot readable until the next start replaces it.
 */
#include "host/sync/sync_manager.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "host/sync/progress_forwarding.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace halvex_desktop::sync_manager {

namespace engine = sync_core::engine;
using platform::runtime::Async;
using platform::runtime::Runtime;
using platform::runtime::Task;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::sync_manager");
  return log;
}

// A clock set before 1970 gives no value, since the cast to unsigned would turn a negative count
// into a huge one. Fractions are cut off: 1.9 s gives 1.
std::optional<std::uint64_t> unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The state says running from the moment of the start, before the engine has been built.
SpaceSyncState fresh_state(std::string space_id) {
  SpaceSyncState state = default_state(std::move(space_id));
  state.status = SyncStatus::kRunning;
  state.started_at = unix_now_seconds();
  return state;
}

// A run aborted for the daemon, kept until it has let go of its space.
struct StoppedRun {
  std::string space_id;
  Task runner_task;
  Task forwarder_task;
  std::shared_ptr<EngineRunSlot> engine_run;

  // Both are needed: the engine runs as a task of its own on its strand, so the runner can be
  // finished while the engine run is still unwinding.
  bool ended() const { return runner_task.is_finished() && engine_run->finished(); }
};

// The runner first: until it ends it may still hand a run over to the slot.
Async<void> wake_when_ended(std::shared_ptr<std::vector<StoppedRun>> stopped,
                            std::shared_ptr<platform::runtime::Notifier> woken) {
  // Waiting one after another costs no extra time, because all the runs were aborted beforehand:
  // ends after 100, 300 and 200 ms are all seen by 300 ms. The vector must not change while this
  // coroutine is suspended, as the loop holds a reference into it.
  for (StoppedRun& space : *stopped) {
    auto runner = space.runner_task.wait();
    co_await std::move(runner);
    auto run = space.engine_run->wait();
    co_await std::move(run);
  }
  woken->notify();
}

Async<void> wake_after(std::chrono::milliseconds limit, std::shared_ptr<platform::runtime::Notifier> woken) {
  auto pause = platform::runtime::sleep_for(limit);
  co_await std::move(pause);
  woken->notify();
}

// Dropping an entry leaves its tasks to end on their own.
void detach_tasks(Task& runner, Task& forwarder) {
  runner.detach();
  forwarder.detach();
}

std::string now_rfc3339_utc() { return platform::time::format_utc_z(platform::time::now_utc()); }

}  // namespace

// The manager must be owned by a shared_ptr, because start and the daemon handover call
// shared_from_this, which throws otherwise.
std::shared_ptr<SyncManager> SyncManager::create(Dependencies dependencies) {
  return std::make_shared<SyncManager>(std::move(dependencies));
}

SyncManager::SyncManager(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  // Filled in once here, so that start can use the factory and pass on the daemon unit without
  // checking for empty ones.
  if (!dependencies_.engine_factory) dependencies_.engine_factory = real_engine_factory();
  if (!dependencies_.daemon_unit) dependencies_.daemon_unit = std::make_shared<const daemon::DaemonUnit>();
}

// Works in three steps: reserve the entry under the lock, build the engine without it, then lock
// again and spawn the tasks if the entry is still this start's. Starting a space that is already
// running is not an error; it returns the current state and leaves the run untouched.
platform::Result<SpaceSyncState> SyncManager::start(std::shared_ptr<events::HostSink> sink,
                                                    desktop_config::DesktopSpaceConfig space, std::string token) {
  const std::string space_id = space.space_id;
  std::uint64_t generation = 0;
  SpaceSyncState state = fresh_state(space_id);
  auto engine_run = std::make_shared<EngineRunSlot>();
  {
    std::lock_guard lock(runtimes_mutex_);
    if (auto it = runtimes_.find(space_id); it != runtimes_.end()) {
      SpaceRuntime& current = it->second;
      if (current.state.status == SyncStatus::kRunning && !current.runner_finished()) return current.state;
      // An entry that gets past the check above with its runner unfinished already has a final
      // state. It is replaced as well, only without this log line.
      if (current.runner_finished()) {
        logger()->info("🧹 [halvex] runtime space={} removido (motor terminado) antes de novo start", space_id);
      }
      // A runner that has written its end may still be sending its event: let it, it writes
      // nothing more into the entry that replaces its own.
      detach_tasks(current.runner_task, current.forwarder_task);
      // The old run's watch would tell of the new run's changes a second time.
      current.files_watch_task.abort();
      runtimes_.erase(it);
    }
    // Taken under the lock, so two starts cannot share a number.
    generation = next_generation_++;
    // The entry goes in before the engine exists, so that a stop during the build can withdraw the
    // start by erasing it. Until the tasks are stored, starting stays true and the handles are
    // empty.
    runtimes_.emplace(space_id, SpaceRuntime{state, generation, true, {}, {}, engine_run, std::make_shared<FilesChangedMark>(), {}});
  }
  {
    std::unique_lock lock(progress_mutex_);
    // Overwrites the snapshot of an earlier run. From here on, late records of the old forwarder
    // fail the generation check in apply_progress.
    progress_.insert_or_assign(space_id, ProgressEntry{generation, empty_snapshot(space_id)});
  }

  sync_core::config::SyncConfig config = desktop_config::sync_config_for(space);
  // Copied now because config is moved into the runner's context before the watch task needs the
  // id.
  const std::string engine_space_id = config.space_id;
  auto progress = std::make_shared<platform::runtime::Channel<sync_core::progress::ProgressEvent>>(
      Runtime::shared().executor());
  // Built with no lock held, so queries and stops of other spaces need not wait for it. The
  // factory gets copies of config and token, since the runner keeps the originals to build a
  // second engine after a lock recovery.
  auto built = dependencies_.engine_factory(config, token, progress);
  if (!built) {
    std::lock_guard lock(runtimes_mutex_);
    // A failed build removes only its own entry; if a newer start has taken the space meanwhile,
    // that one stays.
    if (auto it = runtimes_.find(space_id); it != runtimes_.end() && it->second.generation == generation) {
      runtimes_.erase(it);
    }
    return std::unexpected(std::move(built).error().add_context("criar SyncEngine"));
  }

  // Held until start returns: stops, state queries and the new tasks' updates to the run state
  // wait until every handle is stored.
  std::lock_guard lock(runtimes_mutex_);
  const auto it = runtimes_.find(space_id);
  // Stopped while the engine was being built: the engine is dropped unrun.
  if (it == runtimes_.end() || it->second.generation != generation) return state;
  SpaceRuntime& entry = it->second;
  // Spawned with the entry in place: nothing of a task runs before spawn() returns, and the
  // runner's first event must find the entry complete.
  auto self = shared_from_this();
  entry.forwarder_task =
      platform::runtime::spawn(Runtime::shared().executor(), progress_forwarder(sink, space_id, generation, progress, self));
  // The values are matched by position, so their order must follow the members of RunnerContext.
  // Through self, the runner keeps the manager alive for as long as its coroutine exists.
  RunnerContext context{sink,
                        space_id,
                        space.space_name,
                        generation,
                        std::move(*built),
                        std::move(config),
                        std::move(token),
                        progress,
                        dependencies_.engine_factory,
                        dependencies_.daemon_unit,
                        dependencies_.timings.lock_recovery_wait,
                        engine_run,
                        self};
  entry.runner_task = platform::runtime::spawn(Runtime::shared().executor(), space_engine_runner(std::move(context)));
  // Shares the files_changed mark with apply_progress, which sets it when a record reports changed
  // files.
  entry.files_watch_task = platform::runtime::spawn(
      Runtime::shared().executor(),
      watch_files_changes(sink, space_id, engine_space_id, entry.files_changed,
                          dependencies_.timings.files_changed_interval));
  entry.starting = false;
  return entry.state;
}

// An unknown space is ignored. The call only requests the aborts and does not wait, so the engine
// may still be winding down when it returns. With the entry gone, the aborted run can no longer
// write a final state.
void SyncManager::stop(std::string_view space_id) {
  std::lock_guard lock(runtimes_mutex_);
  const auto it = runtimes_.find(space_id);
  if (it == runtimes_.end()) return;
  it->second.runner_task.abort();
  it->second.forwarder_task.abort();
  // Aborting the runner does not reach the engine's own task. The slot also remembers the abort,
  // so a run handed to it later is aborted on arrival.
  it->second.engine_run->abort();
  it->second.files_watch_task.abort();
  logger()->info("⏹️  sync abortado: space={}", space_id);
  runtimes_.erase(it);
}

// One lock covers the whole sweep, so no start can add an entry between the aborts and the clear.
void SyncManager::stop_all() {
  std::lock_guard lock(runtimes_mutex_);
  for (auto& [space_id, entry] : runtimes_) {
    entry.runner_task.abort();
    entry.forwarder_task.abort();
    entry.engine_run->abort();
    entry.files_watch_task.abort();
    logger()->info("⏹️  sync abortado: space={}", space_id);
  }
  runtimes_.clear();
}

// Returns the ids of the spaces whose state was running when they were stopped.
Async<std::vector<std::string>> SyncManager::stop_all_for_daemon_handover() {
  // Keeps the manager alive across the waits, after which dependencies_ is read again.
  const auto self = shared_from_this();
  auto stopping = std::make_shared<std::vector<StoppedRun>>();
  std::vector<std::string> were_running;
  {
    std::lock_guard lock(runtimes_mutex_);
    for (auto& [space_id, entry] : runtimes_) {
      // Entries with a final state are not reported, but they are still aborted and waited for
      // like the rest.
      if (entry.state.status == SyncStatus::kRunning) were_running.push_back(space_id);
      entry.runner_task.abort();
      entry.forwarder_task.abort();
      entry.engine_run->abort();
      entry.files_watch_task.abort();
      logger()->info("[halvex] 🤝 handover ao daemon — engine {} parado", space_id);
      // The handles move out of the map so that the waiting below can go on after the entries are
      // cleared and the lock is released.
      stopping->push_back({space_id, std::move(entry.runner_task), std::move(entry.forwarder_task), entry.engine_run});
    }
    runtimes_.clear();
  }
  // The daemon takes the space locks as it starts: wait until every aborted run has let go of
  // its own, or the limit has passed, whichever comes first.
  {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto woken = std::make_shared<platform::runtime::Notifier>(executor);
    std::vector<Task> watches;  // aborted when the wait is over
    // Both tasks notify the same object and the first one ends the wait. With a limit of 2000 ms,
    // runs that end after 300 ms release it at about 300 ms, while one needing 5000 ms is left
    // behind at 2000 ms. With no runs at all it is released at once.
    watches.push_back(platform::runtime::spawn(executor, wake_when_ended(stopping, woken)));
    watches.push_back(
        platform::runtime::spawn(executor, wake_after(dependencies_.timings.handover_abort_limit, woken)));
    auto waiting = woken->wait();
    co_await std::move(waiting);
  }
  // Runs that outlast the limit are only logged; the handover goes ahead without them.
  for (const auto& space : *stopping) {
    if (!space.ended()) {
      logger()->warn("[halvex] 🤝 handover ao daemon — engine {} ainda não terminou após {} ms", space.space_id,
                     dependencies_.timings.handover_abort_limit.count());
    }
  }
  auto settle = platform::runtime::sleep_for(dependencies_.timings.handover_settle);
  co_await std::move(settle);
  co_return were_running;
}

std::vector<SpaceSyncState> SyncManager::snapshot_all() const {
  std::lock_guard lock(runtimes_mutex_);
  std::vector<SpaceSyncState> states;
  states.reserve(runtimes_.size());
  for (const auto& [space_id, entry] : runtimes_) states.push_back(entry.state);
  return states;
}

// A space that was never started, or has been stopped, gets the default state instead of an error.
SpaceSyncState SyncManager::snapshot(std::string_view space_id) const {
  std::lock_guard lock(runtimes_mutex_);
  const auto it = runtimes_.find(space_id);
  return it == runtimes_.end() ? default_state(std::string(space_id)) : it->second.state;
}

// The shared lock lets several readers copy at once. Unlike snapshot, this still returns the last
// run's progress after a stop.
SpaceProgressSnapshot SyncManager::progress_snapshot(std::string_view space_id) const {
  std::shared_lock lock(progress_mutex_);
  const auto it = progress_.find(space_id);
  return it == progress_.end() ? empty_snapshot(std::string(space_id)) : it->second.snapshot;
}

// Updates the snapshot, then the run state, and only then tells the page, so a page that reads
// back on the event finds the record already applied.
void SyncManager::apply_progress(events::HostSink& sink, std::string_view space_id, std::uint64_t generation,
                                 const sync_core::progress::ProgressEvent& event) {
  {
    std::unique_lock lock(progress_mutex_);
    const auto it = progress_.find(space_id);
    if (it == progress_.end() || it->second.generation != generation) return;
    apply_event_to_snapshot(it->second.snapshot, event);
  }
  std::optional<std::string> problem_changed;  // the state's JSON, when its service problem changed
  {
    std::lock_guard lock(runtimes_mutex_);
    // A space stopped since the check above has no run state left to update, but the record still
    // goes to the page.
    if (auto it = runtimes_.find(space_id); it != runtimes_.end() && it->second.generation == generation) {
      update_state_with_event(it->second.state, event);
      if (update_service_problem(it->second.state, event, now_rfc3339_utc())) {
        // Serialised while the lock is held, so the payload shows the state exactly as this record
        // left it.
        problem_changed = platform::json::compact(to_json(it->second.state));
        if (it->second.state.service_problem) {
          logger()->warn("[halvex] 📡 space={} sem ligação ao serviço", space_id);
        } else {
          logger()->info("[halvex] 📡 space={} ligação ao serviço restabelecida", space_id);
        }
      }
      if (changes_files(event)) it->second.files_changed->mark();
    }
  }
  // The locks are released by now, so a sink that calls back into the manager does not deadlock.
  PageEvent page = page_event_for(space_id, event);
  try {
    sink.emit(page.name, std::move(page.payload_json));
    if (problem_changed) sink.emit(events::kSyncServiceProblem, std::move(*problem_changed));
  } catch (...) {
    // the page missing one record is no reason to stop forwarding the next
  }
}

// False tells the runner that its entry is gone or belongs to a newer start, and it then sends no
// final event.
bool SyncManager::write_run_end(std::string_view space_id, std::uint64_t generation, SyncStatus status,
                                std::optional<std::string> last_error, std::optional<ServiceProblem> service_problem) {
  std::lock_guard lock(runtimes_mutex_);
  const auto it = runtimes_.find(space_id);
  if (it == runtimes_.end() || it->second.generation != generation) return false;
  it->second.state.status = status;
  it->second.state.last_error = std::move(last_error);
  // An absent problem leaves the present one in place, so an outage noted by a poll outlives the
  // end of the run. last_error, by contrast, is overwritten even when empty.
  if (service_problem) it->second.state.service_problem = std::move(service_problem);
  return true;
}

}  // namespace halvex_desktop::sync_manager
