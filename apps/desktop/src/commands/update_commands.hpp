#pragma once
// The desktop's version, the update check against the installer host's announcement, and the
// launch of the daemon's self-update.

#include <memory>
#include <string>
#include <string_view>

#include "commands/daemon_commands.hpp"
#include "commands/reply.hpp"
#include "platform/http.hpp"

namespace halvex_desktop::commands {

// Whether version a is greater than b: dotted unsigned numbers after leading "v"s, a piece that
// is not a number counting as 0, missing pieces as 0.
bool version_gt(std::string_view a, std::string_view b);

// The trimmed "version" of desktop-latest.json under the installer base.
platform::runtime::Async<platform::Result<std::string>> fetch_desktop_latest_version(
    std::shared_ptr<platform::http::Client> http, std::string installer_base);

// {"version":"0.1.36","platform":"linux","default_api_url":...}; never fails.
platform::runtime::Async<Reply> desktop_info();
// The same with the sign-in default the build constants give.
platform::runtime::Async<Reply> desktop_info(std::string default_api_url);
// {"available":..,"current":"0.1.36","latest":..}; a failed check answers latest null.
platform::runtime::Async<Reply> desktop_check_update(std::shared_ptr<platform::http::Client> http,
                                                     std::string installer_base);
// Starts the daemon's self-update and answers null at once.
platform::runtime::Async<Reply> desktop_run_update(DaemonContext context);

}  // namespace halvex_desktop::commands
