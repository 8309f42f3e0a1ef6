#pragma once
// The desktop's view of a configured space: the sync library's settings file joined with a small
// name file (`<stem>.meta.json`) holding the space's and its workspace's display names, written
// with the desktop's fixed sync settings. Also the owner-only configuration directories that every
// desktop writer needs.
//
// Blocking file work on the calling thread; no lock is taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "sync_core/config.hpp"

namespace halvex_desktop::desktop_config {

namespace fs = std::filesystem;

struct DesktopSpaceConfig {
  std::string space_id;
  std::string space_name;      // empty when the name file is missing or bad
  std::string workspace_name;  // likewise
  std::string api_url;
  std::string sync_dir;
  std::uint64_t poll_interval_seconds = 0;

  bool operator==(const DesktopSpaceConfig&) const = default;
};

// The name file's content.
struct SpaceMeta {
  std::string space_name;
  std::string workspace_name;

  bool operator==(const SpaceMeta&) const = default;
};

// What the desktop stores for every space besides what the user chose.
inline constexpr std::uint64_t kMinPollIntervalSeconds = 5;
inline constexpr std::uint64_t kMaxFileSizeBytes = 50ULL * 1024 * 1024;

// The engine settings of a space as the desktop runs and stores it: its address, id and folder as
// given, a poll interval of at least kMinPollIntervalSeconds, the default ignore rules, the
// kMaxFileSizeBytes cap, the automatic mass-delete threshold.
sync_core::config::SyncConfig sync_config_for(const DesktopSpaceConfig& config);

// The compact JSON object the page receives, six keys in field order.
std::string to_json(const DesktopSpaceConfig& config);

// The name file's exact bytes (two-space pretty JSON, no final newline) and its forgiving reading:
// anything but an object with two string keys (no duplicates) gives two empty names.
std::string serialize_meta(const SpaceMeta& meta);
SpaceMeta parse_meta(std::string_view text);

// Creates the configuration directory and its spaces directory (mode 0700; a mode that cannot be
// set is let be). Error: "criar <dir>".
platform::Status ensure_dir();

// The space's configuration, or nothing when it has no settings file. The settings file's errors
// come back unchanged ("ler <path>", "parse <path>"); a bad name file only empties the names.
// `space_id` of the result is the one stored in the settings file.
platform::Result<std::optional<DesktopSpaceConfig>> load_config(std::string_view space_id);

// Writes the settings file (api_url without trailing "/", trimmed id, polling of at least 5 s, the
// default ignore list, 50 MiB file cap, automatic mass-delete threshold), then the name file.
// Errors: ensure_dir's, "salvar SyncConfig canónica" over the settings write, "escrever <name file>"
// (the new settings file then stays).
platform::Status save_config(const DesktopSpaceConfig& config);

// Ids differing only where the file name replaces a character ("a/b", "a b" and "a_b") share one
// settings file, and so one token. Fails when this id's settings file is held by another space id:
// "O space "<id>" não pode ser guardado: o ficheiro de definições <path> já pertence ao space
// "<other>"."; a file that cannot be read or parsed holds nothing (saving replaces it).
platform::Status check_settings_file_free(std::string_view space_id);

// The stems of the settings files in the spaces directory, in the directory's order; empty when it
// cannot be listed. Never fails.
std::vector<std::string> list_configured_space_ids();

// Removes the space's settings, token and name files; whatever is missing or cannot be removed is
// let be. Never fails.
void delete_config(std::string_view space_id);

// The space's sync token as the desktop reads it: after the legacy migration (once per process),
// sync_core's load_space_token unchanged.
platform::Result<std::optional<std::string>> load_token(std::string_view space_id);

// Beside the settings file, sharing its stem: spaces/<stem>.meta.json.
fs::path meta_path(std::string_view space_id);

}  // namespace halvex_desktop::desktop_config
