// The API base rule, shared by the space settings and the user session.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sync_core/config.hpp"
#include "sync_core/user_api.hpp"

namespace sync_core {

namespace {

// Only trailing slashes go: the address is otherwise taken exactly as the user typed it, so a
// mistake in it shows up as the client's error rather than as a silently different address.
std::string base_of(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.ends_with("/api")) return std::string(url);
  return fmt::format("{}/api", url);
}

}  // namespace

std::string config::api_base(const SyncConfig& config) { return base_of(config.api_url); }

std::string user_api::user_api_base(std::string_view base_url) { return base_of(base_url); }

}  // namespace sync_core
