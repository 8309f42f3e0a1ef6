#include "sync_core/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/config.hpp"

namespace sync_core::status {

namespace {

using platform::Error;
using platform::fail;
using platform::fail_errno;
using platform::files::display;
using platform::files::UniqueFd;
using platform::json::Json;
using platform::time::TimePoint;

constexpr mode_t kRunStateDirMode = 0700;
constexpr mode_t kRunStateFileMode = 0600;

bool has_visible_character(std::string_view text) {
  if (!platform::unicode::is_valid_utf8(text)) return false;
  for (const char32_t c : platform::unicode::to_code_points(text)) {
    if (!platform::unicode::is_white_space(c)) return true;
  }
  return false;
}

// Opens the fallback directory itself, never a link in its place, and checks that it is ours.
// A missing directory fails with ENOENT as its errno.
Result<UniqueFd> open_checked_fallback(const fs::path& dir) {
  int raw = -1;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0) {
      return fail(S_ISLNK(st.st_mode) ? fmt::format("recusar {}: é um link simbólico", display(dir))
                                      : fmt::format("recusar {}: não é um diretório", display(dir)));
    }
    return fail_errno(err, fmt::format("abrir {}", display(dir)));
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return fail_errno(err, fmt::format("examinar {}", display(dir)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("recusar {}: pertence a outro utilizador (uid {})", display(dir), st.st_uid));
  }
  return fd;
}

Json time_json(const std::optional<TimePoint>& t) {
  return t ? Json(platform::time::to_rfc3339(*t)) : Json(nullptr);
}

Result<TimePoint> read_time(const platform::json::ObjectReader& fields, std::string_view key) {
  HX_TRY(const auto text, fields.required<std::string>(key));
  return context_with(platform::time::parse_rfc3339(text), [&] { return fmt::format("campo `{}`", key); });
}

Result<std::optional<TimePoint>> read_optional_time(const platform::json::ObjectReader& fields,
                                                    std::string_view key) {
  // Every key is always written, so a missing one is an error even where null is allowed.
  HX_TRY(const auto text, fields.required<std::optional<std::string>>(key));
  if (!text) return std::optional<TimePoint>();
  HX_TRY(const TimePoint t, context_with(platform::time::parse_rfc3339(*text),
                                         [&] { return fmt::format("campo `{}`", key); }));
  return std::optional<TimePoint>(t);
}

fs::path per_space_file(const fs::path& dir, std::string_view space_id, std::string_view suffix) {
  return dir / (config::sanitize_space_id(space_id) + std::string(suffix));
}

}  // namespace

ShareDirSource ShareDirSource::from_environment() {
  ShareDirSource source;
  if (const char* value = std::getenv("HALVEX_LOCK_DIR"); value != nullptr) source.lock_dir_env = value;
  source.home = platform::files::home_dir();
  return source;
}

ShareDir resolve_share_dir(const ShareDirSource& source) {
  if (source.lock_dir_env && has_visible_character(*source.lock_dir_env)) {
    return {fs::path(*source.lock_dir_env), false};
  }
  if (source.home) return {*source.home / ".local" / "share" / "halvex", false};
  return {fs::path(kFallbackShareDir), true};
}

Status check_share_dir(const ShareDir& dir) {
  if (!dir.is_fallback) return {};
  HX_TRY_VOID(open_checked_fallback(dir.path));
  return {};
}

Status prepare_share_dir(const ShareDir& dir) {
  if (!dir.is_fallback) {
    // The directory the user chose, or one under their home. Private whatever the umask: its lock
    // and status files name the spaces and the processes that sync them. One of ours that was
    // left open to others is narrowed; one of someone else's (a shared /run) is left as it is.
    HX_TRY_VOID(context(platform::files::create_dirs(dir.path, kRunStateDirMode), fmt::format("criar {}", display(dir.path))));
    struct stat st {};
    if (::lstat(dir.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0077) != 0) {
      ::chmod(dir.path.c_str(), kRunStateDirMode);
    }
    return {};
  }
  // Anyone can create names in /tmp. Mode 0700 keeps other users from planting or reading files
  // here; a directory someone else made first is refused rather than shared.
  auto opened = open_checked_fallback(dir.path);
  if (!opened && opened.error().os_errno() == ENOENT) {
    HX_TRY_VOID(context(platform::files::create_dirs(dir.path, 0700), fmt::format("criar {}", display(dir.path))));
    opened = open_checked_fallback(dir.path);
  }
  HX_TRY(const UniqueFd directory, std::move(opened));
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0) return fail_errno(errno, fmt::format("examinar {}", display(dir.path)));
  if ((st.st_mode & 0077) != 0 && ::fchmod(directory.get(), 0700) != 0) {
    return fail_errno(errno, fmt::format("restringir {} a 0700", display(dir.path)));
  }
  return {};
}

