#include "shell/context.hpp"

#include <utility>

#include "halvex_desktop/build_info.hpp"

namespace halvex_desktop::shell {

ContentSecurityPolicy product_csp(const ContextOrigins& o) {
  return ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "asset:", "https:", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src",
       {"'self'", "ipc:", "http://ipc.localhost", "http://localhost:3000", "http://127.0.0.1:3000",
        "https://" + o.service_domain, "https://*." + o.service_domain, o.api_origin, o.database_wildcard,
        o.sign_in_authorize_host, o.sign_in_token_host}},
  });
}

AppContext build_context(EmbeddedPage page, const ContextOrigins& origins) {
  const std::string origin = std::string(kPageScheme) + "://localhost";
  AppContext ctx{
      .identity = Identity{"Halvex", "halvex-desktop", std::string(build::kVersion), kApplicationIdentifier,
                           "Halvex Desktop — sincronização bidirecional de spaces"},
      .main_window = WindowConfig{"main", "index.html", "Halvex", 1200, 800, 960, 600},
      .csp = product_csp(origins),
      .page = std::move(page),
      .access = AccessControl::product(origin, GrantOrigins{origins.service_domain}),
      .page_scheme = kPageScheme,
  };
  return ctx;
}

}  // namespace halvex_desktop::shell
