#pragma once
// What the space's state database says of the files the browser shows: whether a file still holds
// the text last synced, and which side a conflict copy holds. The database belongs to the engine
// (and is shared with a running one); the browser only reads it, through a connection of its own.
//
// Blocking: callers run these in blocking jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync_core/db.hpp"

namespace halvex_desktop::files {

namespace fs = std::filesystem;

// A read connection to the state database of the engine space `engine_space_id`, or nothing when
// the space has none yet (it never synced here) or it cannot be opened. A missing database is never
// created: a browser looking at a folder is no reason for one.
std::optional<sync_core::db::StateDb> open_state_db(std::string_view engine_space_id);

// The hash of a regular file's bytes (as the engine hashes them), read in pieces; nothing when it
// cannot be read or is larger than `limit`.
std::optional<std::string> hash_regular_file(const fs::path& path, std::uint64_t limit);

enum class FileSyncState { kSynced, kModified, kUnknown };
// "synced", "modified", "unknown".
std::string_view json_name(FileSyncState state);

// The sync state of the regular file `full` (relative path `rel`), from its state row and stat cache
// entry: synced when its bytes are the last synced text, modified when they differ or the file was
// never synced, unknown when it cannot be read or is larger than `limit`.
FileSyncState file_sync_state(const fs::path& full, const std::optional<sync_core::db::FileState>& state,
                              const std::optional<sync_core::db::StatCacheEntry>& cached, std::uint64_t limit);

// Which side's text a conflict copy holds, and why the copy exists.
enum class CopyHolds { kLocal, kRemote };
enum class ConflictReason { kBothEdited, kRegression };
struct ConflictOrigin {
  CopyHolds copy_holds = CopyHolds::kLocal;
  ConflictReason reason = ConflictReason::kBothEdited;

  bool operator==(const ConflictOrigin&) const = default;
};
// "local", "remote".
std::string_view json_name(CopyHolds holds);
// "both_edited", "regression".
std::string_view json_name(ConflictReason reason);

// The engine writes a copy in two situations. Two edits it could not merge: the file gets the
// service's text and the copy the local one, and when the merge gave up a marker file is left in
// ".halvex-conflicts". An older text coming back from the service over an unchanged file (a revert):
// the file keeps the local text and the copy gets the service's, a text this path was synced with
// before. So: a marker written with the copy says local; otherwise a copy whose text is in the
// path's hash history and is not the file's own text holds the service's. Anything unproven is
// taken as the local text, the side the engine takes for every other copy.
ConflictOrigin conflict_origin(const fs::path& root, std::string_view original_rel, const fs::path& copy_full,
                               const fs::path& original_full, const std::optional<sync_core::db::StateDb>& db,
                               std::uint64_t limit);

}  // namespace halvex_desktop::files
