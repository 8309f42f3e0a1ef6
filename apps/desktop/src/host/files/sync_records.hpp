#pragma once
// What the space's state database says of the files the browser shows: whether a file still holds
// the text last synced. The database belongs to the engine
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

}  // namespace halvex_desktop::files