fs::path share_dir() { return resolve_share_dir(ShareDirSource::from_environment()).path; }

fs::path status_path(std::string_view space_id) { return per_space_file(share_dir(), space_id, ".status.json"); }

fs::path kick_path(std::string_view space_id) { return per_space_file(share_dir(), space_id, ".kick"); }

EngineStatus EngineStatus::create(std::string space_id, const platform::time::Clock& clock) {
  const TimePoint now = clock.now();
  EngineStatus status;
  status.space_id = std::move(space_id);
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.phase = "starting";
  status.started_at = now;
  status.updated_at = now;
  status.last_progress_at = now;
  return status;
}

void EngineStatus::touch_progress(const platform::time::Clock& clock) {
  const TimePoint now = clock.now();
  last_progress_at = now;
  updated_at = now;
}

std::string serialize_status(const EngineStatus& status) {
  Json json = Json::object();
  json["space_id"] = status.space_id;
  json["pid"] = status.pid;
  json["phase"] = status.phase;
  json["started_at"] = time_json(status.started_at);
  json["updated_at"] = time_json(status.updated_at);
  json["last_progress_at"] = time_json(status.last_progress_at);
  json["last_poll_at"] = time_json(status.last_poll_at);
  json["pending_pulls"] = status.pending_pulls;
  json["pending_merges"] = status.pending_merges;
  json["pending_journal"] = status.pending_journal;
  json["files_done"] = status.files_done;
  json["files_failed"] = status.files_failed;
  json["pull_total"] = status.pull_total;
  json["pull_done"] = status.pull_done;
  json["last_warning"] = status.last_warning ? Json(*status.last_warning) : Json(nullptr);
  return platform::json::pretty(json);
}

Result<EngineStatus> parse_status(std::string_view text) {
  HX_TRY(const Json json, platform::json::parse(text));
  HX_TRY(const auto fields, platform::json::ObjectReader::of(json));
  EngineStatus status;
  HX_TRY(status.space_id, fields.required<std::string>("space_id"));
  HX_TRY(status.pid, fields.required<std::uint32_t>("pid"));
  HX_TRY(status.phase, fields.required<std::string>("phase"));
  HX_TRY(status.started_at, read_time(fields, "started_at"));
  HX_TRY(status.updated_at, read_time(fields, "updated_at"));
  HX_TRY(status.last_progress_at, read_time(fields, "last_progress_at"));
  HX_TRY(status.last_poll_at, read_optional_time(fields, "last_poll_at"));
  HX_TRY(status.pending_pulls, fields.required<std::uint64_t>("pending_pulls"));
  HX_TRY(status.pending_merges, fields.required<std::uint64_t>("pending_merges"));
  HX_TRY(status.pending_journal, fields.required<std::uint64_t>("pending_journal"));
  HX_TRY(status.files_done, fields.required<std::uint64_t>("files_done"));
  HX_TRY(status.files_failed, fields.required<std::uint64_t>("files_failed"));
  HX_TRY(status.pull_total, fields.required<std::uint64_t>("pull_total"));
  HX_TRY(status.pull_done, fields.required<std::uint64_t>("pull_done"));
  HX_TRY(status.last_warning, fields.required<std::optional<std::string>>("last_warning"));
  return status;
}

Status write_status(const EngineStatus& status) {
  const ShareDir dir = resolve_share_dir(ShareDirSource::from_environment());
  HX_TRY_VOID(prepare_share_dir(dir));
  // Owner-only whatever the umask, like the rest of the directory. A heartbeat, rewritten every
  // few seconds: replaced whole so that a reader never sees half of it, never flushed to disk.
  return platform::files::write_durable(per_space_file(dir.path, status.space_id, ".status.json"),
                                       serialize_status(status), kRunStateFileMode, {},
                                       platform::files::Replace::kAlways, platform::files::Flush::kLater);
}

Status request_kick(std::string_view space_id) {
  const ShareDir dir = resolve_share_dir(ShareDirSource::from_environment());
  HX_TRY_VOID(prepare_share_dir(dir));
  const fs::path path = per_space_file(dir.path, space_id, ".kick");
  // Only its existence counts: an empty file, and a link there is not followed. Owner-only, like
  // everything in the directory, whatever the umask.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kRunStateFileMode));
  if (fd.get() < 0 && errno != ELOOP) return fail_errno(errno, fmt::format("criar {}", display(path)));
  return {};
}

bool consume_kick(std::string_view space_id) {
  const ShareDir dir = resolve_share_dir(ShareDirSource::from_environment());
  if (!check_share_dir(dir)) return false;
  const fs::path path = per_space_file(dir.path, space_id, ".kick");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // unlink never follows a link, so a link only loses itself.
  ::unlink(path.c_str());
  return true;
}

}  // namespace sync_core::status
