#pragma once
// The per-space state database: what the engine knows between runs (file states, meta keys,
// hash history, the outbox of local changes, and the queues of pending pulls, deletes and merges).
//
// Error policy. Opening is the one operation that reports a failure. Every other operation
// answers as if nothing were there when its statements fail (absent, false, 0, an empty list or
// the key's default) and a failed write has no effect; callers cannot tell a failed read from an
// empty one. Where a failed read must not pass for an empty answer (the mass-delete pause, the
// device id, a file's synced state) there is a `try_` form that reports the failure, and the plain
// form answers on the safe side.
//
// Every write runs in its own `BEGIN IMMEDIATE` transaction (or, in a write batch, its own
// savepoint), so an operation of several statements is all or nothing. Times are stored as RFC 3339 text in one form (see
// platform::time::to_rfc3339) and compared as text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace sync_core::db {

namespace fs = std::filesystem;
using platform::Result;

inline constexpr int kSchemaVersion = 7;
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

struct OpenOptions {
  // How long a statement waits for a lock another connection holds before it fails.
  std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout;
  // "Now" for stored times, back-off schedules and backup names; the system clock when null.
  // It must outlive every copy of the handle.
  const platform::time::Clock* clock = nullptr;
  // Whether opening runs PRAGMA integrity_check (a full read of the file: about 14 ms for 10,000
  // files). Only a caller that recovers a damaged file needs the answer; one that never does
  // meets the damage as a failing statement instead.
  bool check_integrity = true;
};

namespace detail {
struct Access;
}

// A shared handle to one SQLite connection behind one mutex. Copies share the connection; it
// closes when the last copy goes. Each operation holds the mutex around its own statements.
class StateDb {
 public:
  StateDb(const StateDb&) = default;
  StateDb& operator=(const StateDb&) = default;
  StateDb(StateDb&&) noexcept = default;
  StateDb& operator=(StateDb&&) noexcept = default;
  ~StateDb();

  const fs::path& path() const;
  // How many writes through this connection failed and were dropped so far (see the error policy
  // above): a caller that must not step past a lost write compares two readings.
  std::uint64_t dropped_writes() const;

 private:
  struct Shared;
  explicit StateDb(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  friend struct detail::Access;
};

// ---- Opening ----

// The one way the rest of the system opens a state database. Creates the missing parent
// directories, then opens, checks and migrates the file to kSchemaVersion. A file that is really
// corrupt (SQLite reports it so, or the integrity check answers anything but "ok"), or whose
// migration fails while no other connection uses it, is moved with its "-wal" and "-shm"
// companions to "<stem>.corrupt-<UTC %Y%m%dT%H%M%S>" (a "-N" suffix when that name is taken) and
// replaced by a fresh database. Any other failure (busy, locked, I/O, permissions) leaves the file
// alone and fails the open.
Result<StateDb> open_with_recovery(const fs::path& path, const OpenOptions& options = {});

// One attempt to open, check and migrate, without recovery.
Result<StateDb> try_open_and_init(const fs::path& path, const OpenOptions& options = {});

// ---- Write batches ----
//
// A write batch gathers the writes made through the handle (through any copy of it) into one
// transaction, each write in a savepoint of its own: a failing write still has no effect and
// answers as it would alone, and the batch's other writes stand. The transaction opens with the
// first write after begin_write_batch and holds the database's write lock until it is committed:
// other connections wait for it (up to their busy timeout), so its owner commits well within a
// second. Nothing commits it by itself: a kill before the commit loses all of its writes together.
// Reads see its writes at once.

void begin_write_batch(const StateDb& db);
// How long the open transaction has held the write lock (steady clock); zero when none is open.
// Takes no lock.
std::chrono::nanoseconds write_batch_held_for(const StateDb& db);
// Commits the open transaction once `before_commit` (when given) answers success; it runs under
// the handle's lock, so no write joins between it and the commit. When it fails, or the commit
// does, the transaction is rolled back and its writes count as dropped (dropped_writes). The batch
// goes on: the next write opens a new transaction. Nothing to commit is success, and
// `before_commit` is not called then. When SQLite rolled the transaction back by itself after a
// failed statement (an I/O error, a full disk) while it held writes, those writes count as dropped
// and the commit answers failure, taking back what was written after them too.
platform::Status commit_write_batch(const StateDb& db, const std::function<platform::Status()>& before_commit = {});
// commit_write_batch, after which every write is its own transaction again.
platform::Status end_write_batch(const StateDb& db, const std::function<platform::Status()>& before_commit = {});
// Rolls the open transaction back (its writes count as dropped) and ends the batch.
void abandon_write_batch(const StateDb& db);

// ---- File states ----

struct FileState {
  std::optional<std::string> remote_version;
  std::optional<std::string> last_synced_hash;
  bool is_deleted = false;

