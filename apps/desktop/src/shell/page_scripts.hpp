#pragma once
// The shell's two scripts in every web view, both in the top frame only:
//
// page_api_script() runs in the page's own world and creates the global object
// `window.__HALVEX__` (the script API pages use):
//
//   __HALVEX__.invoke(cmd, args) -> Promise
//       Sends one command. `cmd` is a host command name ("auth_current") or an extension key
//       ("plugin:window|close"); `args` is any JSON value (usually an object). Resolves with the
//       command's JSON reply; rejects with the failure text (for a refused command:
//       "Command <cmd> not allowed by ACL").
//   __HALVEX__.listen(event, handler) -> Promise<id>
//       Subscribes to a host event ("sync:started", ...): `handler({event, id, payload})` is called
//       for each. Only the embedded page hears host events. Sends "plugin:event|listen".
//       Besides the host's own events the shell sends "window:closed", payload {"label": ...},
//       whenever one of its windows has closed (by the page, by the service's page or by hand).
//   __HALVEX__.unlisten(event, id) -> Promise
//       Leaves a subscription. Sends "plugin:event|unlisten".
//   __HALVEX__.__dispatch([[event, payload], ...])
//       Called by the shell, once per turn of its loop, with the events queued for the page since
//       the last call, oldest first; each reaches the event's handlers in that order. Pages do not
//       call it.
//
// bridge_world_script() runs in an isolated script world that the page cannot reach: it alone
// holds the message handler, takes calls that the top window posts to itself (never a subframe's)
// and answers them with the shell's reply.

#include <string_view>

namespace halvex_desktop::shell {

std::string_view page_api_script();
std::string_view bridge_world_script();

inline constexpr const char* kBridgeWorldName = "halvex-bridge";
inline constexpr const char* kBridgeHandlerName = "halvex";

}  // namespace halvex_desktop::shell
