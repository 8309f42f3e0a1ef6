// The unit operations: those the daemon commands run (enable, disable, restart, the status after
// an installation, the journal) and those that move sync between desktop and daemon (the stop for
// a take-over, the readiness for a hand-over and the start for one).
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

Status stop_unit(const Options& options) {
  if (!which("systemctl", options)) return fail(std::string(kNoSystemd));
  return systemctl_action({"--user", "stop", std::string(kUnitName)}, "systemctl stop", options);
}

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
  detail::reload_units(options);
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
  detail::reload_units(options);
  HX_TRY_VOID(systemctl_action({"--user", "restart", std::string(kUnitName)}, "systemctl restart", options));
  return status(options);
}

DaemonStatus status_after_install(const Options& options) {
  detail::reload_units(options);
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

void stop_for_desktop_takeover(const Options& options) {
  if (!which("systemctl", options)) return;
  if (!unit_active(options)) return;
  if (auto stopped = stop_unit(options); !stopped) {
    detail::logger()->warn("🎯 [halvex] parar systemd halvex: {:#}", stopped.error());
    return;
  }
  const DaemonStatus after = status(options);
  detail::logger()->info("🎯 [halvex] systemd halvex parado para o desktop assumir o sync (active={}, enabled={})",
                         after.active, after.enabled);
}

Status ready_for_handoff(const Options& options) {
  if (!which("systemctl", options)) return fail(std::string(kNoSystemd));
  if (!locate_bundled_daemon(options)) return fail("o programa do daemon `halvex` não está instalado");
  auto ran = run_systemctl({"--user", "show", std::string(kUnitName), "--property=LoadState", "--value"}, options);
  if (!ran) return fail(std::move(ran).error().add_context("consultar a unit halvex.service"));
  if (!ran->status.success()) {
    return fail(fmt::format("consultar a unit halvex.service falhou: {}", detail::trimmed_text(ran->err)));
  }
  const std::string load_state = detail::trimmed_text(ran->out);
  if (load_state != "loaded") {
    return fail(fmt::format("a unit halvex.service não está instalada (estado {})",
                            load_state.empty() ? std::string("desconhecido") : load_state));
  }
  return {};
}

bool start_for_handoff(const Options& options) {
  if (!which("systemctl", options)) return false;
  if (unit_active(options)) {
    detail::logger()->info("[halvex] handoff skip: daemon já activo");
    return true;
  }
  detail::enable_linger(options, platform::process::Stream::kInherit);
  detail::reload_units(options);
  auto ran = run_systemctl({"--user", "start", std::string(kUnitName)}, options);
  if (!ran) {
    detail::logger()->warn("🎯 [halvex] start daemon erro: {:#}", ran.error());
    return false;
  }
  if (!ran->status.success()) {
    detail::logger()->warn("🎯 [halvex] start daemon falhou (unit instalada?): {}", detail::error_text(ran->err));
    return false;
  }
  if (!unit_active(options)) {
    detail::logger()->warn("🎯 [halvex] start daemon falhou (unit instalada?): a unit não ficou activa após o start");
    return false;
  }
  detail::logger()->info("🎯 [halvex] daemon arrancado para assumir o sync após sair do desktop");
  return true;
}

}  // namespace halvex_desktop::daemon