  bool operator==(const FileState&) const = default;
};

std::optional<FileState> file_state(const StateDb& db, std::string_view path);
// As file_state, but a failed read is an error rather than "no row".
Result<std::optional<FileState>> try_file_state(const StateDb& db, std::string_view path);

// Records a completed sync of a live file (a tombstone becomes live again) and adds the hash to
// the path's hash history, in one transaction.
void upsert_file_state(const StateDb& db, std::string_view path, std::string_view remote_version,
                       std::string_view content_hash);
// Records a rename applied locally: the row of `new_path` is replaced by the row of `old_path`
// (which keeps its content hash), or a new row is made when `old_path` has none.
void rename_file_state(const StateDb& db, std::string_view old_path, std::string_view new_path,
                       std::string_view remote_version, std::string_view content_hash);
// Records a tombstone at the given remote version (empty last synced hash).
void mark_remote_deleted(const StateDb& db, std::string_view path, std::string_view remote_version);
void set_deleted_with_remote_version(const StateDb& db, std::string_view path,
                                     std::string_view remote_version);
// Records a tombstone whose local file still holds the last synced text (`local_hash`) because
// removing it failed: the hash stays as the last synced one, so the file is not taken for a new
// one, and the tombstone step removes it once it can (see try_list_unremoved_tombstones).
void mark_remote_deleted_unremoved(const StateDb& db, std::string_view path, std::string_view remote_version,
                                   std::string_view local_hash);
std::vector<std::string> list_deleted_paths(const StateDb& db);

// What tells one content of the database from the next, as this handle sees it: it moves with
// every commit of another connection (PRAGMA data_version) and with every row changed through
// this one. Equal stamps mean nothing was written in between, so a read may be reused.
struct ChangeStamp {
  std::int64_t others = 0;
  std::int64_t own = 0;
  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};
Result<ChangeStamp> try_change_stamp(const StateDb& db);
// The tombstones' paths (as list_deleted_paths) and the stamp of the content they were read
// from, in one hold of the handle; a failed read is reported, not answered as no tombstones.
struct StampedPaths {
  ChangeStamp stamp;
  std::vector<std::string> paths;
};
Result<StampedPaths> try_list_deleted_paths(const StateDb& db);
// The tombstones made by mark_remote_deleted_unremoved (a last synced hash that is not empty),
// with the stamp, in the same way.
Result<StampedPaths> try_list_unremoved_tombstones(const StateDb& db);
// The content hash a tombstone kept from the file's last synced state; absent when the path is
// not deleted, the tombstone never had a synced content, or the read failed.
std::optional<std::string> tombstone_content_hash(const StateDb& db, std::string_view path);
std::uint64_t count_active_files(const StateDb& db);
// Live paths that begin with `prefix`, byte for byte ("%", "_" and "\" are ordinary characters).
std::vector<std::string> list_paths_with_prefix(const StateDb& db, std::string_view prefix);

// ---- Hash history ----

inline constexpr std::int64_t kHashHistoryPerPath = 10;

// Keeps the 10 hashes most recently recorded for the path. An empty hash does nothing.
void record_synced_hash(const StateDb& db, std::string_view path, std::string_view content_hash);
bool is_known_historical_hash(const StateDb& db, std::string_view path, std::string_view content_hash);

// ---- Meta keys ----

inline constexpr std::string_view kRemoteCursorKey = "remote_cursor";
inline constexpr std::string_view kSseAnchorKey = "sse_anchor";
inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kMassDeletePausedKey = "mass_delete_paused";
inline constexpr std::string_view kMassDeletePausedAtKey = "mass_delete_paused_at";

std::optional<std::string> get_meta(const StateDb& db, std::string_view key);
// As get_meta, but a failed read (or a value that is not text) is an error.
Result<std::optional<std::string>> try_get_meta(const StateDb& db, std::string_view key);
void set_meta(const StateDb& db, std::string_view key, std::string_view value);
std::string get_remote_cursor(const StateDb& db);  // "0" when absent
// Stores `to` as the feed cursor only when the stored one (absent reads as "0") is still `from`,
// in one transaction: a reset to "0" that the event stream made meanwhile is kept. False when the
// cursor had changed or the write failed (logged).
bool advance_remote_cursor(const StateDb& db, std::string_view from, std::string_view to);
std::string get_sse_anchor(const StateDb& db);     // "0" when absent
void set_sse_anchor(const StateDb& db, std::string_view value);

// The stored device id (UUID v4, lower-case hyphenated), made and stored on first use. A new id
// is stored only when none is: when the stored one cannot be read, a temporary id is answered and
// the stored one is left untouched.
std::string ensure_device_id(const StateDb& db);

// Whether the mass-delete guard holds deletes back ("1" exactly). A failed read answers true:
// the guard must not be switched off by a read that did not happen.
bool is_mass_delete_paused(const StateDb& db);
Result<bool> try_is_mass_delete_paused(const StateDb& db);
// Stores "1" and the time, or "0" and an empty time, in one transaction.
void set_mass_delete_paused(const StateDb& db, bool paused);

// ---- Outbox ----

inline constexpr std::string_view kChangeEvent = "change";
inline constexpr std::size_t kMaxLastErrorChars = 500;
inline constexpr std::string_view kCancelledByUser = "cancelled by user";

struct JournalRow {
  std::int64_t seq = 0;
  std::string path;
  std::string event_type;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;

