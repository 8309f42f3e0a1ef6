#pragma once
// The engine behind its front door (sync_core/engine.hpp): one EngineCore per engine, shared by
// the front door, the run and the run's tasks through std::shared_ptr, so it is neither copied
// nor moved. Its coroutines run on the core's own strand; the state that other threads touch
// (status, paths being written from the remote side, echo suppression, the database, the three
// flags) sits behind atomics or small mutexes, each held for one short operation, never across an
// await and never two at once. File-system work goes to the runtime's blocking pool.
//
// Lifetime. The core's member coroutines refer to it through a raw `this`, and asio starts a
// coroutine lazily: between the call that makes the awaitable and its first resumption nothing
// keeps the core alive. Every entry that is spawned as a task or handed outside the engine (run,
// the two side tasks, the event-stream task, the front door's awaitables) is therefore a plain
// function that puts a shared_ptr to the core into the coroutine frame at the call (kept_alive
// below); the members it awaits then run while that frame holds the core. A member coroutine that
// hands the core to a blocking job or a task of its own takes shared_from_this() for it: the job
// may outlive an aborted await.
//
// Every path that reaches the folder from the service or the database goes through one join,
// paths::resolve_in_sync_dir, which refuses anything that could land outside the sync folder.
//
// The member functions are defined across src/engine/*.cpp, one file per pass; the class is laid
// out in one public part and one private part, each in the order of those files.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deferred_flush.hpp"
#include "expected_local.hpp"
#include "feed_cursor.hpp"
#include "own_dirs.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "sync_core/api.hpp"
#include "sync_core/api_types.hpp"
#include "sync_core/config.hpp"
#include "sync_core/conflict_names.hpp"
#include "sync_core/conflicts.hpp"
#include "sync_core/db.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/event_stream.hpp"
#include "sync_core/paths.hpp"
#include "sync_core/progress.hpp"
#include "sync_core/status.hpp"
#include "sync_core/suppressed.hpp"
#include "tombstone_list.hpp"

namespace sync_core::engine {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::runtime::Async;
using platform::runtime::Executor;
using platform::runtime::Task;
using progress::ProgressEvent;

// The pure modules under the names the engine's passes have always used.
using conflict_names::conflict_marker_name;
using conflict_names::conflict_path;
using conflict_names::kConflictMarkerDir;
using event_stream::classify_sse_line;
using event_stream::is_sse_normal_close;
using event_stream::sse_pause;
using event_stream::SseLine;
using event_stream::SseLineKind;
using event_stream::SseLineSplitter;
using paths::check_relative_path;
using paths::PathRefused;
using paths::prune_candidate_dirs;
using paths::resolve_in_sync_dir;

// Awaits `work`, a coroutine of the core's own, while the frame of this coroutine owns `keeper`.
// The keeper is a parameter, so it is held from the call on, before either coroutine first runs;
// `work` is moved into a local, so when an abort destroys this frame the core's coroutine (and
// whatever its frame still refers to) goes before the keeper lets the core go.
template <class T>
Async<T> kept_alive(std::shared_ptr<const EngineCore> keeper, Async<T> work) {
  (void)keeper;
  Async<T> running = std::move(work);
  co_return co_await std::move(running);
}

// "[" + the first eight ASCII letters, digits or "-" of the space id + "]", or "[?]" when it has
// none. Starts every engine log line.
std::string space_label(std::string_view space_id);

// ---------------------------------------------------------------------------------------------
// Remote-side writes.

// Relative paths (files and directories) being written from the remote side, each with the
// monotonic instant of its last mark. A mark counts while younger than `lifetime`; expired marks
// are dropped by contains(). Not thread-safe: the engine guards it with a mutex.
class RemoteWriting {
 public:
  explicit RemoteWriting(std::chrono::nanoseconds lifetime = std::chrono::seconds(4),
                         const platform::time::Clock& clock = platform::time::SystemClock::instance());

  // Marks the path now, or refreshes its mark.
  void add(std::string_view path);
  void remove(std::string_view path);
  // Drops every expired mark first, then answers whether the path is marked.
  bool contains(std::string_view path);
  std::size_t size() const { return marks_.size(); }

