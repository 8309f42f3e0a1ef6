#pragma once
// Per-space settings (`SyncConfig`) and token files, the per-user paths built on the home
// directory, and the small rules that derive values from the settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace sync_core::config {

namespace fs = std::filesystem;
using platform::Result;

struct SyncConfig {
  std::string api_url;
  std::string space_id;
  std::string sync_dir;
  std::uint64_t poll_interval_seconds = 0;
  std::vector<std::string> ignore;
  std::uint64_t max_file_size_bytes = 0;
  std::uint32_t mass_delete_threshold = 0;  // 0: automatic

  bool operator==(const SyncConfig&) const = default;
};

// The settings file's exact bytes: two-space pretty JSON, keys in field order, no final newline.
std::string serialize_config(const SyncConfig& config);
// Strict reading: one JSON object, no duplicate keys, the first six keys required, extra keys
// ignored, a missing `mass_delete_threshold` reads as 0.
Result<SyncConfig> parse_config(std::string_view text);

// Each character (Unicode scalar value) that is alphabetic or numeric in the Unicode sense, or "-",
// is kept; any other becomes "_". Stem of every per-space file name.
std::string sanitize_space_id(std::string_view space_id);

// These raise platform::FatalError("home dir não encontrado") when there is no home directory.
fs::path config_dir();
fs::path spaces_dir();
fs::path space_config_path(std::string_view space_id);
fs::path space_token_path(std::string_view space_id);
fs::path sqlite_path(std::string_view space_id);

Result<fs::path> ensure_spaces_dir();
Result<fs::path> save_space_config(const SyncConfig& config);
Result<std::optional<SyncConfig>> load_space_config(std::string_view space_id);
Result<SyncConfig> read_space_config_file(const fs::path& path);
void delete_space_config(std::string_view space_id);
Result<fs::path> save_space_token(std::string_view space_id, std::string_view token);
Result<std::optional<std::string>> load_space_token(std::string_view space_id);

std::vector<std::string> default_ignore();
// Expands "~" and "~/..." against the home directory; anything else comes back trimmed.
std::string resolve_user_path(std::string_view typed);
std::uint32_t effective_mass_delete_threshold(const SyncConfig& config, std::uint32_t active_files);

// The service's API base from `api_url`: trailing "/" removed, "/api" appended unless it ends so.
std::string api_base(const SyncConfig& config);

// ---- What a sync folder may not be.
//
// Whatever lies in a sync folder is uploaded, and whatever the space holds is written into it. The
// directories where the app keeps its tokens, settings, state databases and run-state files must
// therefore stay out of every sync folder, and no sync folder may lie inside one of them: else one
// run uploads the tokens, and whoever can edit the space rewrites the settings.

enum class AppDirKind : std::uint8_t {
  kSettings,        // ~/.config/halvex: settings, space tokens, the desktop session
  kLegacySettings,  // ~/.config/halvex-desktop: the layout the migration reads once and leaves
  kState,           // ~/.local/share/halvex: the state databases
  kRunState,        // the status, kick and lock files (HALVEX_LOCK_DIR rule)
};

struct AppDir {
  AppDirKind kind;
  fs::path path;  // resolved as resolve_for_comparison does
};

// The app's own directories for the current HOME and HALVEX_LOCK_DIR (those built on the home
// directory are left out when there is none), resolved, one entry per distinct path.
std::vector<AppDir> app_dirs();

// An absolute path as the kernel would reach it: "." dropped, ".." and symbolic links resolved
// along the part that exists; the part that does not exist yet (it would be created as plain
// directories) is normalised lexically. A relative path comes back normalised lexically.
fs::path resolve_for_comparison(const fs::path& path);

// Root cause of a folder refused by check_sync_folder.
struct FolderRefused {
  std::string reason;
};

// Whether `sync_dir` may be a sync folder: refused, with one Portuguese text naming what was
// refused, when it is empty or relative, when it is the file-system root or the home folder, or
// when it is, contains or lies inside one of app_dirs(). Paths are compared once resolved, so
// "~/./.config" or a link to one of them is refused too. Queries the file system.
platform::Status check_sync_folder(std::string_view sync_dir);

}  // namespace sync_core::config
