// The daemon's package installed from the installer host, and the daemon's own self-update.
#include <fmt/format.h>

#include "host/daemon/daemon.hpp"
#include "host/daemon/daemon_internal.hpp"
#include "host/daemon/package.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::daemon {

using platform::Result;
using platform::Status;
using platform::fail;
using platform::runtime::Async;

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
