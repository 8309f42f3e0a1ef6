// A desktop notification service for tests: owns org.freedesktop.Notifications on the session bus
// and appends one JSON line per Notify call to LOG_FILE ({"app_name","summary","body","id"}).
// It prints "ready" on standard output once the name is owned, and runs until killed.
//
//   halvex-fake-desktop-bus LOG_FILE
#include <cstdio>
#include <fstream>
#include <string>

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

struct State {
  std::string log_path;
  guint32 next_id = 1;
  GDBusNodeInfo* node = nullptr;
};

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: halvex-fake-desktop-bus LOG_FILE\n");
    return 2;
  }
  State state{argv[1]};
  state.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", s->node->interfaces[0],
                                          &vtable, s, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        std::fprintf(stderr, "halvex-fake-desktop-bus: cannot own %s\n", name);
        std::exit(1);
      },
      &state, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(state.node);
  return 0;
}
