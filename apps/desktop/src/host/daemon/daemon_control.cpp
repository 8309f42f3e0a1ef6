// The unit operations the daemon commands run: enable, disable, restart, the status after an
// installation, and the journal.
#include <fmt/format.h>

#include "host/daemon/daemon.hpp"
#include "host/daemon/daemon_internal.hpp"

namespace halvex_desktop::daemon {

using platform::Result;
using platform::Status;
using platform::fail;

namespace {

constexpr std::string_view kNoSystemd = "systemd indisponível nesta plataforma";

// Runs one systemctl action; a start failure carries `label` as its context, a failed exit is
// "`label` falhou: " and systemctl's own error output.
Status systemctl_action(std::vector<std::string> args, std::string_view label, const Options& options) {
  auto ran = run_systemctl(std::move(args), options);
  if (!ran) return fail(std::move(ran).error().add_context(std::string(label)));
  if (!ran->status.success()) return fail(fmt::format("{} falhou: {}", label, detail::error_text(ran->err)));
  return {};
}

void reload(const Options& options) { (void)run_systemctl({"--user", "daemon-reload"}, options); }

}  // namespace

Status can_enable(const Options& options) {
  if (!which("systemctl", options)) return fail(std::string(kNoSystemd));
  const auto found = which(kDaemonProgram, options);
  if (!found) return fail("binário `halvex` não está instalado — instala primeiro o pacote .deb");
  if (is_self_executable(*found)) {
    return fail("o `halvex` em PATH é o próprio desktop, não o daemon CLI — instala o pacote do daemon");
  }
  return {};
}

Result<DaemonStatus> enable(const Options& options) {
  HX_TRY_VOID(can_enable(options));
  detail::enable_linger(options, platform::process::Stream::kInherit);
  reload(options);
  HX_TRY_VOID(systemctl_action({"--user", "enable", "--now", std::string(kUnitName)}, "systemctl enable --now", options));
  return status(options);
}

Result<DaemonStatus> disable(const Options& options) {
  if (!which("systemctl", options)) return fail(std::string(kNoSystemd));
  HX_TRY_VOID(
      systemctl_action({"--user", "disable", "--now", std::string(kUnitName)}, "systemctl disable --now", options));
  return status(options);
}

Result<DaemonStatus> restart(const Options& options) {
  if (!which("systemctl", options)) return fail(std::string(kNoSystemd));
  reload(options);
  HX_TRY_VOID(systemctl_action({"--user", "restart", std::string(kUnitName)}, "systemctl restart", options));
  return status(options);
}

DaemonStatus status_after_install(const Options& options) {
  reload(options);
  return status(options);
}

Result<std::string> journal_tail(std::uint32_t lines, const Options& options) {
  if (!which("systemctl", options)) return fail("systemd indisponível");
  auto ran = detail::run_captured(
      {"journalctl", "--user", "-u", std::string(kUnitName), "--no-pager", "-n", std::to_string(lines)},
      options.timeouts.journal);
  if (!ran) return fail(std::move(ran).error().add_context("journalctl"));
  if (!ran->status.success()) return fail(fmt::format("journalctl falhou: {}", detail::error_text(ran->err)));
  return platform::unicode::decode_lossy(ran->out);
}

}  // namespace halvex_desktop::daemon
