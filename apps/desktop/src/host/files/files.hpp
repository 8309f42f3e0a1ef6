#pragma once
// The page's look into a space's sync folder, without the engine: one directory at a time, one
// file as text (at most 1 MiB), the conflict copies with the files they belong to, and the three
// ways of resolving a copy. Every path the page sends stays inside the folder (safe_join).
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
  ConflictOrigin origin;  // whose text the copy holds, and why it exists
};

// (original relative path, copy relative path)
using ConflictNames = std::vector<std::pair<std::string, std::string>>;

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
// Depth first from `dir`; the first directory that cannot be read, at once or part-way, ends the
// walk with its error under "ler " and that directory's path.
platform::Status walk_collect_conflicts(const fs::path& root, const fs::path& dir, ConflictNames& out);
platform::Result<std::vector<ConflictPair>> list_conflicts(std::string_view space_id);
// Named by what is kept, whichever file holds it (conflict_origin): "keep_local" leaves the local
// text at the original path, "keep_remote" the service's; the copy is gone either way, renamed over
// the original when it holds the kept text, else removed. "keep_both" changes nothing.
// The copy must be a regular file below the folder: the folder itself ("", "/", ".") or a directory
// fails with "Cópia em conflito inválida: ..." before the action is looked at.
platform::Status resolve_conflict(std::string_view space_id, std::string_view conflict_path, std::string_view action);

platform::json::Json to_json(const FileEntry& entry);
platform::json::Json to_json(const FileContent& content);
platform::json::Json to_json(const ConflictPair& pair);

}  // namespace halvex_desktop::files
