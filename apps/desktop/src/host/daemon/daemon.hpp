#pragma once
// The daemon `halvex` as the systemd user unit halvex.service: finding programs, asking systemd
// about the unit, the unit operations, the hand-over between desktop and daemon, the start-up
// bootstrap of the unit file, the package installation and the daemon's self-update.
//
// Everything here works by running system tools and reading what they print. Every function but
// install_deb is synchronous and blocks its thread until its children have ended, so callers run
// them on the blocking pool (a password prompt or a slow systemd must never stall a runtime
// worker). Nothing is cached: each call asks the system afresh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvex_desktop/build_info.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::daemon {

inline constexpr std::string_view kUnitName = "halvex.service";
inline constexpr std::string_view kDaemonProgram = "halvex";
inline constexpr std::string_view kPackagedDaemonPath = "/usr/lib/halvex-desktop/halvex";
inline constexpr const char* kBundledDaemonVariable = "HALVEX_BUNDLED_DAEMON";
inline constexpr std::string_view kDaemonPackage = "halvex";
inline constexpr std::string_view kDefaultPackageVersion = build::kVersion;

// How long each kind of child may run before it is killed and the call fails with "timed out
// after N s". The elevation tool has none: it may be waiting for a password, and dpkg must finish.
struct Timeouts {
  std::chrono::milliseconds query{15000};    // which, is-active, is-enabled, show, the daemon's version
  std::chrono::milliseconds journal{30000};  // journalctl, and dpkg-deb reading a downloaded package
  std::chrono::milliseconds action{120000};  // systemctl start/stop/enable/..., daemon-reload, loginctl
};

// Where the daemon program may be, besides HALVEX_BUNDLED_DAEMON and the PATH.
struct Candidates {
  std::string packaged = std::string(kPackagedDaemonPath);
  std::optional<std::string> development = default_development_path();

  static std::optional<std::string> default_development_path();
};

struct Options {
  Timeouts timeouts;
  Candidates candidates;
};

struct DaemonStatus {
  bool installed = false;
  std::optional<std::string> binary_path;
  std::optional<std::string> version;
  bool active = false;
  bool enabled = false;
  std::optional<std::uint32_t> pid;
  bool systemd_supported = false;

  bool operator==(const DaemonStatus&) const = default;
};

// {"installed":..,"binary_path":..,"version":..,"active":..,"enabled":..,"pid":..,"systemd_supported":..}
platform::json::Json to_json(const DaemonStatus& status);

// --- unit control and status

// The path `which NAME` prints (trimmed); nullopt when it cannot run, fails or prints nothing.
std::optional<std::string> which(std::string_view name, const Options& options = {});
// systemctl --user ARGS..., output captured, with the action time-out.
platform::Result<platform::process::Completed> run_systemctl(std::vector<std::string> args,
                                                            const Options& options = {});
bool unit_active(const Options& options = {});
bool unit_enabled(const Options& options = {});
// Whether `path` resolves to the running executable.
bool is_self_executable(const std::filesystem::path& path);
std::optional<std::string> locate_bundled_daemon(const Options& options = {});
DaemonStatus status(const Options& options = {});
// What enable() checks before it changes anything: systemd is there, and "halvex" on the PATH is
// a program other than this one. Its errors are enable()'s.
platform::Status can_enable(const Options& options = {});
platform::Result<DaemonStatus> enable(const Options& options = {});
platform::Result<DaemonStatus> disable(const Options& options = {});
platform::Result<DaemonStatus> restart(const Options& options = {});
DaemonStatus status_after_install(const Options& options = {});
platform::Result<std::string> journal_tail(std::uint32_t lines, const Options& options = {});

// The unit as sync moves between desktop and daemon; the stop and the start never fail, they log.
void stop_for_desktop_takeover(const Options& options = {});
// Whether the daemon could take sync over: systemd is there, a daemon program is found
// (locate_bundled_daemon) and systemd has loaded the unit. Otherwise why not, in the user's words.
platform::Status ready_for_handoff(const Options& options = {});
// Starts the unit unless it is active. True when the unit is active at the end: already, or
// started and then seen active (a start systemctl calls a success is not believed on its word).
bool start_for_handoff(const Options& options = {});

// --- the unit file and its start-up bootstrap (never fails: it logs)

struct BootstrapOutcome {
  std::optional<std::string> binary;
  bool unit_written = false;
  bool enabled = false;
  bool started = false;  // the bootstrap never starts the unit
  std::optional<std::string> skipped;

  bool operator==(const BootstrapOutcome&) const = default;
};

BootstrapOutcome bootstrap_bundled(const Options& options = {});

// $HOME/.config/systemd/user/halvex.service
std::filesystem::path unit_path(const std::filesystem::path& home);
// The ExecStart= form of the daemon's path: as is when it needs nothing, in double quotes when it
// holds white space, "%" doubled, made absolute when relative. nullopt for what systemd cannot
// take in a unit file at all (control characters, quotes, backslashes) or a path that is empty.
std::optional<std::string> exec_start_path(std::string_view binary);
// The unit file's text for an ExecStart= path already in its unit form.
std::string render_unit(std::string_view exec_start);

// --- the daemon's package and its self-update

struct InstallRequest {
  std::shared_ptr<platform::http::Client> http;
  std::string installer_base;            // https://HOST/installer, no trailing slash
  std::optional<std::string> version;    // absent or blank: kDefaultPackageVersion
  std::uint64_t max_package_bytes = 512ull << 20;
  // The download fails once it has brought next to nothing for this long.
  std::chrono::seconds stall_window{30};
  Options options;
  // Where the blocking steps run; null: the shared runtime's pool.
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// Downloads halvex_{version}_amd64.deb from the installer host into a private directory, checks
// that it is the package "halvex", installs it with `pkexec dpkg -i` (or sudo) and answers the
// status afterwards. The elevation tool inherits the desktop's terminal.
platform::runtime::Async<platform::Result<DaemonStatus>> install_deb(InstallRequest request);

// Starts `halvex update` (through setsid when present) detached, output inherited.
platform::Status spawn_self_update(const Options& options = {});

}  // namespace halvex_desktop::daemon
