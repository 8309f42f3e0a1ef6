#pragma once
// The link that opens the service's web editor with the user signed in: a one-time bridge token
// asked of the web application's desktop bridge (trying the origin the page names, then its
// development alternates), and the bridge's completion address carrying it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/build_constants.hpp"
#include "commands/reply.hpp"
#include "commands/services.hpp"
#include "platform/http.hpp"

namespace halvex_desktop::commands {

// One prepare call that gave no bridge token.
struct PrepareAttempt {
  std::string origin;
  std::uint16_t status = 0;  // 502 when no usable answer came
  std::string body;
};

// Trimmed, trailing "/" removed.
std::string normalize_origin(std::string_view text);
// The origin itself, its scheme://host[:port], the www. form of an api. host, the :3000 alternates
// of a :5173 development origin and, for a loopback host, the service's own web origin.
std::vector<std::string> derive_web_origin_candidates(std::string_view origin, std::string_view service_web_origin);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX.
std::string percent_encode(std::string_view text);
// The failure text the last failed attempt calls for; `tried` are all the candidates.
std::string prepare_failure_text(const PrepareAttempt& last, const std::vector<std::string>& tried,
                                 const BuildConstants& constants);

platform::runtime::Async<std::variant<std::string, PrepareAttempt>> desktop_bridge_prepare(
    std::shared_ptr<platform::http::Client> http, std::string origin, std::string user_token);

platform::runtime::Async<Reply> web_space_editor_url(std::shared_ptr<const Services> services, std::string web_origin,
                                                     std::string space_id, std::optional<std::string> space_name);

}  // namespace halvex_desktop::commands
