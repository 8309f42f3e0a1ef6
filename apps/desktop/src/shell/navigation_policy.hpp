#pragma once
// Where a window's page may go. Each window shows only the pages its capability covers (the
// grant table's contexts): "main" the application's own page, the sign-in window the service's
// granted origins (and the sign-in provider's page the service sends it to), the editor windows
// the service's web origins. A link or a new-window request to anything else is handed to the
// default browser; a file dropped on a window never replaces its page (unless the window says
// so), and every other navigation away is dropped. Pure: the shell asks, this answers.
//
// WebKit asks about navigations of every frame without saying which frame, and the service's
// pages may embed frames of other origins (a sign-in provider's, say). So in the sign-in and
// editor windows a load that nobody asked for is let through when it is proposed, and judged when
// the top frame starts loading it (kTopFrameLoad), where only the window's own pages go on.
// "main" embeds nothing but its own page (its policy allows frames of 'self' only), so there
// every navigation is judged when it is proposed.

#include <string>
#include <vector>

#include "access/access_control.hpp"

namespace halvex_desktop::shell {

enum class NavigationKind {
  kLinkClick,     // the user followed a link
  kNewWindow,     // the page asked for a new window (target=_blank, window.open)
  kOther,         // a load by script, a redirect, a reload, a form, a dropped file: any frame
  kTopFrameLoad,  // the top frame has started loading this address (or was redirected to it)
};

struct NavigationRequest {
  std::string window_label;
  std::string url;
  NavigationKind kind = NavigationKind::kOther;
  bool user_gesture = false;
  bool file_drops_navigate = false;  // the window's own behaviour
};

enum class NavigationVerdict {
  kAllow,          // the window loads it
  kIgnore,         // nothing happens; the page stays
  kOpenInBrowser,  // the page stays and the address goes to the default browser
};

struct NavigationRules {
  std::string main_window = "main";
  std::string sign_in_window = "oauth-desktop";
  // Besides the capability's origins: pages the sign-in window may show during sign-in.
  std::vector<access::UrlPattern> sign_in_pages;
};

class NavigationPolicy {
 public:
  NavigationPolicy(const access::AccessControl& access, NavigationRules rules);

  NavigationVerdict decide(const NavigationRequest& request) const;
  // Whether the window may show this page at all.
  bool shows(const std::string& window_label, const std::string& url) const;

 private:
  const access::AccessControl& access_;
  NavigationRules rules_;
};

}  // namespace halvex_desktop::shell
