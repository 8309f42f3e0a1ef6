#pragma once
// The sync engine of one space, as a host and the command surface see it: one `SyncEngine` keeps a
// space folder and a remote space equal.
//
// The desktop host builds an engine with SyncEngine::create, attaches its progress channel and
// spawns run() on the engine's strand; aborting that task ends the run and releases the space
// lock, the watcher and the side tasks. The command surface builds short-lived engines that are
// never run, to reach a space's outbox and held deletes.
//
// A SyncEngine is a handle on the engine's internal core, which the run and its tasks share: the
// run, and every awaitable below, holds the core for as long as it lives, so a host may drop its
// handle while they are still going. The handle moves but is not copied; a moved-from handle may
// only be destroyed or assigned to.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "sync_core/config.hpp"
#include "sync_core/conflicts.hpp"
#include "sync_core/db.hpp"
#include "sync_core/local_file_ops.hpp"
#include "sync_core/progress.hpp"
#include "sync_core/status.hpp"

namespace sync_core::engine {

// ---------------------------------------------------------------------------------------------
// Why a run ended other than by success. Travels as the root cause of the run's error value, so
// the host recognises it with exit_of(error).

class EngineExit {
 public:
  // Another live process holds the space lock.
  struct LockBusy {
    std::optional<std::uint32_t> pid;
    bool operator==(const LockBusy&) const = default;
  };
  // The space sync token was refused.
  struct AuthFailed {
    bool operator==(const AuthFailed&) const = default;
  };
  // Known to the host; no run ends with it (a signal ends a run with success).
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  EngineExit(LockBusy value) : value_(value) {}
  EngineExit(AuthFailed value) : value_(value) {}
  EngineExit(Shutdown value) : value_(value) {}

  const LockBusy* lock_busy() const { return std::get_if<LockBusy>(&value_); }
  bool is_auth_failed() const { return std::holds_alternative<AuthFailed>(value_); }
  bool is_shutdown() const { return std::holds_alternative<Shutdown>(value_); }

  // The user-facing text, e.g. "outro processo (PID 4242) já sincroniza este space".
  std::string message() const;
  // The variant by name: "LockBusy { pid: Some(4242) }", "LockBusy { pid: None }", "AuthFailed",
  // "Shutdown".
  std::string debug_form() const;

  bool operator==(const EngineExit&) const = default;

 private:
  std::variant<LockBusy, AuthFailed, Shutdown> value_;
};

// The error value a run ends with: root cause `exit`, own text exit.message().
platform::Error make_exit_error(EngineExit exit);
// The EngineExit at the root of `error`, whatever context was added above it; null when none.
const EngineExit* exit_of(const platform::Error& error);

// ---------------------------------------------------------------------------------------------
// Times and delays of one engine. Defaults are the system's values; tests shorten them.

struct EngineTimings {
  std::chrono::milliseconds request_timeout{30000};      // whole exchange of each space request
  std::chrono::milliseconds status_period{5000};         // status writer
  std::chrono::milliseconds kick_period{2000};           // kick watcher
  std::chrono::milliseconds remote_write_mark{4000};     // how long a RemoteWriting mark counts
  std::chrono::milliseconds suppressed_lifetime{8000};   // confirmed echo-suppression entries
  // Waits after the failed merge uploads number 1, 2 and 3; the 4th failure gives up.
  std::array<std::chrono::milliseconds, 3> merge_retry_waits{std::chrono::milliseconds(250),
                                                            std::chrono::milliseconds(600),
                                                            std::chrono::milliseconds(1200)};
  // ---- downloads and remote changes
  // The limit of one download from its start (the download is abandoned where it stands), the
  // period of the pull's progress log line, and the first back-off between the attempts of one
  // download (doubled before the third attempt; a few milliseconds of jitter are added).
  std::chrono::milliseconds download_limit{120000};
  std::chrono::milliseconds pull_progress_period{5000};
  std::chrono::milliseconds download_retry_base{250};
  // The longest a download waits in place for a delay the service asked for (Retry-After). A
  // longer wait would hold the pass that runs it (the start-up, or the live loop that retries), so
  // the file goes to the pending pulls instead and is tried again once the wait is over. The wait
  // is capped as the outbox caps it for uploads.
  std::chrono::milliseconds download_wait_in_place{5000};
  std::chrono::milliseconds server_wait_cap{300000};
  // ---- the live loop
  std::chrono::milliseconds debounce_quiet{400};      // a path is pushed after this long without events
  std::chrono::milliseconds flush_period{100};        // how often due paths are looked for
  std::chrono::milliseconds retry_period{8000};       // pending pulls and due outbox rows
  std::chrono::milliseconds heartbeat_period{60000};
  std::chrono::milliseconds poll_period_cap{5000};    // the poll timer never waits longer
  std::chrono::milliseconds poll_gap_connected{15000};     // least time between feed reads, stream up
  std::chrono::milliseconds poll_gap_disconnected{5000};   // the same with the stream down
  std::chrono::seconds stall_after{180};              // heartbeat warns past this without progress
  // ---- the event stream
  std::chrono::milliseconds sse_chunk_limit{30000};   // silence that counts as a dead stream
  std::chrono::milliseconds sse_request_timeout{3600000};
  std::chrono::milliseconds sse_backoff_first{1000};
  std::chrono::milliseconds sse_backoff_max{30000};
  // A stream the service ends ("bye", "resync_required") sooner than this, before any change,
  // counts as ended at once: after a run of those the reconnects back off.
  std::chrono::milliseconds sse_steady_after{10000};
};

struct EngineOptions {
  EngineTimings timings;
  // Wall and monotonic time for the status, stored times, marks, echo entries and file names; the
  // system clock when null. It must outlive the engine.
  const platform::time::Clock* clock = nullptr;
  // The engine's reads, writes, renames, removals and directory creations in the sync folder.
  // Never null: tests replace the system's with one that fails on cue.
  std::shared_ptr<LocalFileOps> file_ops = system_file_ops();
  // Whether a damaged state database is moved aside and replaced. Engines opened for one command
  // say false: they share the file with a running engine (or the daemon) and must never take it
  // away from under it; their construction fails instead (or a later read of theirs does: they
  // skip the integrity check, which only a recovery needs), and the next run recovers the file.
  bool recover_state_db = true;
};

// Where an engine's progress events go: an unbounded channel whose receiver closes it when it stops
// listening. Copies may be handed to callbacks that run on other threads.
using ProgressSender = std::shared_ptr<platform::runtime::Channel<progress::ProgressEvent>>;

// ---------------------------------------------------------------------------------------------

// Everything behind the front door: the passes, the loop and their state (src/engine/).
class EngineCore;

class SyncEngine {
 public:
  // Opens the space's state database (with recovery), reads the device id and the mass-delete
  // pause, and builds the HTTP client; takes no lock, starts nothing, sends nothing. Fails only
  // when the database cannot be opened or the client cannot be built.
  static platform::Result<SyncEngine> create(config::SyncConfig config, std::string token,
                                             EngineOptions options = {});
  // Wraps a core the engine's own code built (create() does; so do the engine's tests).
  explicit SyncEngine(std::shared_ptr<EngineCore> core);
  ~SyncEngine();
  SyncEngine(SyncEngine&&) noexcept;
  SyncEngine& operator=(SyncEngine&&) noexcept;
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Attaches the progress sender, dropping an earlier one. Call before run().
  SyncEngine& with_progress(ProgressSender sender);

