#pragma once
// The addresses and texts the commands take from the build, gathered in one value so tests can
// point them at a fake service. The product's values are fixed when the desktop is configured.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "halvex_desktop/build_info.hpp"

namespace halvex_desktop::commands {

// HALVEX_API_URL when set to an https address, or to an http one on this machine (a stand-in
// on loopback), else nothing: a sign-in sends the user's token there, never in the clear over a
// network.
inline std::optional<std::string> api_url_from_environment() {
  const char* value = std::getenv("HALVEX_API_URL");
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.starts_with("https://")) return std::string(text);
  constexpr std::string_view kHttp = "http://";
  if (!text.starts_with(kHttp)) return std::nullopt;
  const std::string_view rest = text.substr(kHttp.size());
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return std::string(text);
    }
  }
  return std::nullopt;
}

struct BuildConstants {
  std::string api_base_url;        // sign-in without an address; desktop_info's default_api_url
  std::string service_web_origin;  // the web application of the service, "https://HOST"
  std::string user_token_prefix;   // how a user token begins, as the hints name it
  // Named, between backquotes, in the editor link's failure hints.
  std::string web_dev_server_command;
  std::string web_local_start_command;
  std::string api_local_start_command;

  // The build's values; HALVEX_API_URL, when set, names the service a sign-in without an address
  // reaches (a local stand-in, as `make demo` runs), so that signing in again after a logout
  // reaches the service the session was on.
  static BuildConstants product() {
    return BuildConstants{
        .api_base_url = api_url_from_environment().value_or(std::string(build::kDefaultApiUrl)),
        .service_web_origin = std::string(build::kServiceWebOrigin),
        .user_token_prefix = std::string(build::kUserTokenPrefix),
        .web_dev_server_command = std::string(build::kWebDevServerCommand),
        .web_local_start_command = std::string(build::kWebLocalStartCommand),
        .api_local_start_command = std::string(build::kApiLocalStartCommand),
    };
  }
};

}  // namespace halvex_desktop::commands
