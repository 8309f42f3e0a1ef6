#pragma once
// The task that owns one started space's engine: it announces the start, runs the engine on the
// engine's own strand, recovers once from a space lock held by the daemon, and turns the way the
// run ended into the space's final run state, a page event, a log line and, for failures, a
// desktop notification.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/daemon/daemon_unit.hpp"
#include "host/sync/events.hpp"
#include "host/sync/sync_state.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "sync_core/config.hpp"
#include "sync_core/engine.hpp"

namespace halvex_desktop::sync_manager {

class SyncManager;

// What the runner needs of an engine: one run on the engine's strand. The awaitable keeps
// alive whatever the run uses; dropping it (the task that awaits it aborted) ends the run and
// releases the space lock.
class SpaceEngine {
 public:
  virtual ~SpaceEngine() = default;
  virtual platform::runtime::Executor strand() const = 0;
  virtual platform::runtime::Async<platform::Status> run() = 0;
};

// Builds a space's engine with its progress sender attached.
using EngineFactory = std::function<platform::Result<std::unique_ptr<SpaceEngine>>(
    sync_core::config::SyncConfig config, std::string token, sync_core::engine::ProgressSender progress)>;

// SyncEngine::create + with_progress.
EngineFactory real_engine_factory(sync_core::engine::EngineOptions options = {});

// How a run's end is shown: the state written, the event sent, whether the user is told.
struct RunEnd {
  enum class Kind { kSuccess, kLockStillBusy, kAuthFailed, kShutdown, kOtherError };
  Kind kind = Kind::kSuccess;
  SyncStatus status = SyncStatus::kIdle;
  std::optional<std::string> last_error;
  std::string_view event;     // "sync:stopped" or "sync:error"
  bool notify_failure = false;
};
// The classification of the run's final result (after the one recovery).
RunEnd classify_run_end(const platform::Status& end);

// The run of the engine currently driven by a runner, so that a stop can abort it and a hand-over
// can wait until it has released the space lock. An abort that comes before the run is held
// aborts it as soon as it is.
class EngineRunSlot {
 public:
  void hold(platform::runtime::Task run);
  void abort();
  bool aborted() const;
  bool finished() const;
  // Completes once the run held now has finished (at once when none is held). Cancellable.
  platform::runtime::Async<void> wait();

 private:
  mutable std::mutex mutex_;
  platform::runtime::Task run_;
  bool aborted_ = false;
};

struct RunnerContext {
  std::shared_ptr<events::HostSink> sink;
  std::string space_id;
  std::string space_name;
  std::uint64_t generation = 0;  // the start this run belongs to
  std::unique_ptr<SpaceEngine> engine;
  // For the engine of the lock recovery.
  sync_core::config::SyncConfig config;
  std::string token;
  sync_core::engine::ProgressSender progress;
  EngineFactory engine_factory;
  std::shared_ptr<const daemon::DaemonUnit> daemon_unit;
  std::chrono::milliseconds lock_recovery_wait{500};
  std::shared_ptr<EngineRunSlot> engine_run;
  std::shared_ptr<SyncManager> manager;
};

// The runner's task body. Closes the progress channel once its last run has ended.
platform::runtime::Async<void> space_engine_runner(RunnerContext context);

}  // namespace halvex_desktop::sync_manager
