#include "shell/context.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvex_desktop/build_info.hpp"
#include "shell/app_context.hpp"

namespace halvex_desktop::shell {

ContentSecurityPolicy product_csp(const ContextOrigins& o) {
  std::vector<std::string> connect{"'self'", "ipc:", "http://ipc.localhost"};
  if (o.development_origins) connect.insert(connect.end(), {"http://localhost:3000", "http://127.0.0.1:3000"});
  connect.insert(connect.end(), {"https://" + o.service_domain, "https://*." + o.service_domain, o.api_origin,
                                 o.database_wildcard, o.sign_in_authorize_host, o.sign_in_token_host});
  return ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "asset:", "https:", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", std::move(connect)},
      {"base-uri", {"'self'"}},
      {"form-action", {"'none'"}},
  });
}

namespace {

// "https://accounts.signin.example": the provider's sign-in page, shown in the sign-in window.
access::UrlPattern sign_in_page(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  return access::UrlPattern{std::string(origin.substr(0, scheme_end)), std::string(origin.substr(scheme_end + 3)),
                    std::nullopt};
}

}  // namespace

AppContext build_context(EmbeddedPage page, const ContextOrigins& origins) {
  const std::string origin = std::string(kPageScheme) + "://localhost";
  AppContext ctx{
      .identity = Identity{"Halvex", "halvex-desktop", std::string(build::kVersion), kApplicationIdentifier,
                           "Halvex Desktop — sincronização bidirecional de spaces"},
      .main_window = WindowConfig{"main", "index.html", "Halvex", 1200, 800, 960, 600, main_window_behaviour()},
      .csp = product_csp(origins),
      .page = std::move(page),
      .access = access::AccessControl::product(
          origin, access::GrantOrigins{origins.service_domain, origins.development_origins}),
      .navigation = NavigationRules{.sign_in_pages = {sign_in_page(origins.sign_in_authorize_host)}},
      .window_icon = default_window_icon(),
      .page_scheme = kPageScheme,
  };
  return ctx;
}

}  // namespace halvex_desktop::shell
