#include "fake_service/bridge_routes.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fake_service/crypto.hpp"

namespace fake_service {

namespace {

// Bridge tokens handed out and not yet used.
class BridgeTokens {
 public:
  std::string issue() {
    std::string token = crypto::random_token("bt_", 16);
    std::lock_guard lock(mutex_);
    unused_.insert(token);
    return token;
  }
  bool use(const std::string& token) {
    std::lock_guard lock(mutex_);
    return unused_.erase(token) == 1;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> unused_;
};

}  // namespace

void add_bridge_routes(http::Router& router, ServiceState& state) {
  auto tokens = std::make_shared<BridgeTokens>();
  router.add({"POST", "/api/auth/desktop-bridge/prepare", route::kBridgePrepare,
              [&state](const http::Request& request, const http::Params&) {
                return state.check_user_token(http::bearer_token(request));
              },
              [tokens](const http::Request&, const http::Params&) {
                return http::json_response(200, platform::json::Json{{"bt", tokens->issue()}});
              }});
  router.add({"GET", "/api/auth/desktop-bridge/complete", route::kBridgeComplete, {},
              [tokens](const http::Request& request, const http::Params&) {
                const auto bt = request.query_value("bt");
                const auto next = request.query_value("next");
                // Only a path of this site: the bridge is no open redirect.
                if (next && (!next->starts_with("/") || next->starts_with("//"))) {
                  return http::error_response(400, "bad_next", "next must be a path of this site");
                }
                if (!bt || !next || !tokens->use(*bt)) {
                  return http::error_response(401, "bad_bridge_token", "bridge token unknown or used");
                }
                http::Response response;
                response.status = 302;
                response.content_type = "text/plain";
                response.headers.emplace_back("Location", *next);
                return response;
              }});
}

}  // namespace fake_service
