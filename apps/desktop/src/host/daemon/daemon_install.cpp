// The daemon put in place: the unit file written and enabled at start-up, the package installed
// from the installer host, and the daemon's own self-update.
#include <system_error>

#include <fmt/format.h>

#include "host/daemon/daemon.hpp"
#include "host/daemon/daemon_internal.hpp"
#include "host/daemon/package.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::daemon {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::runtime::Async;

namespace {

// What the unit runs the daemon with is not this system's business beyond the log filter; the
// daemon reads the same variable the desktop does.
constexpr std::string_view kUnitLogFilter = "halvex=info,sync_core=info";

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
    detail::reload_units(options);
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

Async<Result<DaemonStatus>> install_deb(InstallRequest request) {
  std::string version(kDefaultPackageVersion);
  if (request.version && !platform::unicode::trim(*request.version).empty()) version = *request.version;
  if (!package::is_package_version(version)) co_return fail("versão de pacote inválida");

  boost::asio::thread_pool& pool =
      request.blocking_pool != nullptr ? *request.blocking_pool : platform::runtime::Runtime::shared().blocking_pool();
  const std::string url = fmt::format("{}/{}_{}_amd64.deb", request.installer_base, kDaemonPackage, version);
  detail::logger()->info("[halvex] ⬇️  download daemon {}", url);

  package::Download download;
  download.http = request.http;
  download.url = url;
  download.file_prefix = "halvex-update-";
  download.max_bytes = request.max_package_bytes;
  download.stall_window = request.stall_window;
  download.texts = {.request_context = "download .deb",
                    .status_message = "falha a baixar .deb ({})",
                    .body_context = "ler corpo .deb",
                    .write_context = "escrever .deb temporário"};
  download.blocking_pool = &pool;
  auto downloading = package::download(std::move(download));
  HX_CO_TRY(package::DownloadedPackage file, co_await std::move(downloading));
  detail::logger()->info("[halvex] 📦 .deb gravado em {}", file.path().string());

  const Options options = request.options;
  auto installing = platform::runtime::blocking(pool, [file = std::move(file), options]() mutable -> Result<DaemonStatus> {
    package::InstallSteps steps;
    steps.expected_package = std::string(kDaemonPackage);
    steps.inspect_timeout = options.timeouts.journal;
    steps.which = [options](std::string_view name) { return which(name, options); };
    steps.announce = [](std::string_view tool) { detail::logger()->info("[halvex] 🛠️  a instalar com {}", tool); };
    HX_TRY_VOID(package::install(std::move(file), std::move(steps)));
    return status_after_install(options);
  });
  co_return co_await std::move(installing);
}

Status spawn_self_update(const Options& options) {
  const auto daemon = locate_bundled_daemon(options);
  if (!daemon) return fail("binário halvex empacotado não localizado para self-update");
  platform::process::Command command;
  if (which("setsid", options)) {
    command.argv = {"setsid", *daemon, "update"};
  } else {
    command.argv = {*daemon, "update"};
  }
  command.stdin_mode = platform::process::Stdin::kNull;
  command.stdout_mode = platform::process::Stream::kInherit;
  command.stderr_mode = platform::process::Stream::kInherit;
  auto started = platform::process::spawn_detached(command);
  if (!started) return fail(std::move(started).error().add_context(fmt::format("arrancar `{} update`", *daemon)));
  detail::logger()->info("[halvex] 🔄 self-update disparado via {} update", *daemon);
  return {};
}

}  // namespace halvex_desktop::daemon
