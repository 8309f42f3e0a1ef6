#include "shell/navigation_policy.hpp"

#include <algorithm>
#include <utility>

namespace halvex_desktop::shell {

namespace {

bool is_web_address(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

NavigationPolicy::NavigationPolicy(const access::AccessControl& access, NavigationRules rules)
    : access_(access), rules_(std::move(rules)) {}

bool NavigationPolicy::shows(const std::string& window_label, const std::string& url) const {
  // Every web view starts on the empty page; a frame may be written in place.
  if (url == "about:blank" || url == "about:srcdoc") return true;
  if (access_.covers_page(access::Caller{window_label, url})) return true;
  if (window_label != rules_.sign_in_window) return false;
  return std::any_of(rules_.sign_in_pages.begin(), rules_.sign_in_pages.end(),
                     [&](const access::UrlPattern& page) { return access::url_matches(page, url); });
}

NavigationVerdict NavigationPolicy::decide(const NavigationRequest& request) const {
  if (request.url.starts_with("file:")) {
    // A dropped file (or a link to one) is never handed on: it is no page of the service.
    const bool allowed = request.file_drops_navigate && request.kind != NavigationKind::kNewWindow;
    return allowed ? NavigationVerdict::kAllow : NavigationVerdict::kIgnore;
  }
  // A page never gets a window of its own: the application opens its windows itself.
  if (request.kind == NavigationKind::kNewWindow) {
    return is_web_address(request.url) ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kIgnore;
  }
  if (shows(request.window_label, request.url)) return NavigationVerdict::kAllow;
  switch (request.kind) {
    case NavigationKind::kTopFrameLoad:
      return NavigationVerdict::kIgnore;
    case NavigationKind::kOther:
      // Perhaps a frame of a service page: judged if the top frame loads it.
      if (request.window_label != rules_.main_window && !request.user_gesture) return NavigationVerdict::kAllow;
      break;
    case NavigationKind::kLinkClick:
    case NavigationKind::kNewWindow:
      break;
  }
  // What the user asked to see goes to the browser; what a page does by itself goes nowhere.
  const bool asked = request.kind == NavigationKind::kLinkClick || request.user_gesture;
  return asked && is_web_address(request.url) ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kIgnore;
}

}  // namespace halvex_desktop::shell
