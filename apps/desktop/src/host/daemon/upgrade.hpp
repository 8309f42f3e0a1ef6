#pragma once
// The command-line upgrade of the desktop itself (`halvex-desktop upgrade`): asks dpkg which
// version of the package "hal-vex" is installed, reads the installer host's announcement and,
// unless that version is already installed, downloads the announced package and installs it with
// `dpkg -i` under pkexec or sudo. It talks to the user through lines on the given stream.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "halvex_desktop/build_info.hpp"
#include "host/daemon/package.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::upgrade {

inline constexpr std::string_view kPackage = "hal-vex";

struct Options {
  std::string installer_base = std::string(build::kInstallerBase);
  std::uint64_t max_package_bytes = package::kDefaultMaxPackageBytes;
  std::chrono::seconds stall_window = package::kDefaultStallWindow;  // announcement and package alike
  std::chrono::milliseconds query_timeout{15000};    // dpkg-query, which
  std::chrono::milliseconds inspect_timeout{30000};  // dpkg-deb
};

// "desktop-latest.json" as the upgrade reads it.
struct PackageManifest {
  std::string version;       // compared and printed untrimmed
  std::string deb_filename;  // relative to the installer base
};

// Both keys required strings; a repeated key or any other type is refused. deb_filename is not
// checked here (see checked_deb_filename).
platform::Result<PackageManifest> parse_manifest(std::string_view body);

// The announced version is printed on the user's terminal and compared untrimmed: blanks around
// it are kept, but what they surround must be a package version (package::is_package_version), so
// that no escape sequence or control character reaches the terminal. Else "manifest com versão
// inválida".
platform::Status check_version(std::string_view version);

// deb_filename is joined to the installer base: it must be "/"-separated segments of
// [A-Za-z0-9.+~_-], none empty, "." or "..", so that it cannot leave the installer's directory,
// start a query or a fragment. Blank: "manifest sem deb_filename"; else "manifest com
// deb_filename inválido".
platform::Status check_deb_filename(std::string_view deb_filename);

// As the daemon module's which().
std::optional<std::string> which(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// `dpkg-query -W -f=${Version} PACKAGE`, trimmed; nullopt when it cannot run, fails or is empty.
std::optional<std::string> dpkg_installed_version(std::string_view package,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Runs the upgrade to its end. Failures print nothing here: the entry prints them.
platform::runtime::Async<platform::Status> run(std::ostream* out, Options options = {});

}  // namespace halvex_desktop::upgrade
