#pragma once
// The addresses and texts the commands take from the build, gathered in one value so tests can
// point them at a fake service. The product's values are fixed when the desktop is configured.

#include <string>

#include "halvex_desktop/build_info.hpp"

namespace halvex_desktop::commands {

struct BuildConstants {
  std::string api_base_url;        // sign-in without an address; desktop_info's default_api_url
  std::string service_web_origin;  // the web application of the service, "https://HOST"
  std::string user_token_prefix;   // how a user token begins, as the hints name it
  // Named, between backquotes, in the editor link's failure hints.
  std::string web_dev_server_command;
  std::string web_local_start_command;
  std::string api_local_start_command;

  static BuildConstants product() {
    return BuildConstants{
        .api_base_url = std::string(build::kDefaultApiUrl),
        .service_web_origin = std::string(build::kServiceWebOrigin),
        .user_token_prefix = std::string(build::kUserTokenPrefix),
        .web_dev_server_command = std::string(build::kWebDevServerCommand),
        .web_local_start_command = std::string(build::kWebLocalStartCommand),
        .api_local_start_command = std::string(build::kApiLocalStartCommand),
    };
  }
};

}  // namespace halvex_desktop::commands
