#include "access/grant_table.hpp"

#include <array>
#include <string>
#include <utility>

namespace halvex_desktop::access {

namespace {

constexpr std::array<std::string_view, 88> kCoreDefault{
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|version", "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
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
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|theme", "plugin:window|title",
};

constexpr std::array<std::string_view, 27> kMainWindow{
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

// Keys the main window is granted a second time.
constexpr std::array<std::string_view, 4> kMainRepeatedExtra{
    "plugin:notification|is_permission_granted", "plugin:notification|notify",
    "plugin:notification|request_permission", "plugin:process|restart",
};

constexpr std::array<std::string_view, 2> kRemoteHostCommands{"auth_login", "auth_current"};

constexpr std::string_view kSignInWindow = "oauth-desktop";

std::vector<std::string> keys_of(std::span<const std::string_view> a, std::span<const std::string_view> b = {}) {
  std::vector<std::string> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::span<const std::string_view> core_default_keys() { return kCoreDefault; }
std::span<const std::string_view> main_window_keys() { return kMainWindow; }

std::vector<Capability> grant_capabilities(const GrantOrigins& origins) {
  const UrlPattern service{"https", origins.service_domain, std::nullopt};
  const UrlPattern service_www{"https", "www." + origins.service_domain, std::nullopt};
  const UrlPattern dev_by_name{"http", "localhost", 3000};
  const UrlPattern dev_by_address{"http", "127.0.0.1", 3000};
  constexpr std::array<std::string_view, 2> sign_in_extra{"plugin:window|close", "plugin:webview|webview_close"};
  constexpr std::array<std::string_view, 1> editor_extra{"plugin:window|close"};

  std::vector<std::string> repeated;
  for (auto key : kCoreDefault) {
    if (key.starts_with("plugin:event|") || key.starts_with("plugin:webview|") || key.starts_with("plugin:window|")) {
      repeated.emplace_back(key);
    }
  }
  repeated.insert(repeated.end(), kMainRepeatedExtra.begin(), kMainRepeatedExtra.end());

  std::vector<UrlPattern> sign_in_remote{service, service_www};
  std::vector<UrlPattern> editor_remote;
  if (origins.development_origins) {
    sign_in_remote.insert(sign_in_remote.end(), {dev_by_name, dev_by_address});
    editor_remote.insert(editor_remote.end(), {dev_by_name, dev_by_address});
  }
  editor_remote.insert(editor_remote.end(), {service, service_www});

  std::vector<Capability> caps;
  caps.push_back(Capability{"main", true, {}, keys_of(kCoreDefault, kMainWindow)});
  caps.push_back(Capability{std::string(kSignInWindow), true, std::move(sign_in_remote),
                            keys_of(kCoreDefault, sign_in_extra)});
  caps.push_back(Capability{"editor-*", true, std::move(editor_remote), keys_of(kCoreDefault, editor_extra)});
  caps.push_back(Capability{"main", true, {}, std::move(repeated)});
  return caps;
}

AccessControl grant_table(std::string local_origin, const GrantOrigins& origins) {
  return AccessControl(std::move(local_origin), grant_capabilities(origins), remote_host_commands());
}

RemoteHostCommands remote_host_commands() {
  return RemoteHostCommands{std::string(kSignInWindow),
                            std::vector<std::string>(kRemoteHostCommands.begin(), kRemoteHostCommands.end())};
}

}  // namespace halvex_desktop::access
