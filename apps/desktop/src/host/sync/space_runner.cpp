#include "host/sync/space_runner.hpp"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "host/sync/events.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace halvex_desktop::sync_manager {

namespace engine = sync_core::engine;
using platform::Status;
using platform::runtime::Async;
using platform::runtime::Task;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = platform::log::get("halvex_desktop::sync_manager");
  return log;
}

constexpr std::string_view kAuthFailedMessage = "Token de sincronização expirou — re-autentica no painel.";
constexpr std::string_view kShutdownMessage = "Sincronização parada.";

// The space stays unsynced until the user acts: the engine's own words name the holder (the page
// recognises them), followed by what to do.
std::string lock_still_busy_message(const engine::EngineExit& exit) {
  return exit.message() + " — termina-o e volta a iniciar a sincronização.";
}

std::string space_payload(std::string_view space_id) {
  platform::json::Json payload = platform::json::Json::object();
  payload["space_id"] = space_id;
  return platform::json::compact(payload);
}

std::string error_payload(std::string_view message, std::string_view space_id) {
  platform::json::Json payload = platform::json::Json::object();
  payload["message"] = message;
  payload["space_id"] = space_id;
  return platform::json::compact(payload);
}

// The page and the desktop may refuse; the run's bookkeeping goes on regardless.
void emit_quietly(events::HostSink& sink, std::string_view event, std::string payload) {
  try {
    sink.emit(event, std::move(payload));
  } catch (...) {
  }
}
void notify_quietly(events::HostSink& sink, std::string title, std::string body) {
  try {
    sink.notify(std::move(title), std::move(body));
  } catch (...) {
  }
}

std::string pid_debug_form(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

Async<void> drive(std::shared_ptr<SpaceEngine> space_engine, std::shared_ptr<std::optional<Status>> outcome) {
  auto running = space_engine->run();
  Status end = co_await std::move(running);
  outcome->emplace(std::move(end));
}

// Runs the engine on its strand, so that an abort reaches every await of the run, and waits for
// its end. The run's task is held by `slot`; aborting this coroutine leaves it to the slot's
// owner (and the runner's guard) to abort it.
Async<Status> run_on_strand(std::shared_ptr<EngineRunSlot> slot, std::unique_ptr<SpaceEngine> space_engine) {
  auto outcome = std::make_shared<std::optional<Status>>();
  const platform::runtime::Executor strand = space_engine->strand();
  Task run = platform::runtime::spawn(strand, drive(std::shared_ptr<SpaceEngine>(std::move(space_engine)), outcome));
  auto waiting = run.wait();
  slot->hold(std::move(run));
  co_await std::move(waiting);
  // A stop aborts the run and the runner at once; when the run's end comes first, the runner
  // must still end as aborted, saying nothing.
  if (slot->aborted()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (!outcome->has_value()) co_return platform::fail("o motor terminou sem resultado");
  co_return std::move(**outcome);
}

// Whatever way the runner ends, its engine run ends with it and the forwarder learns that no
// record follows.
class RunnerGuard {
 public:
  RunnerGuard(std::shared_ptr<EngineRunSlot> slot, engine::ProgressSender progress)
      : slot_(std::move(slot)), progress_(std::move(progress)) {}
  ~RunnerGuard() {
    slot_->abort();
    progress_->close();
  }
  RunnerGuard(const RunnerGuard&) = delete;
  RunnerGuard& operator=(const RunnerGuard&) = delete;

 private:
  std::shared_ptr<EngineRunSlot> slot_;
  engine::ProgressSender progress_;
};

}  // namespace

EngineFactory real_engine_factory(engine::EngineOptions options) {
  class RealEngine final : public SpaceEngine {
   public:
    explicit RealEngine(engine::SyncEngine engine) : engine_(std::move(engine)) {}
    platform::runtime::Executor strand() const override { return engine_.strand(); }
    Async<Status> run() override { return engine_.run(); }

   private:
    engine::SyncEngine engine_;
  };
  return [options](sync_core::config::SyncConfig config, std::string token,
                   engine::ProgressSender progress) -> platform::Result<std::unique_ptr<SpaceEngine>> {
    auto created = engine::SyncEngine::create(std::move(config), std::move(token), options);
    if (!created) return std::unexpected(std::move(created).error());
    created->with_progress(std::move(progress));
    return std::make_unique<RealEngine>(std::move(*created));
  };
}

RunEnd classify_run_end(const Status& end) {
  if (end) return {RunEnd::Kind::kSuccess, SyncStatus::kIdle, std::nullopt, events::kSyncStopped, false};
  if (const auto* exit = engine::exit_of(end.error())) {
    if (exit->lock_busy()) {
      // Nobody syncs the space now: a failure the user must see, not a clean stop.
      return {RunEnd::Kind::kLockStillBusy, SyncStatus::kFailed, lock_still_busy_message(*exit), events::kSyncError, true};
    }
    if (exit->is_auth_failed()) {
      return {RunEnd::Kind::kAuthFailed, SyncStatus::kFailed, std::string(kAuthFailedMessage), events::kSyncError, true};
    }
    if (exit->is_shutdown()) {
      return {RunEnd::Kind::kShutdown, SyncStatus::kIdle, std::string(kShutdownMessage), events::kSyncError, false};
    }
  }
  return {RunEnd::Kind::kOtherError, SyncStatus::kFailed, end.error().full(), events::kSyncError, true};
}

void EngineRunSlot::hold(Task run) {
  std::lock_guard lock(mutex_);
  if (aborted_) run.abort();
  run_ = std::move(run);
}

void EngineRunSlot::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  run_.abort();
}