 private:
  std::chrono::nanoseconds lifetime_;
  const platform::time::Clock* clock_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> marks_;
};

// The engine's one routine that writes a text file at an absolute path (already resolved): the
// missing parent directories are created, then the text goes to a temporary file beside the
// target (".<name>.<random>.tmp", which the ignore rules skip), is flushed to disk and renamed
// over the target, so a crash leaves the old file or the new one, never a truncated one. An
// existing regular file keeps its permission bits; a new file gets 0666 less the umask. A link at
// the target is replaced, never followed. False after a logged failure.
Async<bool> write_file(fs::path path, std::string text);
// The same through `ops`.
Async<bool> write_file(fs::path path, std::string text, std::shared_ptr<LocalFileOps> ops,
                       std::optional<detail::ExpectedLocal> expected = std::nullopt,
                       platform::files::Flush flush = platform::files::Flush::kNow);
// The same, telling what became of an edit that reached the file while it was replaced.
Async<detail::WriteOutcome> write_file_outcome(fs::path path, std::string text, std::shared_ptr<LocalFileOps> ops,
                                               std::optional<detail::ExpectedLocal> expected,
                                               platform::files::Flush flush);

// A version text as an unsigned 64-bit decimal ("+" allowed, Unicode white space trimmed); 0 for
// an absent text, anything else or a value above the 64-bit maximum. "Older" means a strictly
// smaller rank.
std::uint64_t version_rank(std::string_view version);
std::uint64_t version_rank(const std::optional<std::string>& version);

// ---------------------------------------------------------------------------------------------
// Local reads.

inline constexpr std::string_view kMassDeleteConfirmMarker = ".halvex-confirm-mass-delete";

// The one reader of local file text: a regular file (links followed) of at most `limit` bytes
// without a zero byte, whose bytes are valid UTF-8. Errors: the I/O error of the metadata query
// or the read, "arquivo ignorado: \"<path>\"" for a file that is not regular or too large
// (checked before anything is read), "arquivo binário ignorado", "não é UTF-8 válido — ignorado".
Async<Result<std::string>> read_local_file(fs::path path, std::uint64_t limit);

// A stat's answer as the stat cache keeps it.
db::FileStat file_stat_of(const struct stat& st);
// Now on the wall clock, the clock the file system stamps change times with, in nanoseconds.
std::int64_t wall_clock_ns();

// ---------------------------------------------------------------------------------------------
// Conflicts.

// The marker's Markdown text; `now` is the detection time.
std::string conflict_marker_text(std::string_view rel, std::string_view local_text,
                                 const std::optional<std::string>& server_text, std::string_view base_version,
                                 platform::time::TimePoint now);

// Why upsert_merged_with_retry got nothing accepted.
enum class MergeGiveUp {
  kNone,         // accepted
  kOneSided,     // the texts differ too much to merge: a merge would drop one side (marker written)
  kExhausted,    // four uploads met conflicts though the server's text was fetched each time (marker written)
  kPassing,      // a transient failure of the upload, or of the fetch after a conflict: tried again
                 // later from the outbox, with its back-off (`deferred`); nothing written
  kGone,         // after a conflict the service no longer has the path: the delete decides, not a
                 // merge (`deferred`); nothing written
  kAuthFailed,   // the token was refused (marked on the engine)
  kRejected,     // the service refused the upload for good (a 4xx other than 401/403/409)
  kRefusedPath,  // the path cannot be joined onto the sync folder; nothing was sent or written
};

// Why a merge was put off, for the back-off of the path's change.
struct MergeDeferred {
  std::string reason;                     // the failure's outermost message
  std::optional<std::uint64_t> delay_ms;  // the server's Retry-After, when it sent one
};

struct MergeAccepted {
  std::string version;  // what the service assigned
  std::string text;     // exactly what it accepted
};

// The outcome of a merge upload. When nothing was accepted the caller keeps both sides: the local
// side in a conflict copy (write_conflict_copy) and, only once that copy is written, the server
// side under the file's own name (write_remote_text). `local_text` and `server` are the newest of
// each side the call saw, so an edit made while it retried is the one kept.
struct MergeUploadResult {
  std::optional<MergeAccepted> accepted;
  MergeGiveUp give_up = MergeGiveUp::kNone;
  std::string local_text;
  api::FileContent server;
  std::optional<MergeDeferred> deferred;  // kPassing, kGone
};

// ---------------------------------------------------------------------------------------------
// The run's shared pieces.

// The live loop's own state between its turns, and the watched folder it reads (live_loop.cpp).
struct LiveLoopState;
struct WatchedFolder;
namespace decide {
struct LocalSide;
struct RemoteContentFacts;
}  // namespace decide
namespace detail {
struct SeenPath;
}  // namespace detail

// What the event-stream task and the live loop share.
struct StreamLink {
  explicit StreamLink(Executor executor) : remote_change(std::move(executor)) {}
  platform::runtime::Notifier remote_change;  // holds one wake-up while the loop is busy
  std::atomic<bool> connected{false};         // true exactly while a 2xx stream is being read
};

// Whether `rel` or a folder above it is one of `paths`.
inline bool lies_at_or_below(const std::set<std::string, std::less<>>& paths, std::string_view rel) {
  if (paths.empty()) return false;
  for (std::size_t end = rel.size(); end != std::string_view::npos && end > 0; end = rel.rfind('/', end - 1)) {
    if (paths.contains(rel.substr(0, end))) return true;
  }
  return false;
}

// The paths the file watcher reported while the start-up pulled, kept instead of queued: the
// pull's own writes would fill the queue many times over. The pull asks them: a known file that
// is missing and was reported was removed after the watcher was armed, by the user, and
// downloading it again would undo that delete. The start-up's walk of the folder then finds every
// edit of a file that exists; the reported paths that no longer exist go to the live loop. The
// watcher's thread records, the engine's strand and the blocking pool ask.
class StartupSightings {
 public:
  // Whether the start-up was still on, so that the path was kept rather than to be queued.
  bool record(std::string_view rel) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    paths_.emplace(rel);
    return true;
  }
  bool seen(std::string_view rel) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(rel);
  }
  // As record(rel); `removed` tells a removal or a move away that was not the engine's own. A
  // folder moved away is reported as one path, not as its files: its removal stands for every
  // path below it.
  bool record(std::string_view rel, bool removed) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    paths_.emplace(rel);
    if (removed) removed_.emplace(rel);
    return true;
  }
  // Whether `rel` or a folder above it was reported removed.
  bool removal_covers(std::string_view rel) const {
    std::lock_guard lock(mutex_);
    return lies_at_or_below(removed_, rel);
  }
  // From now on paths are queued; answers those kept until now.
  std::set<std::string, std::less<>> close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    removed_.clear();
    return std::exchange(paths_, {});
  }

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  std::set<std::string, std::less<>> paths_;
  std::set<std::string, std::less<>> removed_;  // of paths_: removals and moves away
};

// Remote rows refused as a whole come back in every feed read from an older cursor and every
// manifest: each such path is warned about once per engine, then only at debug level.
class LoggedOnce {
 public:
  // Whether `key` is new; after kMost keys every one counts as known.
  bool first(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kMost) return false;
    return seen_.emplace(key).second;
  }

 private:
  static constexpr std::size_t kMost = 4096;
  std::mutex mutex_;
  std::set<std::string, std::less<>> seen_;
};

// ---------------------------------------------------------------------------------------------

class EngineCore : public std::enable_shared_from_this<EngineCore> {
 public:
  // ==== construction.cpp: construction, status, side tasks =================================

  // What SyncEngine::create does, answering the core itself.
  static Result<std::shared_ptr<EngineCore>> create(config::SyncConfig config, std::string token,
                                                    EngineOptions options = {});
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Replaces the progress sender. Call before the core is shared with a run.
  EngineCore& with_progress(ProgressSender sender);