  bool operator==(const JournalRow&) const = default;
};

struct JournalHealth {
  std::int64_t pending = 0;
  std::int64_t backoff = 0;
  std::int64_t terminal = 0;
  std::int64_t cancelled = 0;

  bool operator==(const JournalHealth&) const = default;
};

void append_change_journal(const StateDb& db, std::string_view path, std::string_view event_type);
// Due rows at `now` (RFC 3339 in the store's form), lowest seq first. A negative limit is no limit.
std::vector<JournalRow> list_due_journal(const StateDb& db, std::int64_t limit, std::string_view now);
std::vector<JournalRow> list_unprocessed_journal(const StateDb& db, std::int64_t limit);
std::vector<JournalRow> list_terminal_journal(const StateDb& db);
void mark_journal_processed_for_path(const StateDb& db, std::string_view path);
void mark_journal_terminal_for_path(const StateDb& db, std::string_view path, std::string_view error);

inline constexpr std::uint64_t kMaxBackoffMillis = 300'000;

// The wait before the next attempt after `attempts` failed ones. With a server delay: that delay,
// at most kMaxBackoffMillis, no jitter. Otherwise 1000 × 2^(attempts+1) ms capped at
// kMaxBackoffMillis (2000 ms when the attempts could not be read), with ±20 % jitter taken from
// `jitter_nanos` (the nanosecond part of a clock reading).
std::chrono::milliseconds backoff_delay(std::int64_t attempts, bool attempts_known,
                                        std::optional<std::uint64_t> server_delay_ms,
                                        std::int64_t jitter_nanos);

// Schedules a retry of the path's rows that are not terminal (cancelled ones too).
void bump_journal_attempt_with_backoff(const StateDb& db, std::string_view path, std::string_view error,
                                       std::optional<std::uint64_t> server_delay_ms);
// The same for a change that may have no row to retry: a push that a walk of the folder made (at
// the start, or after a watcher overflow) was recorded nowhere, so a row is recorded first when
// the path has none left that a retry would send.
void back_off_change(const StateDb& db, std::string_view path, std::string_view error,
                     std::optional<std::uint64_t> server_delay_ms);
std::uint64_t cancel_journal_for_path(const StateDb& db, std::string_view path);
bool cancel_journal_for_seq(const StateDb& db, std::int64_t seq);
// Makes terminal rows (of one path, or all) due again with attempts 0.
std::uint64_t retry_terminal_journal(const StateDb& db, std::optional<std::string_view> path);
std::uint64_t purge_cancelled_journal(const StateDb& db);
bool is_path_cancelled(const StateDb& db, std::string_view path);
JournalHealth journal_health(const StateDb& db);

// ---- Pending pulls, deletes and merges ----

inline constexpr std::string_view kReasonMassDeletePause = "mass_delete_pause";
inline constexpr std::string_view kReasonAuthFailurePartial = "auth_failure_partial";

struct PendingPull {
  std::string path;
  std::string version;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;

