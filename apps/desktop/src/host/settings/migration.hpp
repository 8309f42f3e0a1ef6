#pragma once
// Brings the files of the legacy layout ($HOME/.config/halvex-desktop: session.json, one JSON file
// per space and its .token) into the current one, once per process. Nothing of the current layout
// is ever overwritten and the legacy directory is only read, so a later run finds nothing to do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace halvex_desktop::migration {

namespace fs = std::filesystem;

// One legacy per-space file. `space_id`, `api_url` and `sync_dir` are required; the names may be
// missing or null (empty), the polling interval too (30 s).
struct LegacyDesktopSpaceConfig {
  std::string space_id;
  std::optional<std::string> space_name;
  std::optional<std::string> workspace_name;
  std::string api_url;
  std::string sync_dir;
  std::optional<std::uint64_t> poll_interval_seconds;
};

inline constexpr std::uint64_t kLegacyDefaultPollSeconds = 30;

platform::Result<LegacyDesktopSpaceConfig> parse_legacy_space(std::string_view text);

// $HOME/.config/halvex-desktop; nothing without a home directory (then nothing is migrated).
std::optional<fs::path> legacy_dir();

// One pass over the legacy directory. Errors: ensure_dir's "criar <dir>", "ler <legacy dir>".
platform::Status migrate_legacy();

// migrate_legacy with its failure logged; the guarded entry below is its only caller in the product.
void migrate_legacy_once();

// Runs migrate_legacy_once the first time any caller in this process gets here; concurrent first
// callers wait for that one run. The session loader, the configuration reads and the desktop's token
// reads call it before they look at the current layout.
void ensure_migrated();

}  // namespace halvex_desktop::migration
