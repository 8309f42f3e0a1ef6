#pragma once
// Signing in with a user token, signing out, and the current session.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/reply.hpp"
#include "commands/services.hpp"
#include "host/settings/session.hpp"

namespace halvex_desktop::commands {

inline constexpr std::string_view kNotSignedIn = "Não autenticado";

// A copy of the session, or "Não autenticado".
std::expected<session::AuthSession, std::string> require_session(const AppState& state);

// The page's form of a session; a remote caller gets the token as "".
platform::json::Json session_reply(const session::AuthSession& session, CallScope scope);

platform::runtime::Async<Reply> auth_login(std::shared_ptr<const Services> services, CallScope scope,
                                           std::optional<std::string> api_url, std::string usk_token);
// Signs out and stops every sync this desktop runs: a signed-out person expects nothing to go on
// acting with their account here. Each stopped space gets "sync:stopped"; the next sign-in starts
// the configured spaces again. The background daemon, installed by the person, is left alone.
Reply auth_logout(const Services& services);
Reply auth_current(const AppState& state, CallScope scope);

}  // namespace halvex_desktop::commands
