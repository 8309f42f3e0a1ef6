// The front door: how a run ends, and SyncEngine's members, each handing over to the core.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine_core.hpp"
#include "sync_core/engine.hpp"

namespace sync_core::engine {

// ---- Exits

std::string EngineExit::message() const {
  // The kinds are tried in turn and shutdown is what remains, so a new kind needs its own test
  // above the last return or it would be reported as a shutdown.
  if (const auto* busy = lock_busy()) {
    // The PID is optional: the run leaves it out when the lock's holder is unknown or its number
    // is not positive.
    if (busy->pid) return fmt::format("outro processo (PID {}) já sincroniza este space", *busy->pid);
    return "outro processo já sincroniza este space";
  }
  if (is_auth_failed()) return "token de sync inválido ou revogado";
  return "shutdown solicitado";
}

std::string EngineExit::debug_form() const {
  if (const auto* busy = lock_busy()) {
    // Doubled braces are fmt's escape for single ones, so PID 42 gives "LockBusy { pid: Some(42)
    // }"; the PID-less text never passes through fmt and is written with single braces.
    return busy->pid ? fmt::format("LockBusy {{ pid: Some({}) }}", *busy->pid) : "LockBusy { pid: None }";
  }
  return is_auth_failed() ? "AuthFailed" : "Shutdown";
}

Error make_exit_error(EngineExit exit) {
  // Built before the exit is moved into the error as its cause, since message() reads the exit.
  std::string text = exit.message();
  return Error::with_cause(std::move(exit), std::move(text));
}

// Looks at the error's root cause, so callers can tell a deliberate end of the run from an
// ordinary failure, for which the answer is null.
const EngineExit* exit_of(const Error& error) { return error.root_as<EngineExit>(); }

// ---- SyncEngine

Result<SyncEngine> SyncEngine::create(config::SyncConfig config, std::string token, EngineOptions options) {
  HX_TRY(std::shared_ptr<EngineCore> core, EngineCore::create(std::move(config), std::move(token), std::move(options)));
  return SyncEngine(std::move(core));
}

SyncEngine::SyncEngine(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}
SyncEngine::~SyncEngine() = default;
// A moved-from engine has no core left: it may only be destroyed or assigned to, as the other
// members dereference core_ unchecked.
SyncEngine::SyncEngine(SyncEngine&&) noexcept = default;
SyncEngine& SyncEngine::operator=(SyncEngine&&) noexcept = default;

SyncEngine& SyncEngine::with_progress(ProgressSender sender) {
  core_->with_progress(std::move(sender));
  return *this;
}

// Needs no kept_alive here: the core's own run() already holds the core until its steps finish.
Async<Status> SyncEngine::run() const { return core_->run(); }

const Executor& SyncEngine::strand() const { return core_->strand(); }
const config::SyncConfig& SyncEngine::config() const { return core_->config(); }
status::EngineStatus SyncEngine::status_snapshot() const { return core_->status_snapshot(); }
bool SyncEngine::auth_failed() const { return core_->auth_failed(); }

// The outbox calls below query the database directly on the caller's thread, without a trip to the
// blocking pool.
db::JournalHealth SyncEngine::outbox_health() const { return db::journal_health(core_->db()); }
bool SyncEngine::outbox_cancel_seq(std::int64_t seq) const { return db::cancel_journal_for_seq(core_->db(), seq); }
std::uint64_t SyncEngine::outbox_cancel_path(std::string_view path) const {
  return db::cancel_journal_for_path(core_->db(), path);
}
std::vector<db::JournalRow> SyncEngine::outbox_list_terminal() const { return db::list_terminal_journal(core_->db()); }
std::uint64_t SyncEngine::outbox_retry_terminal(std::optional<std::string_view> path) const {
  return db::retry_terminal_journal(core_->db(), path);
}
std::uint64_t SyncEngine::outbox_purge_cancelled() const { return db::purge_cancelled_journal(core_->db()); }
std::vector<db::PendingDelete> SyncEngine::list_pending_deletes_public() const {
  return db::list_pending_deletes(core_->db());
}

Async<std::uint32_t> SyncEngine::confirm_pending_deletes_public(std::optional<std::vector<std::string>> paths) const {
  // The pending operation shares ownership of the core, so it can outlive this SyncEngine.
  return kept_alive(core_, core_->confirm_pending_deletes_public(std::move(paths)));
}

Async<Status> SyncEngine::resolve_conflict_public(std::string copy_rel, conflicts::Choice choice) const {
  return kept_alive(core_, core_->resolve_conflict_copy(std::move(copy_rel), choice));
}

std::uint32_t SyncEngine::cancel_pending_deletes_public(const std::optional<std::vector<std::string>>& paths) const {
  return core_->cancel_pending_deletes_public(paths);
}

}  // namespace sync_core::engine
