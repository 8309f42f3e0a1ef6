#include "shell/tray_indicator.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>

namespace halvex_desktop::shell {

namespace {

// The few functions of the app-indicator library the tray uses, declared here so that nothing
// links against it.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

struct IndicatorLibrary {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
};

// The library stays loaded for the rest of the process: it registers GObject types, which cannot
// be unloaded.
platform::Result<IndicatorLibrary> load_library() {
  std::string tried;
  for (const char* name : kLibraries) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      tried += std::string(tried.empty() ? "" : "; ") + (why != nullptr ? why : name);
      continue;
    }
    IndicatorLibrary library{reinterpret_cast<IndicatorNew>(dlsym(handle, "app_indicator_new")),
                             reinterpret_cast<IndicatorSetStatus>(dlsym(handle, "app_indicator_set_status")),
                             reinterpret_cast<IndicatorSetMenu>(dlsym(handle, "app_indicator_set_menu"))};
    if (library.create != nullptr && library.set_status != nullptr && library.set_menu != nullptr) return library;
    tried += std::string(tried.empty() ? "" : "; ") + name + " lacks the indicator functions";
  }
  return platform::fail("biblioteca appindicator indisponível (" + tried + ")");
}

platform::Status status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "unreachable";
    if (error != nullptr) g_error_free(error);
    return platform::fail("sem bus de sessão: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no reply";
    if (error != nullptr) g_error_free(error);
    return platform::fail("nenhum StatusNotifierWatcher no bus de sessão: " + why);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return platform::fail("nenhum StatusNotifierHost registado no bus de sessão");
  return {};
}

class IndicatorTray final : public tray::TrayBackend {
 public:
  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  platform::Status show(const tray::TrayDescription& description, std::function<void(std::string)> on_menu,
                        std::function<void(tray::IconEvent)>) override {
    if (indicator_ != nullptr) return platform::fail("o tray já existe");
    auto library = load_library();
    if (!library) return platform::fail(std::move(library).error());
    if (auto host = status_notifier_host_registered(); !host) return host;

    on_menu_ = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    ids_.reserve(description.menu.size());
    for (const auto& entry : description.menu) {
      if (entry.separator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      ids_.push_back(entry.id);
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data(G_OBJECT(item), "halvex-tray-id", const_cast<char*>(ids_.back().c_str()));
      g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    indicator_ = library->create(description.id.c_str(), description.icon_name.c_str(), kCategoryApplicationStatus);
    if (indicator_ == nullptr) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return platform::fail("app_indicator_new falhou");
    }
    library->set_status(indicator_, kStatusActive);
    library->set_menu(indicator_, GTK_MENU(menu));
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "halvex-tray-id"));
    if (id != nullptr && self->on_menu_) self->on_menu_(id);
  }

  GObject* indicator_ = nullptr;
  std::function<void(std::string)> on_menu_;
  std::vector<std::string> ids_;  // reserved up front: the items point into it
};

}  // namespace

std::unique_ptr<tray::TrayBackend> make_indicator_tray() { return std::make_unique<IndicatorTray>(); }

}  // namespace halvex_desktop::shell
