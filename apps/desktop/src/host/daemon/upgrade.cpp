/*
 * Upgrades the desktop's own package from the installer host and reports each step on a stream.
 * run() asks dpkg for the installed version, fetches and checks the JSON manifest, and stops early
 * when the versions match. Otherwise it hands the address to package::download and the resulting
 * file to package::install. Both manifest fields are checked before they are printed or put into
 * an address, and the first failure ends the run with an error for the caller.
 */
#include "host/daemon/upgrade.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "host/daemon/daemon.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::upgrade {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::fail;
using platform::runtime::Async;

namespace {

bool is_file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '~' || c == '_' || c == '-';
}

// One line to the user, at once: the elevation tool writes to the same terminal.
void say(std::ostream* out, std::string_view line) {
  *out << line << '\n';
  out->flush();
}

// Creating the client may throw; the exception becomes an error here, so run() deals only with
// Results.
Result<std::shared_ptr<platform::http::Client>> make_client() {
  try {
    platform::http::ClientOptions options;
    options.user_agent = std::string(build::kUserAgent);
    return std::make_shared<platform::http::Client>(std::move(options));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).add_context("criar o cliente HTTP"));
  }
}

}  // namespace

Result<PackageManifest> parse_manifest(std::string_view body) {
  HX_TRY(platform::json::Json value, platform::json::parse(body));
  HX_TRY(auto reader, platform::json::ObjectReader::of(value));
  PackageManifest manifest;
  // Both fields are required: a missing one, or one that is not a string, returns the reader's
  // error at once, and other keys are not asked for.
  HX_TRY(manifest.version, reader.required<std::string>("version"));
  HX_TRY(manifest.deb_filename, reader.required<std::string>("deb_filename"));
  return manifest;
}

Status check_version(std::string_view version) {
  // Spaces around the version are tolerated for this check only; the caller's string is not
  // changed. A version of nothing but spaces is refused as empty.
  std::string_view core = version;
  while (!core.empty() && core.front() == ' ') core.remove_prefix(1);
  while (!core.empty() && core.back() == ' ') core.remove_suffix(1);
  if (!package::is_package_version(core)) return fail("manifest com versão inválida");
  return {};
}