  const config::SyncConfig& config() const { return config_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& label() const { return label_; }
  const db::StateDb& db() const { return db_; }
  // Every write of the feed cursor goes through it.
  const std::shared_ptr<FeedCursor>& feed_cursor() const { return feed_cursor_; }
  platform::http::Client& client() const { return *client_; }
  const EngineTimings& timings() const { return options_.timings; }
  // What every space request of this engine is sent with (the whole-request time-out).
  // Feed pages are spooled beside the state database: its disk is the one the engine needs anyway.
  api::RouteOptions route_options() const {
    api::RouteOptions options;
    options.timeout = options_.timings.request_timeout;
    options.spool_dir = db_.path().parent_path();
    return options;
  }
  const platform::time::Clock& clock() const { return *clock_; }
  // The strand every coroutine of this engine runs on.
  const Executor& strand() const { return strand_; }
  suppressed::SuppressedWrites& suppressed() const { return *suppressed_; }
  // Woken by the kick watcher; one wake-up is stored while nobody waits.
  platform::runtime::Notifier& kick() { return kick_; }

  // The watcher lost events (its queue or the kernel's overflowed): the next flush walks the
  // whole folder. Noted from the watcher's thread, taken by the live loop.
  void note_watcher_overflow() { watcher_overflow_.store(true); }
  StartupSightings& startup_sightings() { return startup_sightings_; }
  bool take_watcher_overflow() { return watcher_overflow_.exchange(false); }
  bool watcher_overflowed() const { return watcher_overflow_.load(); }
  // The in-memory mass-delete pause (the stored one is db::set_mass_delete_paused).
  bool mass_delete_paused() const { return mass_delete_paused_.load(); }
  void set_mass_delete_paused(bool paused) { mass_delete_paused_.store(paused); }
  bool auth_failed() const { return auth_failed_.load(); }

  // Runs fn(store) on the blocking pool; the job holds its own handle, so it may outlive an
  // aborted await.
  template <class F>
  Async<std::invoke_result_t<F&, const db::StateDb&>> in_store(F fn) const {
    auto job = [store = db_, fn = std::move(fn)]() mutable { return fn(store); };
    auto running = platform::runtime::blocking(std::move(job));
    co_return co_await std::move(running);
  }

  // Sends the event when a sender is attached and its channel is open; never waits, never fails.
  void emit(ProgressEvent event) const;
  // Sets the status phase; a phase change counts as progress.
  void set_phase(std::string_view phase);
  // Sets the authentication-failed flag; the first call alone logs, naming `place`.
  void mark_auth_failed(std::string_view place);
  // Reads the queue counts from the store, then stores them in the status. Calls the store:
  // run it from a blocking job.
  void refresh_status_counts();
  status::EngineStatus status_snapshot() const;
  // Runs change(status) under the status mutex. `change` must not wait or take another lock.
  template <class Change>
  void update_status(Change&& change) {
    std::lock_guard lock(status_mutex_);
    std::forward<Change>(change)(status_);
  }

  // Periodic side tasks of a run, on the engine's strand; each holds the core until aborted.
  Task spawn_status_writer();
  Task spawn_kick_watcher();

  // ==== paths.cpp ===========================================================================

  // resolve_in_sync_dir onto this engine's sync folder. Synchronous: for blocking jobs.
  Result<fs::path> resolve_in_sync_dir(std::string_view rel) const;
  // The same join, run on the blocking pool.
  Async<Result<fs::path>> resolve_local(std::string rel) const;

  // ==== remote_write.cpp ====================================================================

  // One call under the RemoteWriting mutex each.
  void mark_remote_writing(std::string_view rel);
  void unmark_remote_writing(std::string_view rel);
  bool is_remote_writing(std::string_view rel);

  // A write from the remote side as the engine frames it: join the path (a refused path is logged
  // and answers false), mark it, register the pending echo, write_file, then confirm or cancel
  // the echo entry. The mark is left to expire. With `expected` (see expected_of) the file is
  // replaced only if it still holds that: an edit made meanwhile stays, the write answers false,
  // and the callers' retry (a pending pull) meets the edit as a local change.
  Async<bool> write_remote_text(std::string rel, std::string text,
                                std::optional<detail::ExpectedLocal> expected = std::nullopt);
  // After a write from the remote side: its echo registration confirmed or cancelled, and a late
  // local edit it could not put back kept as a conflict copy. Answers whether the text is in place.
  Async<bool> settle_remote_write(std::string rel, suppressed::SuppressedWrites::Id id, detail::WriteOutcome outcome);

  // Removes the directories a remote delete or rename left empty, deepest first, marking each;
  // stops silently at the first one that cannot be removed (not empty, missing, refused). The sync
  // folder itself is never a candidate.
  Async<void> prune_empty_dirs_upward(std::string rel);

  // ==== local_read.cpp ======================================================================

  // read_local_file through this engine's file operations (EngineOptions::file_ops). Inside the
  // engine's members it hides the free function of the same name, so every read of local text
  // the engine makes goes through the options.
  Async<Result<std::string>> read_local_file(fs::path path, std::uint64_t limit) const;
  // The same read with what the stat cache may record of it: the file's metadata taken just
  // before the read (absent when it is not a regular file) and the wall clock just after it.
  struct NotedRead {
    Result<std::string> text;
    std::optional<db::FileStat> stat;
    std::int64_t read_at_ns = 0;
  };
  // On the calling thread, through `ops`: for a blocking job that does more than the read.
  static NotedRead read_noting_stat_now(LocalFileOps& ops, const fs::path& path, std::uint64_t limit);

  // Whether <sync folder>/.halvex-confirm-mass-delete exists (links followed), whatever it is.
  Async<bool> mass_delete_confirm_marker_present() const;

  // ==== conflicts.cpp =======================================================================

  // Merges `local_text` with the server's text (local first) and uploads the merge with the
  // server's version as base. On a 409 it fetches the server's text again, re-reads the local
  // file, merges again and retries after the configured waits, four uploads in all; transient
  // failures are retried unchanged. A merge that cannot keep both sides is never uploaded.
  // Writes the conflict marker when it gives up with kOneSided or kExhausted.
  Async<MergeUploadResult> upsert_merged_with_retry(std::string rel, std::string local_text,
                                                    api::FileContent server);

  // Writes <sync folder>/.halvex-conflicts/<conflict_marker_name(rel)> and emits a warning event.
  // Failures are logged and swallowed.
  Async<void> write_conflict_marker(std::string rel, std::string local_text, std::optional<std::string> server_text,
                                    std::string base_version);

  // Writes `text` to a new conflict copy of `rel` (conflict_path with this engine's device id and
  // the current time; the next free alternative when that name is taken, so no copy replaces
  // another), registering the echo, and records the copy with `origin` (conflicts::record_copy)
  // before it appears (by default: the local text, the service's side unknown). Answers the copy's
  // relative path, or nullopt when it could not be written (logged, and no record left): the
  // caller must then leave the local file alone.
  Async<std::optional<std::string>> write_conflict_copy(std::string rel, std::string text,
                                                        conflicts::CopyOrigin origin = {});

  // An older text of `rel` came back from the service (at `version`, hashing to `remote_hash`)
  // over a file nobody edited here, which holds `local_text`, the text last synced: a web undo, a
  // restore of an older version on another device, or a service that lost its newer commits. The
  // file's text goes to a recorded conflict copy for review, then the service's text takes the
  // file's name over it, so that every side ends with one text and no device sends its own back
  // over another's undo (two devices would send theirs back and forth for ever). Answers the
  // copy's relative path; nullopt when no copy could be written, and then nothing is written or
  // recorded.
  Async<std::optional<std::string>> keep_local_before_regression(std::string rel, std::string remote_text,
                                                                 std::string version, std::string remote_hash,
                                                                 std::string local_text);

  // SyncEngine::resolve_conflict_public; the caller holds the core.
  Async<Status> resolve_conflict_copy(std::string copy_rel, conflicts::Choice choice);

  // The one way a merge of a local text with the server's reaches the folder. Every caller that
  // meets a local text and a different server text of one path goes through it.
  struct MergeSettled {
    enum class Kind : std::uint8_t {
      kMerged,      // the service accepted `text` at `version`
      kBothKept,    // nothing accepted: the local side in `copy`; the server's `text` at `version`
      kCopyFailed,  // nothing accepted and the conflict copy could not be written: nothing written
      kLocalLeft,   // the token was refused, the path cannot be used, or the merge was put off
                    // (`give_up`, `deferred`): nothing written
    };
    Kind kind = Kind::kLocalLeft;
    MergeGiveUp give_up = MergeGiveUp::kNone;
    std::optional<MergeDeferred> deferred;
    std::string text;
    std::string version;
    std::string copy;      // kBothKept: the conflict copy's relative path
    bool written = false;  // kMerged, kBothKept: `text` is under the file's name
  };
  // upsert_merged_with_retry, then what its answer leaves in the folder: the accepted merge under
  // the file's name; or, when it gave up over the texts or the service refused them for good, the
  // newest local side in a conflict copy and, only once that copy is written, the server's side
  // under the file's name. A refused token or path writes nothing. Once the merge or the copy
  // exists the path leaves the pending merges. Recording the file state is the caller's.
  Async<MergeSettled> merge_or_keep_both(std::string rel, std::string local_text, api::FileContent server);
  // A merge put off (`MergeSettled::deferred`): the local edit stays in the file, and its change
  // row is due again after the usual back-off, so the outbox sends it and merges then. Nothing in
  // the loop's turn waits for the service to come back.
  Async<void> defer_merge(std::string rel, MergeDeferred deferred);

  // ==== startup.cpp, live_loop.cpp and event_stream.cpp: the run ===========================

  // SyncEngine::run: folder, space lock, side tasks, skeleton, feed, downloads, retries, outbox
  // replay, reconcile, then the live loop until SIGINT or SIGTERM (success). Aborting the task
  // releases everything: side tasks, watcher, lock, the run's hold on the core. Holds the core
  // from this call on.
  Async<Status> run();

  // The authentication check between the run's steps: when a failure was marked, sets the phase
  // "auth_failed" and answers true (the run then ends with EngineExit::AuthFailed).
  bool end_if_auth_failed();

  // Starts watching the sync folder (recursively); the watcher's paths wait in a queue of 512
  // until the live loop takes them. Armed before the start-up first looks at the folder, so that
  // no change made while it runs goes unseen. Fails when the folder cannot be watched.
  Async<Result<std::unique_ptr<WatchedFolder>>> watch_folder();
  // SIGINT and SIGTERM from here on are kept for the live loop's first wait.
  void listen_for_signals(WatchedFolder& watched);
  // Answers the watcher, the event stream, the timers, kicks and the signals until the run ends.
  // Entered once the start-up is done; `side_tasks` receives the event stream's task and the
  // loop's pumps.
  // `vanished` are paths the start-up saw go, handled first.
  Async<Status> live_loop(std::unique_ptr<WatchedFolder> watched, std::vector<std::string> vanished,
                          std::vector<Task>& side_tasks);
  // Ends the start-up's sightings (the watcher queues from now on) and answers the known files
  // that were reported, or lie under a reported directory, and are gone from the folder.
  Async<std::vector<std::string>> take_vanished_sightings();

  // Follows the space's event stream, keeps its anchor and wakes the loop on every change and
  // every connection change; reconnects with back-off. Ends only after a 401/403 (marked as an
  // authentication failure) or when aborted. Holds the core from this call on.
  Async<void> sse_loop(std::shared_ptr<StreamLink> link);

  // ==== upload.cpp, deletes.cpp and reconcile.cpp: the local side ==============================
  //
  // Every local change leaves the machine through sync_local_path, which settles the path's
  // outbox rows itself. Only "no such file" (ENOENT, or ENOTDIR on the way) makes a path gone, and
  // only a gone path can become a remote delete: a path that cannot be read for any other reason
  // (permissions, a loop of links, an I/O error, a dangling link) is a read failure whose rows stay
  // due. A failed read of the mass-delete pause counts as paused.

  // Pushes the present state of one local path ("/"-separated, relative to the sync folder): a
  // local delete when it is gone, nothing when it is not a regular file, unreadable, cancelled by
  // the user, an echo of the engine's own write or unchanged; otherwise an upload against the
  // stored remote version (streamed, with "file_chunk_progress" events and cancellation, from
  // api::kStreamPieceBytes bytes on). Every outcome is handled and logged here. Callers run it on
  // the engine's strand and await each call before the next.
  Async<void> sync_local_path(std::string rel);

  // A path that sync_local_path found gone: a file is deleted remotely with its last remote
  // version; the known files of a vanished folder one by one below the mass-delete threshold,
  // and held back in pending_deletes (the pause stored, a warning sent) at or above it unless the
  // confirmation marker is present. While paused every local delete is held; the marker present
  // at such a delete drops the held deletes, lifts the pause and removes the marker. True when the
  // path's outbox rows may be marked processed.
  Async<bool> handle_local_delete(std::string rel);
  // A synced file whose path now holds a folder (the file removed, a folder made in its place):
  // the file's remote delete, held like any other while the mass-delete pause lasts. Only the file
  // itself: the known files below the path are the folder's, and each goes up on its own. True
  // when the path's outbox rows may be marked processed.
  Async<bool> delete_file_now_a_folder(std::string rel);
  // A vanished folder whose path now holds a file: the known files below it are deleted like
  // those of any vanished folder (the threshold, the guard and the pause apply); the file itself
  // is left to its upload. True when the path's outbox rows may be settled by that upload.
  Async<bool> delete_folder_now_a_file(std::string rel);
  // The part of a folder delete after the path's own delete, which ended as `first`: the known
  // files below `rel`, one by one below the mass-delete threshold, held at or above it.
  Async<bool> delete_known_below(std::string rel, bool first);
  // The same over `known`, files below `rel` (the threshold counts them).
  Async<bool> delete_listed_below(std::string rel, bool first, std::vector<std::string> known);
  // A folder that vanished and was made again (a remote write re-created it before its delete was
  // handled): its synced files that are no longer on disk, `missing`, are deleted like those of
  // any vanished folder, under the pause and the guard; what is there now stays. True when the
  // folder's outbox rows may be marked processed.
  Async<bool> delete_vanished_below(std::string rel, std::vector<std::string> missing);
  // The mass-delete pause as the store has it (a failed read counts as paused), copied to the
  // engine's flag, and while paused whether the confirmation marker is there.
  struct PauseLook {
    bool paused = false;
    bool marker_present = false;
  };
  Async<PauseLook> look_at_pause();
  // The pause's word on the deletes below a folder before any is sent: an answer for the path's
  // outbox rows when the deletes wait (not yet, or `held` of the store held for the person under
  // `prefix`), none when they go ahead (the marker's drain already run).
  using HeldPaths = std::function<std::vector<std::string>(const db::StateDb&)>;
  Async<std::optional<bool>> pause_gate_below(std::string prefix, HeldPaths held);
  // How the remote delete of one path ended.
  enum class RemoteDelete : std::uint8_t {
    kSettled,  // deleted, or nothing live was known there (no request sent)
    kRefused,  // a terminal refusal: the path's rows are terminal and must stay so, to be shown
    kLater,    // to be sent again: back-off recorded, or the token refused (marked on the engine;
               // the rows wait for the next sign-in)
  };
  // `folder`, for a file of a vanished folder: the folder's rows, which carry the folder delete,
  // take the same back-off, so that the live loop's replay sends the file again once it is due.
  Async<RemoteDelete> delete_remote_one(std::string path, std::optional<std::string> folder = std::nullopt);
  // The rows of a delete to send again later (the folder's with them, see delete_remote_one).
  Async<void> back_off_delete(std::string path, std::optional<std::string> folder, std::string message,
                              std::optional<std::uint64_t> delay);
  // What a delete answered 409 (the file changed on the service) turns into.
  struct DeleteConflict {
    enum class Outcome : std::uint8_t {
      kSettled,  // the edit is back under its own name (or a file made here since stands there):
                 // nothing to delete
      kResend,   // the edit is kept in a conflict copy beside what stands in its way here: the
                 // delete goes again against `base`
      kLater,    // backed off (or the token refused)
    };
    Outcome outcome = Outcome::kLater;
    std::string base;
  };
  // The edit survives the delete: fetched and written back where the path is free, kept as a
  // conflict copy beside the folder or file of this side that stands where it would go.
  // `base` is the version the refused delete was sent against.
  Async<DeleteConflict> keep_edit_over_delete(std::string path, std::optional<std::string> folder, std::string base);
  // SyncEngine::confirm_pending_deletes_public; the caller holds the core.
  Async<std::uint32_t> confirm_pending_deletes_public(std::optional<std::vector<std::string>> paths);
  // SyncEngine::cancel_pending_deletes_public.
  std::uint32_t cancel_pending_deletes_public(const std::optional<std::vector<std::string>>& paths);
  // Lifts the pause and drops every held delete without sending it (the user's marker said so).
  Async<void> clear_mass_delete_pause_and_drain();
  // Removes <sync folder>/.halvex-confirm-mass-delete; failures are ignored.
  Async<void> remove_mass_delete_marker();
  // A delete found the confirmation marker: the held deletes are dropped, the pause lifted and
  // the marker removed, so that this delete goes up at once.
  Async<void> resume_deletes_by_marker();
  // Tells the log and the person that a delete was held by the mass-delete pause.
  void announce_delete_held(std::string_view path, std::uint64_t total);

  struct WalkCounts {
    std::uint64_t sent = 0;     // paths handed to sync_local_path
    std::uint64_t skipped = 0;  // files whose text could not be read
    bool operator==(const WalkCounts&) const = default;
  };

  // Walks the whole sync folder and pushes every file whose text differs from what was last
  // synced. Catches the changes no watcher event reported (made while stopped, or lost when the
  // watcher's queue overflowed); does not notice deletions. With `sweep_temporaries` (the
  // start-up's walk, when no write of this engine can be under way) it removes the temporary
  // files a killed run left between a write and its rename.
  Async<void> full_reconcile(bool sweep_temporaries = false);
  // Walks `dir` (the sync folder `root` or a directory below it) depth-first, in listing order,
  // skipping ignored paths. Links are followed, but each directory is walked once (a link loop
  // ends there), linked directories only after every real one (a file reachable both ways is
  // pushed under its own path), and a linked directory outside the sync folder is not entered.
  Async<WalkCounts> walk_reconcile(fs::path root, fs::path dir, bool sweep = false);

  // ==== downloads.cpp and remote_apply.cpp: downloads of missing files, remote changes =======
  //
  // Paths from the service and the store reach the folder only through resolve_in_sync_dir, and a
  // path the ignore rules match is never written. What the remote side would write over a local
  // file that holds text not yet synced, or that cannot be read as text, is kept aside first (a
  // conflict copy, or the file itself moved to a conflict name); a local file is removed for a
  // remote delete only when it holds what was last synced.

  // How one download ended; every failure is one of these, never an error.
  enum class FetchOutcome : std::uint8_t {
    kDownloaded,  // the remote (or merged) text was written and the file state recorded
    kSkipped,     // the local file already had the manifest's hash: only the state was recorded
    kFailed,      // not fetched, not written, local text that could not be kept aside, time limit
    kAuthError,   // the service refused the token
    kRefused,     // the service's text can never be taken (above the space's maximum): not retried
    kGone,        // the service no longer has the path, and the feed of this run removed it here
                  // already: nothing is left to do
  };

  struct PullCounts {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    bool operator==(const PullCounts&) const = default;
  };

  // The skeleton step: the manifest (none after a failed fetch, logged or marked as an
  // authentication failure), its directories created, "skeleton_ready" and "phase_done" sent.
  Async<std::optional<api::ManifestResponse>> bootstrap_skeleton();
  // Downloads the manifest entries missing or stale locally, 8 at a time, each under
  // timings().download_limit; failures become pending pulls. Fetches the manifest itself only when
  // given none. Raises the feed cursor to the manifest's commitHash only when every download
  // succeeded and the feed was read to its end after the manifest (FeedCursor::raise_to_manifest). Emits "phase_done" "pull_manifest" unless the manifest
  // could not be read. Shares the core with its download slots and its progress logger.
  Async<void> pull_missing_from_manifest(std::optional<api::ManifestResponse> manifest);
  // The same, false when it had no manifest to pull from.
  Async<bool> pull_from_manifest(std::optional<api::ManifestResponse> manifest);
  // Retries up to 50 pending pulls, oldest first, 8 at a time. A pending pull whose path is
  // refused or ignored is dropped with a warning.
  Async<PullCounts> retry_pending_pulls();
  // One download: the shortcut when the local file already has the entry's hash, up to three
  // requests, a merge when the local text diverged, then the write and the file state.
  Async<FetchOutcome> fetch_manifest_entry(api::ManifestEntry entry);
  // A download's answer, not yet written: fetch_manifest_entry's network half hands it to its
  // local half, at once or (for the live loop's retries) later.
  struct FetchedEntry {
    std::string rel;
    std::string version;                  // the entry's, as booked into a pending pull
    std::optional<FetchOutcome> settled;  // the fetch alone settled the download (shortcut, error)
    std::optional<api::FileContent> content;
    // For a text applied later: the path's state when the fetch was listed. A state the feed or an
    // upload moved on since says whether the fetched text is still the newest.
    std::optional<std::optional<db::FileState>> listed_state;
  };
  Async<FetchedEntry> fetch_entry_content(api::ManifestEntry entry);
  Async<FetchOutcome> apply_fetched_content(FetchedEntry fetched);
  // retry_pending_pulls in its two halves: the texts fetched (no store write, so it may run beside
  // the live loop), then each applied and booked.
  struct PullFetches {
    std::vector<FetchedEntry> fetched;
    std::vector<std::string> dropped;  // refused or ignored paths, whose pending pulls go
  };
  Async<PullFetches> fetch_pending_pulls();
  Async<PullCounts> apply_pending_pulls(PullFetches fetches);
  // Paths with an outbox row still to be sent (neither processed, terminal nor cancelled).
  static std::set<std::string, std::less<>> paths_with_unsent_changes(const db::StateDb& store);

  // What a local path holds, as the remote side sees it before writing over it.
  struct LocalFile {
    enum class Kind : std::uint8_t { kAbsent, kText, kUnreadable };
    Kind kind = Kind::kAbsent;
    std::string text;             // kText
    std::optional<Error> error;   // kUnreadable: why it is not text
  };
  // What a local file is to the remote-content decision (its text hashed).
  static decide::LocalSide side_of(const LocalFile& local);
  // The facts the remote-content decision takes, gathered the same way for a feed row, a pull of
  // the manifest and a retried pull: the text last synced (from `state`), the local side, the
  // remote text's hash and, only when the decision needs it, whether that text is one the path
  // held before. On the blocking pool, with the store.
  static decide::RemoteContentFacts remote_content_facts_now(const db::StateDb& store, std::string_view rel,
                                                             const std::optional<db::FileState>& state,
                                                             decide::LocalSide local, std::string remote_hash);
  // What a feed row with its text inline reads before it decides, in one job (remote_apply.cpp).
  struct RowLook;
  // Keeps what the feed last said of the row's path (removed_by_feed_); answers the path that a
  // delete or a rename row removes.
  std::optional<std::string> note_feed_row(const api::ChangeRow& change);
  // One remote pass: pending merges, the feed pages from the stored cursor, tombstones, status,
  // "phase_done" "poll_remote" (none after the feed refused the token).
  // `first`: the pass's first page, already read from `cursor` (read_feed_page); it is used only
  // while the stored cursor is still the one it was read from.
  struct FeedPage {
    std::string cursor;
    Result<api::ChangesResponse> page;
  };
  Async<void> poll_remote(std::optional<FeedPage> first = std::nullopt);
  // The feed's page after the stored cursor, read without applying it.
  Async<FeedPage> read_feed_page();
  // One feed row; true when it took effect (written, removed, recorded, renamed).
  Async<bool> apply_remote_change(api::ChangeRow change);
  // The same with the row's look taken already (look_rows), its text in the look.
  Async<bool> apply_remote_change(api::ChangeRow change, std::optional<RowLook> looked);
  // The looks of several rows of different paths in one job: each row back, and for each that
  // has its text inline and a path the engine may write, its look (its text moved into it);
  // nothing for the others, which look for themselves.
  using LookedRow = std::pair<api::ChangeRow, std::optional<RowLook>>;
  Async<std::vector<LookedRow>> look_rows(std::vector<api::ChangeRow> rows);
  // The rows of one feed page, in their order for each path; answers how many took effect.
  Async<std::uint64_t> apply_page(std::vector<api::ChangeRow> rows);
  // Flushes what the feed batch wrote and commits it; false when the commit failed (its writes
  // are then counted as dropped). Nothing to do outside a batch.
  Async<bool> settle_feed_batch();
  // settle_feed_batch once the batch has held the write lock for long enough, unless a settle is
  // under way already.
  Async<void> settle_feed_batch_if_held_long();
  // settle_feed_batch_if_held_long every half of the longest hold, until aborted.
  Async<void> watch_feed_batch();
  // The feed's write batch while a stretch of work runs in it (a page, or in_write_batch's work),
  // with the watchdog that settles it when held long. Left without commit_held_batch (an abort),
  // what the batch holds is rolled back.
  class HeldWriteBatch {
   public:
    HeldWriteBatch(HeldWriteBatch&& other) noexcept
        : engine_(std::exchange(other.engine_, nullptr)), watchdog_(std::move(other.watchdog_)) {}
    HeldWriteBatch& operator=(HeldWriteBatch&&) = delete;
    HeldWriteBatch(const HeldWriteBatch&) = delete;
    HeldWriteBatch& operator=(const HeldWriteBatch&) = delete;
    ~HeldWriteBatch();

   private:
    friend class EngineCore;
    HeldWriteBatch(EngineCore* engine, Task watchdog) : engine_(engine), watchdog_(std::move(watchdog)) {}

    EngineCore* engine_;  // null once committed or moved from
    Task watchdog_;
  };
  Async<HeldWriteBatch> hold_write_batch();
  // Flushes what the batch wrote and commits it with the states that record it; false when the
  // commit failed.
  Async<bool> commit_held_batch(HeldWriteBatch batch);
  // Awaits `work` inside a write batch of its own, as a feed page is applied: the remote side's
  // writes skip their fsyncs, and the states that record them are committed after one flush of
  // the folder's file system (and whenever the batch has held the write lock long enough). An
  // abort rolls back what the batch holds. False when the last commit failed.
  Async<bool> in_write_batch(Async<void> work);
  Async<void> flush_pending_merges();
  // A failed feed read (not for the token): counted, and once the failures last (or the first
  // is a refusal no retry changes) shown once as a warning and in the status. A read that
  // succeeds ends the streak and clears what it showed.
  void note_feed_failure(const Error& error);
  void note_feed_read();
  // Removes the local files that a remote delete could not remove, while they still hold the
  // text the engine last had there and no local change of theirs is pending; any other file at
  // a tombstoned path (restored, created or edited since the delete) is kept for its upload.
  Async<void> reconcile_deleted_local_files();

 private:
  // ==== construction.cpp ====================================================================

  EngineCore(config::SyncConfig config, std::string token, std::string device_id, std::string label,
             db::StateDb db, std::shared_ptr<platform::http::Client> client, bool mass_delete_paused,
             EngineOptions options);

  Async<void> status_writer_loop();
  Async<void> kick_watcher_loop();

  // ==== startup.cpp, live_loop.cpp and event_stream.cpp =====================================

  // The run's steps, awaited by run() while it holds the core.
  Async<Status> run_steps();
  // From the watcher to the live loop's end, with the lock held; every task it starts goes into
  // `side_tasks`, which the caller joins.
  Async<Status> run_locked(std::vector<Task>& side_tasks);
  // How the start-up's passes ended: `ended` when the run ends there (an authentication failure),
  // else the paths the start-up saw go, for the live loop.
  struct StartUpEnd {
    std::optional<Status> ended;
    std::vector<std::string> vanished;
  };
  // The passes from the skeleton to the reconcile walk, each followed by the authentication check.
  Async<StartUpEnd> start_up();
  // After a start-up pull that had no manifest: the files it would have brought back become
  // pending pulls. Answers how many.
  Async<std::uint64_t> owe_missing_files();
  // Pushes the outbox rows due now (at most 5000, lowest seq first) through sync_local_path, one
  // at a time; rows of ignored paths, and those `wanted` (when given) turns down, stay as they
  // are. Returns at an authentication failure.
  Async<void> replay_due_outbox(std::function<bool(const db::JournalRow&)> wanted);

  // The live loop's turns, until a branch ends the run; and what the pumps that wait for the
  // debounce table learn after each turn.
  Async<Status> live_turns(std::shared_ptr<LiveLoopState> state);
  void settle_waiting(LiveLoopState& state);
  // The live loop's branches, with the loop's own state.
  Async<void> on_watcher_paths(std::vector<detail::SeenPath> seen, LiveLoopState& state);
  Async<void> flush_debounced(LiveLoopState& state);
  Async<void> retry_tick(LiveLoopState& state);
  Async<void> heartbeat();

  // The event-stream task, awaited by sse_loop() while it holds the core.
  Async<void> follow_event_stream(std::shared_ptr<StreamLink> link);

  // ==== upload.cpp ==========================================================================

  // A 409 to the upload of `text`: a conflict copy beside the server's new name when it renamed
  // the file, otherwise a merge with the server's text (both sides kept when it fails).
  Async<void> settle_upload_conflict(std::string rel, std::string text, Error error);
  // A file that is not valid UTF-8: its rows given up, "file_failed" and a warning.
  Async<void> refuse_not_utf8(std::string rel);

  // ==== downloads.cpp and remote_apply.cpp ==================================================

  Async<LocalFile> inspect_local(fs::path path) const;
  // inspect_local's work on the calling thread, through `ops`.
  static LocalFile inspect_now(LocalFileOps& ops, const fs::path& path, std::uint64_t limit);
  // RowLook's job, on the blocking pool.
  RowLook look_and_write_now(const api::ChangeRow& probe, std::string remote_text, platform::files::Flush flush);
  // write_remote_text onto the resolved `path` (the path must not hold an unreadable file: that
  // moves aside first), then the file state (`version`, `digest`) in the same blocking job once the
  // file is there; false when nothing was written (logged) and nothing recorded.
  Async<bool> write_and_record(std::string rel, fs::path path, detail::ExpectedLocal expected, std::string text,
                               std::string version, std::string digest);
  // What a write decided on `found` expects at the path: its text, or no file (also for an
  // unreadable one, which is moved aside first).
  detail::ExpectedLocal expected_of(const LocalFile& found) const;

  // ==== conflicts.cpp: the two halves of resolve_conflict_copy ==============================

  // The service's current text over `original` (fetched; the copy's own text only when the
  // service cannot be asked and the copy is still its current version), recorded as synced. For
  // the copy of an older text whose newer one the engine sent up over it, the copy's text is the
  // service's text the person chose, and goes up as keep_local_text sends a text.
  Async<Status> keep_service_text(conflicts::CopyRecord record, std::optional<db::FileState> state,
                                  std::string copy_text, LocalFile original, fs::path original_path);
  // `local_text` sent against the copy's service version; a conflict is settled as any other
  // (merge_or_keep_both); the accepted text ends under the file's name, recorded as synced.
  Async<Status> keep_local_text(conflicts::CopyRecord record, std::optional<db::FileState> state,
                                std::string local_text, LocalFile original, fs::path original_path);

  // Moves whatever sits at `rel` (a file that is not text, too large, unreadable, or a link) to a
  // free conflict name beside it, byte for byte, never over another file. Answers the new
  // relative path; an error when nothing is there, it is a directory (errno EISDIR, which
  // write_over_local tells apart), or the rename failed.
  Async<Result<std::string>> move_aside(std::string rel);
  Async<Result<api::FileContent>> fetch_remote_content(std::string rel);
  // Writes `text` (the service's `version`) under `rel` for the remote side unless the local file
  // there cannot be read as text and cannot be moved aside; false when nothing was written. A
  // folder at `rel` stays: the text goes beside it (keep_beside_folder).
  Async<bool> write_over_local(std::string rel, LocalFile local, std::string text, std::string version);
  // Both names can't be here at once: the folder made here stays, the service's file at its name
  // (`text` at `version`) goes to a recorded conflict copy beside it, and the folder's push then
  // deletes that file on the service. False when the copy could not be written.
  Async<bool> keep_beside_folder(std::string rel, std::string text, std::string version);
  Async<bool> apply_remote_delete(api::ChangeRow change, std::optional<db::FileState> state);
  // `old_text_behind`: a download of the old path was still owed, so its file here holds an older
  // text than the one the service renamed.
  Async<bool> apply_remote_rename(api::ChangeRow change, bool old_text_behind);
  // A rename whose new path is a folder here: the renamed text goes to a conflict copy beside the
  // folder, the old name is removed, and the state follows the rename with a change queued for the
  // new path, whose push (a folder where a synced file was) deletes the file on the service.
  Async<bool> rename_onto_folder(api::ChangeRow change, std::optional<fs::path> from_path,
                                 std::optional<db::FileState> from_state);

  // ==== the core's state, in the order the constructor fills it =============================

  const EngineOptions options_;
  const platform::time::Clock* const clock_;
  const Executor strand_;
  const config::SyncConfig config_;
  const std::string token_;
  const std::string device_id_;
  const std::string label_;
  const db::StateDb db_;
  const std::shared_ptr<platform::http::Client> client_;

  std::mutex remote_writing_mutex_;
  RemoteWriting remote_writing_;
  // Shared with blocking jobs, which may outlive an aborted await.
  const std::shared_ptr<suppressed::SuppressedWrites> suppressed_;
  // The same for the tombstones kept between feed reads.
  const std::shared_ptr<TombstoneList> tombstones_ = std::make_shared<TombstoneList>();

  std::atomic<bool> auth_failed_{false};
  std::atomic<bool> watcher_overflow_{false};
  StartupSightings startup_sightings_;
  // Pending pulls the service asked to wait for (Retry-After), with when the wait ends; the retry
  // pass leaves them until then. Touched by the download slots and the retry pass, on the strand.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> pull_waits_;
  // Outbox rows of missing files dropped because their folder was gone too, on the strand: at the
  // start-up such a file is owed a download, as any file missing since the last run is.
  std::uint64_t rows_dropped_without_folder_ = 0;
  std::atomic<bool> mass_delete_paused_;

  mutable std::mutex status_mutex_;
  status::EngineStatus status_;

  platform::runtime::Notifier kick_;
  ProgressSender progress_;

  // The feed pass's write batch (poll_remote, remote_apply.cpp): while it is open the remote
  // side's writes skip their fsyncs, and each commit of the batch flushes the folder's file
  // system first. Both flags are the strand's.
  // Logs a refused or local-only remote row once per path (warning), later ones at debug level.
  template <class... Args>
  void warn_row_once(std::string_view path, fmt::format_string<Args...> format, Args&&... args) const {
    if (refused_rows_->first(path)) {
      detail_log_warn(fmt::format(format, std::forward<Args>(args)...));
    } else {
      detail_log_debug(fmt::format(format, std::forward<Args>(args)...));
    }
  }
  static void detail_log_warn(const std::string& line);
  static void detail_log_debug(const std::string& line);
  const std::shared_ptr<LoggedOnce> refused_rows_ = std::make_shared<LoggedOnce>();

  // The app's own directories, which the engine's file operations refuse and its walks skip;
  // set once by create(), before the core is shared.
  std::shared_ptr<const detail::OwnDirs> own_dirs_;

  bool feed_batch_open_ = false;
  bool feed_batch_settling_ = false;
  // Feed reads that failed one after another (not for the token), and the warning shown for
  // that streak, if any; both the strand's (poll_remote, remote_apply.cpp).
  std::uint32_t feed_failures_ = 0;
  // Where the feed is read from, and what its passes read; shared with blocking jobs.
  const std::shared_ptr<FeedCursor> feed_cursor_ = std::make_shared<FeedCursor>();
  // Paths whose last feed row of this run deleted them or renamed them away: a download of one
  // that the service answers as gone has nothing left to do. The strand's.
  std::set<std::string, std::less<>> removed_by_feed_;
  std::optional<std::string> feed_failure_shown_;
  const std::shared_ptr<detail::DeferredFlush> deferred_flush_ = std::make_shared<detail::DeferredFlush>();
};

}  // namespace sync_core::engine
