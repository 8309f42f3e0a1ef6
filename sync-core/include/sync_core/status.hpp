#pragma once
// Run-state files that a running engine shares with other processes: the run-state directory,
// the status file (`<stem>.status.json`, the engine's live `EngineStatus`) and the kick file
// (`<stem>.kick`, made by another program to ask the engine for a pass at once). The lock file
// of the same directory belongs to `space_lock`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace sync_core::status {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;

// Used only when there is neither HALVEX_LOCK_DIR nor a home directory. Being in /tmp, it is
// shared with every user of the machine, so it is created private and checked before use.
inline constexpr std::string_view kFallbackShareDir = "/tmp/halvex";

// What the run-state directory is chosen from, so the rule can be checked without changing the
// process's environment.
struct ShareDirSource {
  std::optional<std::string> lock_dir_env;  // HALVEX_LOCK_DIR's value, when set
  std::optional<fs::path> home;

  static ShareDirSource from_environment();
};

struct ShareDir {
  fs::path path;
  bool is_fallback = false;

  bool operator==(const ShareDir&) const = default;
};

// HALVEX_LOCK_DIR exactly as set (not trimmed) when it is valid UTF-8 with at least one
// character that is not white space; else <home>/.local/share/halvex; else the fallback.
// Choosing creates nothing.
ShareDir resolve_share_dir(const ShareDirSource& source);

// Makes the directory ready for files: created with its missing parents in the default mode.
// The fallback is created 0700 and refused when it is a symbolic link, not a directory, or owned
// by another user; when it is ours but open to others it is narrowed to 0700 first.
Status prepare_share_dir(const ShareDir& dir);
// The fallback's checks without creating anything; other directories always pass.
Status check_share_dir(const ShareDir& dir);

fs::path share_dir();
fs::path status_path(std::string_view space_id);
fs::path kick_path(std::string_view space_id);

// The live state of one engine. The field order is the status file's key order.
struct EngineStatus {
  std::string space_id;  // as given, not sanitised
  std::uint32_t pid = 0;
  // "starting", then "bootstrap", "poll", "pull", "retry_pulls", "reconcile", "live" or
  // "auth_failed".
  std::string phase;
  platform::time::TimePoint started_at;
  platform::time::TimePoint updated_at;
  platform::time::TimePoint last_progress_at;
  std::optional<platform::time::TimePoint> last_poll_at;
  std::uint64_t pending_pulls = 0;
  std::uint64_t pending_merges = 0;
  std::uint64_t pending_journal = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t pull_total = 0;
  std::uint64_t pull_done = 0;
  // Reserved: nothing sets it yet, so it is written as null.
  std::optional<std::string> last_warning;

  // A fresh record for this process: phase "starting", the three times equal, counters 0.
  static EngineStatus create(std::string space_id,
                             const platform::time::Clock& clock = platform::time::SystemClock::instance());
  // Sets last_progress_at and updated_at to one reading of the clock.
  void touch_progress(const platform::time::Clock& clock = platform::time::SystemClock::instance());

  bool operator==(const EngineStatus&) const = default;
};

// The status file's bytes: two-space pretty JSON, every key present (absent values as null),
// times in the store's RFC 3339 form, no final newline.
std::string serialize_status(const EngineStatus& status);
// Strict reading of a status file written by any process.
Result<EngineStatus> parse_status(std::string_view text);

// Replaces the status file of the record's space through a temporary file in the same directory
// and a rename, so readers see the old or the new file whole. Creates the run-state directory.
Status write_status(const EngineStatus& status);

// True when the space's kick file was there; it is removed (a failure to remove is ignored, so a
// file that cannot be removed answers true on every call). A symbolic link counts as a kick and
// only the link is removed. Creates nothing.
bool consume_kick(std::string_view space_id);
// Makes the space's kick file (the run-state directory too, when missing), so that the engine
// running the space reads the feed and retries its pending pulls at its next look.
Status request_kick(std::string_view space_id);

}  // namespace sync_core::status
