// Moving sync between desktop and daemon, and the start-up bootstrap of the unit file.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "host/daemon/daemon.hpp"
#include "host/daemon/daemon_internal.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::daemon {

namespace fs = std::filesystem;
using platform::Status;
using platform::fail;

namespace {

// What the unit runs the daemon with is not this system's business beyond the log filter; the
// daemon reads the same variable the desktop does.
constexpr std::string_view kUnitLogFilter = "halvex=info,sync_core=info";

Status stop_unit(const Options& options) {
  if (!which("systemctl", options)) return fail("systemd indisponível nesta plataforma");
  auto ran = run_systemctl({"--user", "stop", std::string(kUnitName)}, options);
  if (!ran) return fail(std::move(ran).error().add_context("systemctl stop"));
  if (!ran->status.success()) return fail(fmt::format("systemctl stop falhou: {}", detail::error_text(ran->err)));
  return {};
}

// systemd reads the first word of ExecStart= itself: a control character, a quote or a backslash
// would be parsed as syntax (or refused), so such a path cannot be written safely at all.
bool unit_safe_characters(std::string_view path) {
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return platform::unicode::is_valid_utf8(path);
}

bool has_white_space(std::string_view text) {
  for (const char32_t c : platform::unicode::to_code_points(text)) {
    if (platform::unicode::is_white_space(c)) return true;
  }
  return false;
}

}  // namespace

fs::path unit_path(const fs::path& home) { return home / ".config/systemd/user/halvex.service"; }

std::optional<std::string> exec_start_path(std::string_view binary) {
  if (binary.empty() || !unit_safe_characters(binary)) return std::nullopt;
  std::string path(binary);
  if (path.front() != '/') {
    // systemd wants an absolute program path (a leading "-", "@" or "+" would even be read as a
    // prefix); a relative one is what the desktop would have run from its own directory.
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return std::nullopt;
    path = absolute.lexically_normal().string();
  }
  std::string escaped;
  escaped.reserve(path.size() + 2);
  for (const char ch : path) {
    escaped.push_back(ch);
    if (ch == '%') escaped.push_back('%');  // "%" starts a specifier
  }
  if (has_white_space(escaped)) return fmt::format("\"{}\"", escaped);
  return escaped;
}

std::string render_unit(std::string_view exec_start) {
  return fmt::format(
      "[Unit]\n"
      "Description=Halvex — daemon de sincronização (gerido pelo desktop)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=120\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={} run\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "Environment={}={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_start, platform::log::kFilterVariable, kUnitLogFilter);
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
  if (!which("systemctl", options)) return fail("systemd indisponível nesta plataforma");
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
  (void)run_systemctl({"--user", "daemon-reload"}, options);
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

BootstrapOutcome bootstrap_bundled(const Options& options) {
  BootstrapOutcome out;
  if (!which("systemctl", options)) {
    out.skipped = "systemd indisponível";
    return out;
  }
  out.binary = locate_bundled_daemon(options);
  if (!out.binary) {
    detail::logger()->warn("[halvex] bootstrap: binário não localizado — daemon background não será ativado");
    out.skipped = "binário halvex não encontrado";
    return out;
  }
  const auto home = detail::env_text("HOME");
  if (!home) {
    out.skipped = "HOME indisponível";
    return out;
  }
  const auto exec_start = exec_start_path(*out.binary);
  if (!exec_start) {
    detail::logger()->warn("[halvex] bootstrap: caminho do binário inválido para a unit: {:?}", *out.binary);
    out.skipped = "caminho do binário inválido para a unit";
    return out;
  }

  const fs::path path = unit_path(*home);
  {
    std::error_code ignored;  // a directory that cannot be made shows in the write below
    fs::create_directories(path.parent_path(), ignored);
  }
  const std::string text = render_unit(*exec_start);
  const auto existing = platform::files::read_file(path);
  if (!existing || *existing != text) {
    // Through a temporary file and a rename, so systemd never reads half a unit.
    if (auto written = platform::files::write_durable(path, text, 0644); !written) {
      const std::string reason = written.error().root_message();
      detail::logger()->warn("[halvex] bootstrap: escrever {}: {}", platform::files::display(path), reason);
      out.skipped = fmt::format("escrever unit: {}", reason);
      return out;
    }
    (void)run_systemctl({"--user", "daemon-reload"}, options);
    detail::logger()->info("[halvex] bootstrap: unit atualizada em {} → {}", platform::files::display(path),
                           *out.binary);
    out.unit_written = true;
  }

  detail::enable_linger(options, platform::process::Stream::kDiscard);
  if (unit_enabled(options)) {
    out.enabled = true;
  } else if (auto ran = run_systemctl({"--user", "enable", std::string(kUnitName)}, options); !ran) {
    detail::logger()->warn("[halvex] bootstrap: enable erro: {:#}", ran.error());
  } else if (!ran->status.success()) {
    detail::logger()->warn("[halvex] bootstrap: enable falhou: {}", detail::error_text(ran->err));
  } else {
    out.enabled = true;
  }
  return out;
}

}  // namespace halvex_desktop::daemon