  bool operator==(const PendingPull&) const = default;
};

struct PendingDelete {
  std::string path;
  std::string detected_at;
  std::optional<std::string> remote_version;
  std::optional<std::string> last_synced_hash;
  std::string reason;

  bool operator==(const PendingDelete&) const = default;
};

void add_pending_pull(const StateDb& db, std::string_view path, std::string_view version,
                      std::optional<std::string_view> last_error);
// Oldest first. A negative limit is no limit.
std::vector<PendingPull> list_pending_pulls(const StateDb& db, std::int64_t limit);
// Every row whose last error is `last_error`, oldest first: the pulls queued for one reason that
// no download has tried since (a failed try replaces the error).
std::vector<PendingPull> list_pending_pulls_with_error(const StateDb& db, std::string_view last_error);
void clear_pending_pull(const StateDb& db, std::string_view path);
std::uint64_t count_pending_pulls(const StateDb& db);

// Holds a remote delete back, with the path's synced version and hash when both are known. An
// entry already queued is kept as it is.
void add_pending_delete(const StateDb& db, std::string_view path, std::string_view reason);
std::vector<PendingDelete> list_pending_deletes(const StateDb& db);  // by detection time, then path
void remove_pending_delete(const StateDb& db, std::string_view path);
std::uint64_t clear_all_pending_deletes(const StateDb& db);
std::uint64_t count_pending_deletes(const StateDb& db);
// The same, reporting a failed count: whoever lifts the pause on an empty queue must not take a
// count it could not read for an empty queue.
Result<std::uint64_t> try_count_pending_deletes(const StateDb& db);
bool is_pending_delete(const StateDb& db, std::string_view path);

std::vector<std::string> list_pending_merge_paths(const StateDb& db);
void remove_pending_merge_push(const StateDb& db, std::string_view path);

// ---- Bulk reads of the walk and the download selection ----

// The states of every path, live and tombstoned, in one read; empty when the read failed.
std::map<std::string, FileState, std::less<>> all_file_states(const StateDb& db);
// The paths of every held delete in one read; empty when the read failed.
std::set<std::string, std::less<>> pending_delete_paths(const StateDb& db);

// ---- Stat cache ----
//
// What a file's metadata looked like when its text was last hashed, so that a walk can skip
// reading a file that has not changed since. Kept in its own table beside the others, created on
// the first write; a database without it answers as an empty cache.

struct FileStat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  bool operator==(const FileStat&) const = default;
};

struct StatCacheEntry {
  std::string path;
  FileStat stat;        // taken before the text was read
  std::string hash;     // of the text read after that stat
  // Wall clock (the clock file times come from), taken right after that read: a later moment
  // could let a change made within the stat's tick pass for older than the margin.
  std::int64_t recorded_at_ns = 0;

  bool operator==(const StatCacheEntry&) const = default;
};

// A file changed within this long before its entry was recorded may have changed again within the
// same tick of the file system's clock, with no trace in its metadata: such an entry is not trusted.
inline constexpr std::chrono::nanoseconds kStatCacheRacyMargin = std::chrono::seconds(2);

// Whether `entry` vouches that a file whose metadata is now `now` still holds the text last synced
// (`state`): the metadata is unchanged, the hash it had is the last synced hash of a live row, and
// the file's change time lies more than kStatCacheRacyMargin before the entry was recorded.
bool stat_cache_vouches(const StatCacheEntry& entry, const FileStat& now, const std::optional<FileState>& state);

// Upserts `entries` and drops the entries of `dropped`, in one transaction.
void record_stats(const StateDb& db, const std::vector<StatCacheEntry>& entries,
                  const std::vector<std::string>& dropped = {});
std::optional<StatCacheEntry> stat_cache_entry(const StateDb& db, std::string_view path);

// What a walk needs of one directory's files in one read: their states and stat cache entries,
// keyed by relative path. `dir` is the directory's relative path ("" for the sync folder itself);
// only the files directly in it are answered.
struct DirectoryRecords {
  std::map<std::string, FileState, std::less<>> states;
  std::map<std::string, StatCacheEntry, std::less<>> cached;
};
DirectoryRecords directory_records(const StateDb& db, std::string_view dir);

}  // namespace sync_core::db
