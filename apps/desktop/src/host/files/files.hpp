#pragma once
// The page's look into a space's sync folder: one directory at a time, one file as text (at most
// 1 MiB), and the conflict copies with the files they belong to as the engine recorded them
// (sync_core/conflicts.hpp). Every path the page sends stays inside the folder (safe_join). A
// resolution is the engine's (SyncEngine::resolve_conflict_public); this module only checks the
// copy the page names.
//
// Synchronous, no state, no lock: callers run these in blocking jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/files/sync_records.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "sync_core/conflicts.hpp"

namespace halvex_desktop::files {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxReadBytes = 1048576;

struct FileEntry {
  std::string path;  // relative to the sync folder, "/" separators
  std::uint64_t size = 0;
  std::int64_t modified_unix = 0;
  bool is_dir = false;
  bool is_conflict = false;
  std::optional<std::string> original_path;
  // Against the state database's last synced text; directories are unknown.
  FileSyncState sync_state = FileSyncState::kUnknown;
};

struct FileContent {
  std::string path;  // as the caller gave it
  std::uint64_t size = 0;
  bool is_text = false;
  std::optional<std::string> content;
};

struct ConflictPair {
  std::string original_path;
  std::string conflict_path;
  FileContent original;
  FileContent conflict;
  // Whose text the copy holds, and why it exists, as the engine recorded it.
  sync_core::conflicts::CopyHolds copy_holds = sync_core::conflicts::CopyHolds::kLocal;
  sync_core::conflicts::CopyReason reason = sync_core::conflicts::CopyReason::kBothEdited;
};

// A copy the page asked to resolve, checked: its path relative to the sync folder, and the choice.
struct CopyToResolve {
  std::string copy_rel;
  sync_core::conflicts::Choice choice = sync_core::conflicts::Choice::kKeepLocal;
};

// The space's sync folder. Errors: load_config's, "Space não configurado".
platform::Result<fs::path> space_root(std::string_view space_id);
// root/relative with leading "/" removed, when it stays under root once links are resolved.
// Errors: "path inválido" (".." anywhere, or a NUL byte), "path fora do space".
platform::Result<fs::path> safe_join(const fs::path& root, std::string_view relative);
// ".git", ".cache", ".DS_Store", "node_modules".
bool is_ignored(std::string_view name);

// One level of the folder (absent, "" or "/": its root); directories first, then by lower-cased path.
// A directory that cannot be read, at once or part-way, is an error under "ler " and its path.
platform::Result<std::vector<FileEntry>> list_files(std::string_view space_id, std::optional<std::string_view> sub_path);
// A regular file only, opened without waiting (a FIFO must never hold the caller), at most
// kMaxReadBytes read; a larger one comes back without content.
platform::Result<FileContent> read_file(std::string_view space_id, std::string_view path);
// Every conflict copy of the folder (hidden names neither listed nor entered) with both texts. A
// directory that cannot be read, at once or part-way, ends the listing with its error under "ler "
// and that directory's path.
platform::Result<std::vector<ConflictPair>> list_conflicts(std::string_view space_id);
// The checks of a resolution, before anything is touched: the copy must be a regular file below
// the folder whose name is a copy's (the folder itself, "", "/", "." or a directory fails with
// "Cópia em conflito inválida: ..."), then the action must be known. "keep_both" answers nothing:
// there is nothing to do. "keep_local" and "keep_remote" answer what the engine must do.
platform::Result<std::optional<CopyToResolve>> check_resolution(std::string_view space_id, std::string_view conflict_path,
                                                                std::string_view action);

platform::json::Json to_json(const FileEntry& entry);
platform::json::Json to_json(const FileContent& content);
platform::json::Json to_json(const ConflictPair& pair);

}  // namespace halvex_desktop::files
