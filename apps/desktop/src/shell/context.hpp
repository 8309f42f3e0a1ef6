#pragma once
// The fixed description of the application that the shell is built from: identity, the one window
// the shell opens by itself, the page's security policy, the embedded page with the hash of the
// shell's own script, and the grant table. Built once at start-up from constants of the build and
// read-only afterwards, so every thread may read it without a lock.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "access/access_control.hpp"
#include "shell/assets.hpp"
#include "shell/csp.hpp"
#include "shell/navigation_policy.hpp"

namespace halvex_desktop::shell {

struct Identity {
  std::string product_name;            // "Halvex": the main window's title
  std::string executable_name;         // "halvex-desktop"
  std::string version;                 // "0.1.36"
  std::string application_identifier;  // names the single-instance bus name and the web data
  std::string description;
};

struct WindowBehaviour {
  bool centred = false;
  bool developer_tools = false;
  bool file_drops_navigate = false;  // a file dropped on the window never replaces the page
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the page's origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  WindowBehaviour behaviour;
};

// What the embed step produces for a page folder.
struct EmbeddedPage {
  AssetTable assets;
  std::string script_hash;  // "'sha256-...'" of the shell's page script, computed at build time
};

struct AppContext {
  Identity identity;
  WindowConfig main_window;
  ContentSecurityPolicy csp;
  EmbeddedPage page;
  access::AccessControl access;
  // Where each window's page may go besides what `access` covers.
  NavigationRules navigation;
  // The windows' default icon: 32 x 32 RGBA pixels, row by row, borrowed from the program's data.
  std::span<const std::uint8_t> window_icon;
  // The embedded page's origin, "'self'" of the policy: "<scheme>://localhost".
  std::string page_scheme;
  std::string page_origin() const { return page_scheme + "://localhost"; }
  // The policy sent with every HTML document.
  std::string document_csp() const { return csp.for_document({page.script_hash}, {}).text(); }
};

// The service and sign-in hosts the policy and the grants name.
struct ContextOrigins {
  std::string service_domain = "halvex.example";
  std::string api_origin = "https://app.halvex.example";
  std::string database_wildcard = "https://*.data.halvex-cloud.example";
  std::string sign_in_authorize_host = "https://accounts.signin.example";
  std::string sign_in_token_host = "https://oauth2.signin.example";
  // The web application's development server on loopback (http, port 3000) in the policy and the
  // grants: a development build's only (see access::GrantOrigins).
  bool development_origins = false;
};

inline constexpr const char* kPageScheme = "halvex";
inline constexpr const char* kApplicationIdentifier = "com.halvex.app.desktop";

// The product's policy: five directives in their fixed order, then "base-uri 'self'" (no <base>
// may point the page's relative addresses elsewhere) and "form-action 'none'" (the page posts no
// form anywhere; its forms are handled by its script).
ContentSecurityPolicy product_csp(const ContextOrigins& origins);

// The product's context around an embedded page. Reads no file, variable or setting.
AppContext build_context(EmbeddedPage page, const ContextOrigins& origins = {});

}  // namespace halvex_desktop::shell
