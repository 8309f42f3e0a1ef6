// halvex-field-floor: a window of the desktop's size holding a WebKit view of one focused text
// field, in the app's colours and nothing else. bench/desktop_page_run types the same keys into it
// as into the page's fields: what WebKit itself costs per key on this display, the floor under
// any page's figure.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kTitle = "HalvexFieldFloor";
constexpr const char* kPage =
    "<!doctype html><html><body style='margin:0;background:#0b0f14;color:#f4f6f8;font:14px sans-serif'>"
    "<input id='field' autofocus style='margin:120px;width:480px;height:36px;padding:0 12px;"
    "border:1px solid #2a3340;border-radius:6px;background:#0b0f14;color:inherit'>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