bool EngineRunSlot::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

bool EngineRunSlot::finished() const {
  std::lock_guard lock(mutex_);
  return run_.is_finished();
}

Async<void> EngineRunSlot::wait() {
  std::lock_guard lock(mutex_);
  return run_.wait();
}

Async<void> space_engine_runner(RunnerContext c) {
  const RunnerGuard guard(c.engine_run, c.progress);
  auto& sink = *c.sink;

  logger()->info("🟢 sync iniciado: space={}", c.space_id);
  emit_quietly(sink, events::kSyncStarted, space_payload(c.space_id));
  notify_quietly(sink, "Halvex", fmt::format("Sincronização iniciada — {}", c.space_name));

  auto first = run_on_strand(c.engine_run, std::move(c.engine));
  Status end = co_await std::move(first);

  if (!end) {
    if (const auto* exit = engine::exit_of(end.error()); exit && exit->lock_busy()) {
      logger()->info("🔧 [halvex] space={} lock ocupado (PID {}) — parar systemd e repetir", c.space_id,
                     pid_debug_form(exit->lock_busy()->pid));
      // Its outcome does not matter: the second run says whether the lock came free.
      auto takeover = platform::runtime::blocking([unit = c.daemon_unit] {
        try {
          unit->stop_for_takeover();
        } catch (...) {
        }
      });
      co_await std::move(takeover);
      auto settle = platform::runtime::sleep_for(c.lock_recovery_wait);
      co_await std::move(settle);
      auto second = c.engine_factory(c.config, c.token, c.progress);
      if (!second) {
        end = std::unexpected(std::move(second).error());
      } else {
        auto retry = run_on_strand(c.engine_run, std::move(*second));
        end = co_await std::move(retry);
      }
    }
  }
  // No record follows the last run.
  c.progress->close();

  const RunEnd shown = classify_run_end(end);
  if (shown.kind == RunEnd::Kind::kSuccess) {
    logger()->info("⚪ sync terminado: space={}", c.space_id);
  } else if (shown.kind == RunEnd::Kind::kLockStillBusy) {
    logger()->warn("🔴 [halvex] space={} lock ainda ocupado após recuperação — {}", c.space_id,
                   shown.last_error.value_or(""));
  } else {
    logger()->warn("🔴 sync terminou: space={} status={} msg={}", c.space_id, debug_name(shown.status),
                   shown.last_error.value_or(""));
  }
  // Written before the event: the page reloads the state when the event arrives. A run whose
  // entry is gone or belongs to a newer start says nothing more.
  // A refused token is the service refusing the space: the card says so beside its failure.
  std::optional<ServiceProblem> problem;
  if (shown.kind == RunEnd::Kind::kAuthFailed) {
    problem = ServiceProblem{std::string(kServiceRefusedMessage),
                             platform::time::format_utc_z(platform::time::now_utc())};
  }
  if (!c.manager->write_run_end(c.space_id, c.generation, shown.status, shown.last_error, std::move(problem))) {
    co_return;
  }
  if (shown.event == events::kSyncStopped) {
    emit_quietly(sink, shown.event, space_payload(c.space_id));
  } else {
    emit_quietly(sink, shown.event, error_payload(shown.last_error.value_or(""), c.space_id));
  }
  if (shown.notify_failure) {
    notify_quietly(sink, "Halvex — falha de sync", fmt::format("{}: {}", c.space_name, shown.last_error.value_or("")));
  }
}

}  // namespace halvex_desktop::sync_manager
