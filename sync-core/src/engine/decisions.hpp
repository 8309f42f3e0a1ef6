#pragma once
// What the engine decides, apart from what it does. Each function takes what was observed of the
// local file, the state database and the service, and answers the one thing to do; the coroutines
// gather the observations, ask, and carry the answer out. Nothing here waits, reads a file or
// sends a request, so every rule can be checked on its own.
//
// The rules share one bias: whatever the engine cannot look at or compare is kept. An unreadable
// local file never becomes a remote delete, is never removed for a remote delete and is never
// written over without being moved aside first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "sync_core/api_types.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"

namespace sync_core::engine::decide {

// ---- Observations shared by several decisions

// A local path as the remote side sees it before writing over it or removing it.
struct LocalSide {
  enum class Kind : std::uint8_t {
    kAbsent,      // nothing there
    kText,        // a regular file that reads as text
    kUnreadable,  // something is there but is no text: binary, too large, a link, unreadable
  };
  Kind kind = Kind::kAbsent;
  std::string hash;  // kText: hash_content of its text

  static LocalSide absent() { return {}; }
  static LocalSide text(std::string hash) { return {Kind::kText, std::move(hash)}; }
  static LocalSide unreadable() { return {Kind::kUnreadable, {}}; }
};

// The text a state says was last synced: none without a state, without a hash, or with the empty
// hash of a remote tombstone.
std::optional<std::string> synced_hash(const std::optional<db::FileState>& state);

// Whether the local path holds text that differs from what was last synced (or was never synced).
bool holds_unsynced_text(const LocalSide& local, const std::optional<std::string>& synced);

// ---- Remote changes (apply_remote_change)

enum class RowRoute : std::uint8_t {
  kResolveHeldDelete,  // a delete of a path held for deletion: both sides agree, the hold ends
  kSkipHeldPath,       // any other row of such a path waits for the user's decision
  kRename,
  kDelete,
  kContent,
};
RowRoute route_row(const api::ChangeRow& row, bool held_for_delete);

// Whether the state already has this row or something newer: an older version, the same version
// of a live file for a content or rename row, the same version of a tombstone for a delete row.
// A rename row is judged against the state of the path it renames.
bool is_stale(const api::ChangeRow& row, const std::optional<db::FileState>& state);

// Whether the new path of a rename already holds something newer than the rename (a pull or a
// later row recorded it): the rename then no longer says what the new path holds, only that the
// old path is gone, except for an edit made here to the old file, which still follows the rename.
bool is_overtaken_rename(const api::ChangeRow& row, const std::optional<db::FileState>& new_path_state);

// The version to record for a text fetched because the row carried none. The service answers with
// its current text, which may be newer than the row: recorded under the row's version, the older
// rows still to come would write older texts over it and the newest would then read as a
// regression. The answer's version stands unless it is missing or older than the row's.
std::string version_of_fetched(const std::string& row_version, const std::string& answered_version);

enum class RemoteDeleteAction : std::uint8_t {
  kRemoveLocal,         // the folder holds what was last synced, or nothing: remove it, prune
  kKeepLocalAndUpload,  // an edit not yet uploaded, or a text never synced: kept, sent as a new file
  kKeepLocal,           // something that cannot be compared: kept and never uploaded
};
RemoteDeleteAction on_remote_delete(const LocalSide& local, const std::optional<std::string>& synced);

struct RemoteContentFacts {
  std::optional<std::string> synced;  // S, see synced_hash
  std::string remote_hash;            // R
  LocalSide local;                    // L
  // R is a text this path held before. Only looked up when may_be_regression() holds.
  bool remote_seen_before = false;
};

// An untouched local file (L = S) meeting a remote text other than S: the one case in which the
// path's history decides.
bool may_be_regression(const RemoteContentFacts& facts);

enum class RemoteContentAction : std::uint8_t {
  kWrite,               // nothing local to keep: the remote text takes the file's name
  kMoveAsideThenWrite,  // the local file is no text: it moves to a conflict name first
  kMerge,               // both sides changed: merge, upload, both kept when that fails
  kKeepLocal,           // only the local side changed: the row's version is recorded with S
  kKeepRemoteAside,     // an older text coming back: it goes to a conflict copy, the file stays
};
RemoteContentAction on_remote_content(const RemoteContentFacts& facts);

// Whether a text fetched for a pending pull was overtaken on its way: the path's state moved on
// since the fetch was listed (a feed row applied, an upload taken, a delete) to a version no older
// than the fetched one, or to a tombstone. An unchanged state says nothing: a pull of a file
// missing here names the very version its state records.
bool is_overtaken_fetch(const std::optional<db::FileState>& listed, const std::optional<db::FileState>& now,
                        std::string_view fetched_version);

enum class RenameTargetAction : std::uint8_t {
  kReplace,    // nothing there, what was last synced there, or the old name's synced text (moved
               // there already by a run stopped before its state was kept)
  kMoveAside,  // an edit not yet uploaded, a text never synced, or something that is no text
};
RenameTargetAction on_rename_target(const LocalSide& existing, const std::optional<std::string>& synced_there,
                                    const std::optional<std::string>& synced_at_old_name);

// A rename whose old file was gone here and whose text could not be fetched: what the file
// already at the new name is. An earlier run that applied the rename and was stopped before the
// cursor moved past its row leaves the renamed text there; recorded without its hash, that text
// would read as an edit, and a later delete of it elsewhere would be undone by its upload.
enum class TextAtRenameTarget : std::uint8_t {
  kUnknown,        // nothing, no text, or a text neither side synced: the renamed text is owed
  kSyncedThere,    // what the new name's state records as synced
  kRenamedBefore,  // what the old name's state records as synced: the move happened already
};
TextAtRenameTarget text_at_rename_target(const LocalSide& at_target, const std::optional<std::string>& synced_there,
                                         const std::optional<std::string>& synced_at_old_name);

// ---- One merge of a local text with the server's (merge_or_keep_both)

enum class MergeSettlement : std::uint8_t {
  kWriteMerged,  // the service accepted the merge: it takes the file's name
  // Nothing was accepted for reasons of the texts or of the service's verdict on them: the local
  // side goes to a conflict copy, and only once that copy is written, the server's text takes the
  // file's name.
  kKeepBoth,
  // The token was refused or the path cannot be used: nothing is written; the caller's own
  // bookkeeping (outbox rows, pending pulls, pending merges) keeps the work for a later attempt.
  kLeaveLocal,
};
MergeSettlement settle_merge(bool accepted, MergeGiveUp give_up);

// ---- The local side (sync_local_path)

// What the path is before anything is read.
enum class PathProbe : std::uint8_t {
  kRegular,        // a regular file (links followed)
  kNotRegular,     // a device, socket, pipe, or a link to one
  kDirectory,      // a directory, or a link to one
  kGone,           // nothing there, and the parent is there
  kParentMissing,  // nothing there, nor a readable parent
  kUnreadable,     // the metadata query failed for another reason than "no such file"
};

enum class ProbeAction : std::uint8_t {
  kRead,           // read the text and go on
  kLocalDelete,    // handle_local_delete; its answer settles the rows
  kSettle,         // rows processed, nothing else (not a regular file)
  kSettleWarning,  // rows processed with the "pasta pai" warning: the folder's own event deletes
  kLeaveDue,       // could not be looked at: a read failure, rows stay due, never a delete
  kFileBecameFolder,  // a synced file's path now holds a folder: the file's delete
};
ProbeAction on_probe(PathProbe probe);
// The same, knowing the path's file state: a folder where the service still holds a file is that
// file's delete (the folder's own files go up on their own).
ProbeAction on_probe(PathProbe probe, const std::optional<db::FileState>& state);

// Whether the state says the service holds a live file at the path: not a tombstone, with a
// version to delete it against.
bool names_remote_file(const std::optional<db::FileState>& state);

struct UploadFacts {
  bool cancelled = false;  // the user cancelled the path's row
  bool echo = false;       // the text is the engine's own write; only looked up when not cancelled
  std::optional<db::FileState> state;
  std::string hash;  // of the local text
};

struct UploadAction {
  enum class Kind : std::uint8_t {
    kCancelled,  // "file_cancelled", rows processed
    kEcho,       // rows processed
    kUnchanged,  // rows processed
    kUpload,     // against `base`
  };
  Kind kind = Kind::kUpload;
  // The stored remote version, a tombstone's included: a file re-created over a remote delete is
  // sent against the delete's version.
  std::optional<std::string> base;
  bool operator==(const UploadAction&) const = default;
};
UploadAction before_upload(const UploadFacts& facts);

struct UploadFailureAction {
  enum class Kind : std::uint8_t {
    kAuthFailed,  // marked on the engine, rows stay due
    kConflict,    // settle_upload_conflict
    kTerminal,    // rows terminal, a warning
    kBackOff,     // rows backed off, after `delay` when the service named one
  };
  Kind kind = Kind::kBackOff;
  std::optional<std::uint64_t> delay_ms;
  bool operator==(const UploadFailureAction&) const = default;
};
UploadFailureAction on_upload_failure(const Error& error);

// A failure that neither the service's status nor the network explains, nor the user's cancel: an
// answer the upload could not use, or a step of the upload protocol that failed here. Retrying
// rarely changes it, so after a few in a row the user is told (the retries go on).
bool is_unexplained_failure(const Error& error);
inline constexpr std::int64_t kUnexplainedFailuresBeforeNotice = 3;

// A 409 to an upload: the server's new name when the answer names one that is a usable relative
// path (a conflict copy goes beside it), otherwise nothing (a merge with the server's text).
struct ConflictRename {
  std::optional<std::string> renamed_to;
  std::optional<Error> refused;  // a renamed_to that was named but cannot be used, and why
};
ConflictRename on_upload_conflict(const Error& error);

// ---- Local deletes (handle_local_delete)

enum class Presence : std::uint8_t {
  kPresent,  // something is at the path (a dangling link included)
  kMissing,  // nothing: ENOENT, or ENOTDIR on the way
  kUnknown,  // the path could not be looked at, or is refused by the join
};

enum class LocalDeleteAction : std::uint8_t {
  kBackAgain,        // the path exists again: nothing deleted, rows processed
  kPostpone,         // it could not be looked at: nothing deleted, rows stay due
  kHold,             // paused without the marker: held with the folder's known files
  kDrainThenDelete,  // paused with the marker: the held deletes are dropped, the pause lifted, then kDelete
  kDelete,           // the remote delete of the path, then of the known files under it
};
// `paused` is the store's pause (a pause that cannot be read counts as paused); `marker_present`
// is only looked up while paused.
LocalDeleteAction on_local_delete(Presence presence, bool paused, bool marker_present);

enum class VanishedFolderAction : std::uint8_t {
  kNothingKnown,  // a file, or a folder without known files: the first delete was all
  kDeleteEach,    // below the threshold, or let through by the marker
  kHoldAll,       // the mass-delete guard: pause stored, every known file held
};
// `marker_present` is only looked up when `known` reaches the threshold.
VanishedFolderAction on_vanished_folder(std::uint64_t known, std::uint32_t threshold, bool marker_present);

enum class FolderMemberAction : std::uint8_t {
  kHoldRest,  // the token was refused: this path and every later one are held
  kSkip,      // back, or impossible to look at: not deleted, not counted as done
  kDelete,
};
FolderMemberAction on_folder_member(bool auth_failed, Presence presence);

}  // namespace sync_core::engine::decide
