#include "shell/access_control.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <span>

#include <curl/curl.h>

namespace halvex_desktop::shell {

namespace {

// The core default set, granted to every capability.
constexpr std::array<std::string_view, 88> kCoreDefaultKeys{
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|theme", "plugin:window|title",
};

// What the main window may do beyond the core set.
constexpr std::array<std::string_view, 27> kMainWindowKeys{
    "plugin:window|close", "plugin:window|create", "plugin:webview|create_webview_window",
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|request_permission", "plugin:notification|show",
    "plugin:opener|open_url", "plugin:opener|open_path",
    "plugin:process|exit", "plugin:process|restart",
    "plugin:shell|open",
};

std::vector<std::string> core_plus(std::initializer_list<std::string_view> extra_a,
                                   std::span<const std::string_view> extra_b = {}) {
  std::vector<std::string> keys(kCoreDefaultKeys.begin(), kCoreDefaultKeys.end());
  for (auto k : extra_a) keys.emplace_back(k);
  for (auto k : extra_b) keys.emplace_back(k);
  return keys;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear enough for labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_matches(const UrlPattern& pattern, std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  const std::string text(url);
  // Only absolute URLs with a scheme this pattern could name; no guessing of a missing scheme.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  const auto host = url_part(parsed.get(), CURLUPART_HOST, 0);
  const auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return false;
  // The host is the parsed one: in "https://halvex.example@evil.example/" it is evil.example.
  if (lower(*scheme) != lower(pattern.scheme) || lower(*host) != lower(pattern.host)) return false;
  int wanted = 0;
  if (pattern.port) {
    wanted = *pattern.port;
  } else if (lower(pattern.scheme) == "https") {
    wanted = 443;
  } else if (lower(pattern.scheme) == "http") {
    wanted = 80;
  } else {
    return false;
  }
  return std::atoi(port->c_str()) == wanted;
}

AccessControl::AccessControl(std::string local_origin, const std::vector<Capability>& capabilities)
    : local_origin_(std::move(local_origin)), capabilities_(capabilities) {
  for (const auto& cap : capabilities_) {
    for (const auto& key : cap.keys) {
      auto& grants = grants_[key];
      if (cap.local) grants.push_back(Grant{cap.window_pattern, std::nullopt});
      for (const auto& remote : cap.remote) grants.push_back(Grant{cap.window_pattern, remote});
    }
  }
}

AccessControl AccessControl::product(std::string local_origin, const GrantOrigins& origins) {
  const UrlPattern service{"https", origins.service_domain, std::nullopt};
  const UrlPattern service_www{"https", "www." + origins.service_domain, std::nullopt};
  const UrlPattern dev_by_name{"http", "localhost", 3000};
  const UrlPattern dev_by_address{"http", "127.0.0.1", 3000};
  std::vector<Capability> caps;
  caps.push_back(Capability{"main", true, {}, core_plus({}, kMainWindowKeys)});
  caps.push_back(Capability{"oauth-desktop",
                            true,
                            {service, service_www, dev_by_name, dev_by_address},
                            core_plus({"plugin:window|close", "plugin:webview|webview_close"})});
  caps.push_back(Capability{"editor-*",
                            true,
                            {dev_by_name, dev_by_address, service, service_www},
                            core_plus({"plugin:window|close"})});
  return AccessControl(std::move(local_origin), caps);
}

bool AccessControl::is_local(std::string_view page_url) const {
  if (page_url == local_origin_) return true;
  return page_url.size() > local_origin_.size() && page_url.starts_with(local_origin_) &&
         page_url[local_origin_.size()] == '/';
}

const std::vector<Grant>* AccessControl::grants_for(std::string_view key) const {
  const auto it = grants_.find(key);
  return it == grants_.end() ? nullptr : &it->second;
}

bool AccessControl::grant_matches(const Grant& grant, const Caller& caller) const {
  if (!glob_matches(grant.window_pattern, caller.window_label)) return false;
  if (!grant.remote) return is_local(caller.page_url);
  return !is_local(caller.page_url) && url_matches(*grant.remote, caller.page_url);
}

bool AccessControl::capability_matches(const Capability& cap, const Caller& caller) const {
  if (!glob_matches(cap.window_pattern, caller.window_label)) return false;
  if (is_local(caller.page_url)) return cap.local;
  return std::any_of(cap.remote.begin(), cap.remote.end(),
                     [&](const UrlPattern& p) { return url_matches(p, caller.page_url); });
}

platform::Status AccessControl::decide(std::string_view key, const Caller& caller) const {
  bool allowed = false;
  if (key.starts_with("plugin:")) {
    if (const auto* grants = grants_for(key)) {
      allowed = std::any_of(grants->begin(), grants->end(), [&](const Grant& g) { return grant_matches(g, caller); });
    }
  } else {
    allowed = std::any_of(capabilities_.begin(), capabilities_.end(),
                          [&](const Capability& c) { return capability_matches(c, caller); });
  }
  if (allowed) return {};
  return platform::fail("Command " + std::string(key) + " not allowed by ACL");
}

platform::Status AccessControl::decide_close(std::string_view key, const Caller& caller,
                                             std::string_view target) const {
  HX_TRY_VOID(decide(key, caller));
  if (!is_local(caller.page_url) && target != caller.window_label) {
    return platform::fail("Command " + std::string(key) + " not allowed by ACL");
  }
  return {};
}

}  // namespace halvex_desktop::shell
