// Finding programs, asking systemd about the unit, locating the daemon, and the status record.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "halvex_desktop/build_info.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/daemon_internal.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::daemon {

namespace fs = std::filesystem;
using platform::Result;
using platform::json::Json;

namespace detail {

// The function-local static fetches the logger once, on the first call, and C++ makes that
// initialisation thread-safe. Later calls only copy the shared_ptr.
std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::daemon");
  return instance;
}

Result<platform::process::Completed> run_captured(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  // Only argv and timeout are set, so the null standard input and the captured outputs come from
  // Command's defaults.
  platform::process::Command command;
  command.argv = std::move(argv);
  command.timeout = timeout;
  return platform::process::run(command);
}

std::string trimmed_text(std::string_view bytes) {
  // The copy into std::string is made in the same expression as the decoding, while the decoded
  // temporary still exists.
  return std::string(platform::unicode::trim(platform::unicode::decode_lossy(bytes)));
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty comes back as an empty string, not as nullopt; a caller that
  // cares has to test for blanks itself, as locate_bundled_daemon does.
  if (value == nullptr || !platform::unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void reload_units(const Options& options) { (void)run_systemctl({"--user", "daemon-reload"}, options); }

void enable_linger(const Options& options, platform::process::Stream output) {
  const auto user = env_text("USER");
  if (!user) return;
  platform::process::Command command;
  command.argv = {"loginctl", "enable-linger", *user};
  // One mode serves both streams, so the caller decides for loginctl's output and errors together.
  command.stdout_mode = output;
  command.stderr_mode = output;
  command.timeout = options.timeouts.action;
  (void)platform::process::run(command);
}

}  // namespace detail

namespace {

// An unsigned 32-bit decimal, one leading "+" allowed, nothing else.
std::optional<std::uint32_t> parse_main_pid(std::string_view text) {
  // "+123" goes on as "123"; a lone "+" becomes empty and is refused by the next check, and "++5"
  // fails in the digit loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: "4294967295" still fits, "4294967296" gives an out-of-range error and so no
  // value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> main_pid(const Options& options) {
  // `--value` prints the bare number without "MainPID=", which is what parse_main_pid accepts.
  auto shown = detail::run_captured(
      {"systemctl", "--user", "show", std::string(kUnitName), "--property=MainPID", "--value"},
      options.timeouts.query);
  if (!shown || !shown->status.success()) return std::nullopt;
  const auto pid = parse_main_pid(detail::trimmed_text(shown->out));
  // systemd reports 0 when the unit has no main process, so 0 counts as no pid.
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

// This executes the program at `path`. status() calls it only after is_self_executable has said
// no, otherwise the desktop would start itself again.
std::optional<std::string> daemon_version(const std::string& path, const Options& options) {
  auto ran = detail::run_captured({path, "version"}, options.timeouts.query);
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string version = detail::trimmed_text(ran->out);
  if (version.empty()) return std::nullopt;
  return version;
}

std::optional<std::string> canonical_text(const fs::path& path) {
  // The error_code overload keeps a missing path or a symlink loop from throwing; the caller gets
  // nullopt instead.
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved.string();
}

bool is_regular_file(const fs::path& path) {
  // Symlinks are followed, and a path that can't be examined counts as not being a regular file.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

std::optional<std::string> Candidates::default_development_path() {
  const auto path = build::development_daemon_path();
  if (!path) return std::nullopt;
  return std::string(*path);
}

Json to_json(const DaemonStatus& status) {
  Json out = Json::object();
  out["installed"] = status.installed;
  // Absent values are written as explicit nulls, so a reader finds each key in the object whatever
  // the status is.
  out["binary_path"] = status.binary_path ? Json(*status.binary_path) : Json(nullptr);
  out["version"] = status.version ? Json(*status.version) : Json(nullptr);
  out["active"] = status.active;
  out["enabled"] = status.enabled;
  out["pid"] = status.pid ? Json(*status.pid) : Json(nullptr);
  out["systemd_supported"] = status.systemd_supported;
  return out;
}

// The lookup runs the external `which` with the PATH this process inherited. A failed start, a
// timeout, a non-zero exit and blank output all give nullopt.
std::optional<std::string> which(std::string_view name, const Options& options) {
  auto ran = detail::run_captured({"which", std::string(name)}, options.timeouts.query);
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string path = detail::trimmed_text(ran->out);
  if (path.empty()) return std::nullopt;
  return path;
}

Result<platform::process::Completed> run_systemctl(std::vector<std::string> args, const Options& options) {
  args.insert(args.begin(), "systemctl");
  // Uses the action timeout, unlike the read-only questions in this module, which use the query
  // timeout.
  return detail::run_captured(std::move(args), options.timeouts.action);
}

bool unit_active(const Options& options) {
  auto ran = detail::run_captured({"systemctl", "--user", "is-active", std::string(kUnitName)}, options.timeouts.query);
  // Only the printed word counts, not the exit status: "activating" or "failed" is not active.
  return ran && detail::trimmed_text(ran->out) == "active";
}

bool unit_enabled(const Options& options) {
  auto ran = detail::run_captured({"systemctl", "--user", "is-enabled", std::string(kUnitName)}, options.timeouts.query);
  if (!ran) return false;
  const std::string word = detail::trimmed_text(ran->out);
  // "static" and "alias" units count as enabled too; other words, such as "disabled", "masked" or
  // "enabled-runtime", do not.
  return word == "enabled" || word == "static" || word == "alias";
}

bool is_self_executable(const fs::path& path) {
  std::error_code error;
  // Both sides are canonical, so a symlink in PATH that leads to the desktop's binary is still
  // recognised. If either can't be resolved the answer is false, meaning "not known to be this
  // program".
  const fs::path target = fs::canonical(path, error);
  if (error) return false;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  if (error || !platform::unicode::is_valid_utf8(self.native())) return false;
  return target == self;
}

std::optional<std::string> locate_bundled_daemon(const Options& options) {
  if (const auto bundled = detail::env_text(kBundledDaemonVariable)) {
    // A blank value or one that names no regular file is not an error; the search moves on to the
    // fixed paths.
    if (!platform::unicode::trim(*bundled).empty() && is_regular_file(*bundled)) return bundled;
  }
  // The order is the priority: the packaged path wins over the development one when both exist.
  std::vector<std::string> fixed{options.candidates.packaged};
  if (options.candidates.development) fixed.push_back(*options.candidates.development);
  for (const auto& candidate : fixed) {
    if (candidate.empty() || !is_regular_file(candidate)) continue;
    // If the path can't be resolved after the file was found, it is returned as written.
    return canonical_text(candidate).value_or(candidate);
  }
  if (auto found = which(kDaemonProgram, options)) {
    // A hit that is the desktop itself is dropped, so a caller never starts the desktop in the
    // daemon's place.
    if (!is_self_executable(*found)) return found;
  }
  return std::nullopt;
}

// Runs up to six child processes one after the other, each bounded by the query timeout, so the
// call can block for several timeouts in a row.
DaemonStatus status(const Options& options) {
  DaemonStatus out;
  out.systemd_supported = which("systemctl", options).has_value();
  if (auto found = which(kDaemonProgram, options)) {
    if (is_self_executable(*found)) {
      detail::logger()->warn(
          "[halvex] `{}` resolve para o próprio desktop — daemon CLI não está instalado (ignorando para evitar fork bomb)",
          *found);
    } else {
      out.installed = true;
      // The version has to be read before `found` is moved from on the next line. It may stay
      // empty while `installed` is true, when the program fails or prints nothing.
      out.version = daemon_version(*found, options);
      out.binary_path = std::move(found);
    }
  }
  // Without systemctl no unit question is asked and the fields keep their defaults; the pid is
  // asked for only when the unit is active.
  if (out.systemd_supported) {
    out.active = unit_active(options);
    out.enabled = unit_enabled(options);
    if (out.active) out.pid = main_pid(options);
  }
  return out;
}

}  // namespace halvex_desktop::daemon