Status check_deb_filename(std::string_view deb_filename) {
  if (platform::unicode::trim(deb_filename).empty()) return fail("manifest sem deb_filename");
  std::string_view rest = deb_filename;
  // Checks the name one path segment at a time. "pool/app_1.0.deb" passes as "pool" and
  // "app_1.0.deb"; "/a.deb", "a//b.deb" and "a/" fail on an empty segment, and "../a.deb" on "..".
  // Characters such as "?", "#" or "%" fail too, so the name can't change the rest of the address.
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    bool valid = !segment.empty() && segment != "." && segment != "..";
    for (const char c : segment) valid = valid && is_file_name_char(c);
    if (!valid) return fail("manifest com deb_filename inválido");
    // Without a slash the segment was the whole rest, so the last part has been checked as well.
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> which(std::string_view name, std::chrono::milliseconds timeout) {
  // Default options with only the query timeout replaced, as that is the one field daemon::which
  // reads.
  daemon::Options options;
  options.timeouts.query = timeout;
  return daemon::which(name, options);
}

std::optional<std::string> dpkg_installed_version(std::string_view package, std::chrono::milliseconds timeout) {
  platform::process::Command command;
  // No shell is involved, so `${Version}` reaches dpkg-query literally and is filled in there.
  command.argv = {"dpkg-query", "-W", "-f=${Version}", std::string(package)};
  command.timeout = timeout;
  auto ran = platform::process::run(command);
  // dpkg-query exits non-zero for a package it doesn't know, so "not installed" and "could not
  // ask" both give nullopt, and run() then goes on to install.
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string version(platform::unicode::trim(platform::unicode::decode_lossy(ran->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

// `out` is used across suspension points and by the announce callback, so the stream must outlive
// the coroutine.
Async<Status> run(std::ostream* out, Options options) {
  say(out, "Halvex Desktop — upgrade");
  const auto installed = dpkg_installed_version(kPackage, options.query_timeout);
  if (!installed) {
    say(out, fmt::format("  ⚠️  pacote {} não detectado via dpkg — vamos instalar a última versão na mesma", kPackage));
  } else {
    say(out, fmt::format("  versão instalada (dpkg {}): v{}", kPackage, *installed));
  }

  HX_CO_TRY(auto client, make_client());
  const std::string manifest_url = fmt::format("{}/desktop-latest.json", options.installer_base);
  say(out, fmt::format("  manifest: {}", manifest_url));
  platform::http::Request get;
  get.url = manifest_url;
  get.low_speed = package::stall_limit(options.stall_window);
  auto sending = client->send(std::move(get));
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return fail(package::download_failure(std::move(sent).error(), options.stall_window)
                       .add_context(fmt::format("GET {}", manifest_url)));
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return fail(fmt::format("manifest inacessível ({})", package::status_text(sent->status)));
  }
  // The head arrived with a 2xx status but the body broke off, so the text is incomplete and must
  // not reach the parser.
  if (sent->body_error) {
    co_return fail(package::download_failure(*sent->body_error, options.stall_window).add_context("parse manifest"));
  }
  auto parsed = parse_manifest(sent->body);
  if (!parsed) co_return fail(std::move(parsed).error().add_context("parse manifest"));
  const PackageManifest manifest = std::move(parsed).value();
  // Has to come before package_url is built from the name.
  HX_CO_TRY_VOID(check_deb_filename(manifest.deb_filename));
  // Before the version is printed or compared: it comes from the network.
  HX_CO_TRY_VOID(check_version(manifest.version));

  if (!installed) {
    say(out, fmt::format("  ↗ instalando v{}", manifest.version));
  } else if (*installed == manifest.version) {
    say(out, fmt::format("  ✓ já está na última versão (v{})", manifest.version));
    co_return Status{};
  } else {
    say(out, fmt::format("  ↗ v{} → v{}", *installed, manifest.version));
  }

  const std::string package_url = fmt::format("{}/{}", options.installer_base, manifest.deb_filename);
  say(out, fmt::format("  baixando: {}", package_url));
  package::Download download;
  // The client that fetched the manifest is used again. blocking_pool stays null, so file writes
  // run on this coroutine's thread.
  download.http = client;
  download.url = package_url;
  download.file_prefix = "halvex-desktop-upgrade-";
  download.max_bytes = options.max_package_bytes;
  download.stall_window = options.stall_window;
  download.texts = {.request_context = "download .deb",
                    .status_message = "falha ao baixar pacote ({})",
                    .body_context = "ler corpo do .deb",
                    .write_context = "gravar .deb temporário"};
  auto downloading = package::download(std::move(download));
  HX_CO_TRY(package::DownloadedPackage file, co_await std::move(downloading));
  // Path and size must be read before `file` is moved into install() below.
  say(out, fmt::format("  gravado em {} ({} bytes)", file.path().string(), file.size()));

  package::InstallSteps steps;
  steps.expected_package = std::string(kPackage);
  steps.inspect_timeout = options.inspect_timeout;
  // The timeout is copied into the lambda, which therefore doesn't depend on `options`.
  steps.which = [timeout = options.query_timeout](std::string_view name) { return which(name, timeout); };
  steps.announce = [out](std::string_view tool) { say(out, fmt::format("  instalando com `{}`…", tool)); };
  // install() owns the file from here and decides whether it is deleted. The success line below is
  // reached only when dpkg exited with success.
  HX_CO_TRY_VOID(package::install(std::move(file), std::move(steps)));

  say(out, fmt::format("\n✅ Upgrade concluído (v{}).", manifest.version));
  co_return Status{};
}

}  // namespace halvex_desktop::upgrade
