#pragma once
// The grant table as data: which extension commands each kind of window may send, from which
// pages, and the rule for the host's own commands from pages of the service.
//
// Three capabilities: the main window ("main", local page), the sign-in window ("oauth-desktop")
// and the editor windows ("editor-*"), the last two for the local page and four remote origins.
// Remote pages are outside this program's control, so beside the table:
//   - a remote page may close only its own window (AccessControl::decide_close);
//   - host events reach local pages only (AccessControl::receives_host_events);
//   - of the host's commands a remote page gets only the sign-in pair, and only the service's
//     sign-in page in "oauth-desktop" (RemoteHostCommands).

#include <span>
#include <string_view>
#include <vector>

#include "access/access_control.hpp"

namespace halvex_desktop::access {

// The core default set, granted to every capability (88 keys).
std::span<const std::string_view> core_default_keys();
// The 27 further keys of the main window.
std::span<const std::string_view> main_window_keys();

// The capabilities in table order, plus the repeated local grants of "main" (a repeated grant
// changes no decision; it is kept so the table reads as the product declares it).
std::vector<Capability> grant_capabilities(const GrantOrigins& origins);

// The product's access control over the grant table.
AccessControl grant_table(std::string local_origin, const GrantOrigins& origins);

// The host commands a remote page may send: the sign-in window's service page signs in.
RemoteHostCommands remote_host_commands();

}  // namespace halvex_desktop::access