  // The one long-running operation: takes the folder and the space lock, brings the folder and
  // the space level and stays live until SIGINT or SIGTERM (success). Errors: EngineExit::LockBusy
  // or AuthFailed at the root, the folder's creation, another lock error, the watcher's start.
  // Spawn it on strand(), so that an abort of the task reaches every await of the run. The
  // awaitable holds the engine from this call until it ends.
  platform::runtime::Async<platform::Status> run() const;

  // The strand every coroutine of this engine runs on.
  const platform::runtime::Executor& strand() const;
  // The settings the engine was built with.
  const config::SyncConfig& config() const;
  // Phase, counts and times as the status file shows them; safe from any thread.
  status::EngineStatus status_snapshot() const;
  // Whether the service refused the space sync token during this engine's life.
  bool auth_failed() const;

  // ---- for the command surface: each a store call on this engine's database; call them from a
  // blocking job.

  // journal_health of the outbox.
  db::JournalHealth outbox_health() const;
  // Cancels the outbox row `seq`; whether one was cancelled.
  bool outbox_cancel_seq(std::int64_t seq) const;
  // Cancels the unprocessed rows of `path`; how many.
  std::uint64_t outbox_cancel_path(std::string_view path) const;
  // The rows the service refused for good, ascending seq.
  std::vector<db::JournalRow> outbox_list_terminal() const;
  // Puts the terminal rows (of `path`, or all) back for a new attempt; how many.
  std::uint64_t outbox_retry_terminal(std::optional<std::string_view> path) const;
  // Deletes the cancelled rows; how many.
  std::uint64_t outbox_purge_cancelled() const;
  // The held deletes, oldest first, then by path.
  std::vector<db::PendingDelete> list_pending_deletes_public() const;

  // ---- conflict copies

  // Resolves the conflict copy `copy_rel` (relative to the sync folder) as the engine recorded it
  // (conflicts.hpp), never over a text the person has not seen. kKeepLocal sends the local text
  // against the service version the copy was made at, so that a later edit on the service meets a
  // conflict and is merged or kept in a new copy; kKeepRemote puts the service's current text in
  // place, or the copy's when the service cannot be asked and has not moved on since. The copy and
  // its record go once the choice is in place. Errors are Portuguese sentences for the person,
  // with nothing changed unless they say otherwise. Works on an engine that is not running (the
  // command surface's), beside a running one. The awaitable holds the engine until it ends.
  platform::runtime::Async<platform::Status> resolve_conflict_public(std::string copy_rel,
                                                                     conflicts::Choice choice) const;

  // ---- held deletes

  // Sends the held deletes (the given paths, or all when none are given) deepest paths first
  // (equal depths in their order); a held path whose file is back is dropped unsent. Stops at an authentication
  // failure. Lifts the pause when nothing is held any more. Answers the deletes confirmed; never
  // fails. The awaitable holds the engine until it ends.
  platform::runtime::Async<std::uint32_t> confirm_pending_deletes_public(
      std::optional<std::vector<std::string>> paths) const;
  // Drops the held deletes (the given paths, or all when none are given); of those that had been
  // synced, a file missing locally or still holding its synced text is queued as a pending pull,
  // and an edited one is kept for the upload. Lifts the pause when nothing is held any more.
  // Answers the held deletes removed; never fails. Reads files and the store: call it from a
  // blocking job.
  std::uint32_t cancel_pending_deletes_public(const std::optional<std::vector<std::string>>& paths) const;

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace sync_core::engine

template <>
struct fmt::formatter<sync_core::engine::EngineExit> : platform::CauseFormatter<sync_core::engine::EngineExit> {};
