// Where the main window's page may go, with real input on the display: a file dropped on the
// window and a link to another origin both leave the page in place; the link goes to the default
// browser, the file nowhere.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "display_shell.hpp"

namespace {

using namespace halvex_desktop::shell;
using testing_display::DisplayShell;
namespace fs = std::filesystem;

// The desktop's default browser for http(s) addresses: a script that notes what it was given.
class FakeBrowser {
 public:
  FakeBrowser() {
    const fs::path home = std::getenv("HOME");
    log_ = home / "browser.log";
    const fs::path script = home / "fake-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Navegador\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
           "x-scheme-handler/https=fake-browser.desktop\n";
  }
  std::string opened() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path log_;
};

void give_dropped_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

std::string page_address(DisplayShell& d) {
  const auto where = d.script("main", "return location.href;");
  return where ? *where : where.error().full();
}

TEST(DisplayNavigation, ADroppedFileAndALinkLeaveTheMainPageInPlace) {
  FakeBrowser browser;
  const fs::path dropped = fs::path(std::getenv("HOME")) / "notas.txt";
  std::ofstream(dropped) << "um ficheiro largado na janela\n";

  DisplayShell display;
  display.run([&](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    const std::string home_page = "\"" + d.context().page_origin() + "/about.html\"";
    ASSERT_EQ(page_address(d), home_page);

    // A link to another origin, clicked as a user clicks it.
    ASSERT_TRUE(d.script("main",
                         "const a = document.createElement('a');"
                         "a.href = 'https://outro.example/ajuda?x=1'; a.textContent = 'ajuda';"
                         "a.style = 'position:fixed;left:100px;top:100px;font-size:40px';"
                         "document.body.appendChild(a); return true;"));
    int x = 0, y = 0;
    d.on_gui([&](Shell&) { gtk_window_get_position(testing_display::find_toplevel("Halvex"), &x, &y); });
    ASSERT_TRUE(testing_display::xdotool({"mousemove", std::to_string(x + 120), std::to_string(y + 120), "click", "1"}));
    EXPECT_TRUE(DisplayShell::wait_until([&] { return !browser.opened().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(browser.opened(), "https://outro.example/ajuda?x=1\n");
    EXPECT_EQ(page_address(d), home_page);

    // A file dragged from another window and dropped on the page.
    std::atomic<bool> drop_reached{false};
    d.on_gui([&](Shell&) {
      GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(source), "origem");
      gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
      gtk_window_move(GTK_WINDOW(source), 1100, 100);
      GtkWidget* area = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(source), area);
      static GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
      gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
      g_signal_connect(area, "drag-data-get", G_CALLBACK(&give_dropped_file),
                       g_strdup(("file://" + dropped.string()).c_str()));
      gtk_widget_show_all(source);
      // The web view hears the drop itself: proof that the file reached the page's window.
      GtkWindow* main = testing_display::find_toplevel("Halvex");
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(main));
      g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer seen) {
                         static_cast<std::atomic<bool>*>(seen)->store(true);
                         return FALSE;
                       }),
                       &drop_reached);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int sx = 0, sy = 0;
    d.on_gui([&](Shell&) { gtk_window_get_position(testing_display::find_toplevel("origem"), &sx, &sy); });
    ASSERT_TRUE(testing_display::xdotool({"mousemove", std::to_string(sx + 100), std::to_string(sy + 100)}));
    ASSERT_TRUE(testing_display::xdotool({"mousedown", "1"}));
    for (int step = 1; step <= 10; ++step) {
      const int px = sx + 100 + (x + 400 - sx - 100) * step / 10;
      const int py = sy + 100 + (y + 300 - sy - 100) * step / 10;
      ASSERT_TRUE(testing_display::xdotool({"mousemove", std::to_string(px), std::to_string(py)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(testing_display::xdotool({"mouseup", "1"}));
    EXPECT_TRUE(DisplayShell::wait_until([&] { return drop_reached.load(); }, std::chrono::seconds(10)))
        << "the drop never reached the window";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(page_address(d), home_page);
    const auto text = d.script("main", "return document.body.innerText;");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("about"), std::string::npos) << *text;

    // What the page does by itself goes nowhere: neither a file nor another origin. (Later than a
    // script of the test's own, which counts as the user's gesture.)
    ASSERT_TRUE(d.script("main",
                         "setTimeout(() => { location.href = 'https://outro.example/'; }, 1500);"
                         "setTimeout(() => { location.href = 'file:///etc/hostname'; }, 1700); return true;"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(page_address(d), home_page);
    EXPECT_EQ(browser.opened(), "https://outro.example/ajuda?x=1\n");

    d.on_gui([](Shell&) {
      if (GtkWindow* source = testing_display::find_toplevel("origem")) gtk_widget_destroy(GTK_WIDGET(source));
    });
  });
}

}  // namespace
