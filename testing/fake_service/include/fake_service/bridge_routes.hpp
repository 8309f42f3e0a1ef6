#pragma once
// The web application's desktop bridge, as the desktop's editor link uses it:
//   POST /api/auth/desktop-bridge/prepare   (user token)  -> 200 {"bt": a fresh one-time token}
//   GET  /api/auth/desktop-bridge/complete?bt=&next=       -> 302 to `next` once per token, else 401

#include "fake_service/router.hpp"
#include "fake_service/state.hpp"

namespace fake_service {

namespace route {
inline constexpr const char* kBridgePrepare = "bridge-prepare";
inline constexpr const char* kBridgeComplete = "bridge-complete";
}  // namespace route

void add_bridge_routes(http::Router& router, ServiceState& state);

}  // namespace fake_service
