// The desktop services of a session bus, for tests:
//   - a notification service: owns org.freedesktop.Notifications and appends one JSON line per
//     Notify call to LOG_FILE ({"app_name","summary","body","id"});
//   - with --status-notifier ITEMS_LOG, also a StatusNotifier watcher with a host registered (what
//     a desktop's panel provides), appending {"service","path"} per registered item to ITEMS_LOG.
// It prints "ready" on standard output once its names are owned, and runs until killed.
//
//   halvex-fake-desktop-bus LOG_FILE [--status-notifier ITEMS_LOG]
//
// The panel's side of a click, as a second program run:
//   halvex-fake-desktop-bus --click-tray ITEMS_LOG LABEL
// finds the last registered item's menu and sends the dbusmenu "clicked" event to the entry
// labelled LABEL; exits 0 once the event was delivered, 1 otherwise.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/><arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/><arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/><arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/><arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" name="capabilities" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/><arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/><arg type="s" name="spec_version" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" name="id" direction="in"/></method>
  </interface>
</node>)";

constexpr const char* kWatcherIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct State {
  std::string log_path;
  guint32 next_id = 1;
  GDBusNodeInfo* node = nullptr;
  std::string items_log;  // empty: no watcher
  GDBusNodeInfo* watcher_node = nullptr;
  std::vector<std::string> items;
  int names_pending = 1;
};

void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (--state->names_pending == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

void name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "halvex-fake-desktop-bus: cannot own %s\n", name);
  std::exit(1);
}

void on_watcher_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* given = nullptr;
    g_variant_get(params, "(&s)", &given);
    // An item names either its object path (on the sender) or a bus name (at the default path).
    const std::string text = given != nullptr ? given : "";
    const bool is_path = text.starts_with("/");
    const std::string service = is_path ? sender : text;
    const std::string path = is_path ? text : "/StatusNotifierItem";
    state->items.push_back(service + path);
    std::ofstream log(state->items_log, std::ios::app);
    log << nlohmann::json{{"service", service}, {"path", path}}.dump() << "\n";
    log.flush();
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (service + path).c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : state->items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

// ---- --click-tray

GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path, const char* interface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, params,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "%s.%s: %s\n", interface, method, error != nullptr ? error->message : "no reply");
    if (error != nullptr) g_error_free(error);
  }
  return reply;
}

// The id of the entry labelled `label` in a dbusmenu layout node (ia{sv}av), or -1.
gint32 find_entry(GVariant* node, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  gint32 found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_entry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

int click_tray(const std::string& items_log, const std::string& label) {
  std::ifstream log(items_log);
  std::string line;
  std::string last;
  while (std::getline(log, line)) {
    if (!line.empty()) last = line;
  }
  if (last.empty()) {
    std::fprintf(stderr, "no tray item registered\n");
    return 1;
  }
  const auto item = nlohmann::json::parse(last);
  const std::string service = item["service"];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  int status = 1;
  if (GVariant* menu = call(bus, service, item["path"], "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)")) {
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    const std::string menu_path = g_variant_get_string(boxed, nullptr);
    const gchar* wanted[] = {"label", nullptr};
    if (GVariant* layout = call(bus, service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, wanted), "(u(ia{sv}av))")) {
      GVariant* root = g_variant_get_child_value(layout, 1);
      const gint32 id = find_entry(root, label);
      g_variant_unref(root);
      if (id < 0) {
        std::fprintf(stderr, "no menu entry labelled %s\n", label.c_str());
      } else if (GVariant* done = call(bus, service, menu_path, "com.canonical.dbusmenu", "Event",
                                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr)) {
        g_variant_unref(done);
        status = 0;
      }
      g_variant_unref(layout);
    }
    g_variant_unref(boxed);
    g_variant_unref(menu);
  }
  g_object_unref(bus);
  return status;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(params, 0, "&s", &app_name);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    const guint32 id = state->next_id++;
    std::ofstream log(state->log_path, std::ios::app);
    log << nlohmann::json{{"app_name", app_name}, {"summary", summary}, {"body", body}, {"id", id}}.dump() << "\n";
    log.flush();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "halvex-tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--click-tray") return click_tray(argv[2], argv[3]);
  const bool with_watcher = argc == 4 && std::string(argv[2]) == "--status-notifier";
  if (argc != 2 && !with_watcher) {
    std::fprintf(stderr,
                 "usage: halvex-fake-desktop-bus LOG_FILE [--status-notifier ITEMS_LOG]\n"
                 "       halvex-fake-desktop-bus --click-tray ITEMS_LOG LABEL\n");
    return 2;
  }
  State state;
  state.log_path = argv[1];
  state.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (with_watcher) {
    state.items_log = argv[3];
    state.watcher_node = g_dbus_node_info_new_for_xml(kWatcherIntrospection, nullptr);
    state.names_pending = 2;
    static const GDBusInterfaceVTable watcher_vtable{on_watcher_method, on_watcher_property, nullptr, {}};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        [](GDBusConnection* connection, const gchar*, gpointer data) {
          auto* s = static_cast<State*>(data);
          g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", s->watcher_node->interfaces[0],
                                            &watcher_vtable, s, nullptr, nullptr);
        },
        name_acquired, name_lost, &state, nullptr);
  }
  static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", s->node->interfaces[0],
                                          &vtable, s, nullptr, nullptr);
      },
      name_acquired, name_lost, &state, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(state.node);
  return 0;
}
