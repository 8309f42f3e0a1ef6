// What the windows look like and tell the page: the application's name on the page's questions,
// the context's icon as every window's default, centring on request, the folder picker's first
// folder, and the page hearing that a window it opened has closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "display_shell.hpp"
#include "shell/app_context.hpp"

namespace {

using namespace halvex_desktop::shell;
using testing_display::DisplayShell;
namespace fs = std::filesystem;

// A toplevel of the given GTK type shown by the shell (a dialog), or nullptr.
GtkWindow* shown_of_type(GType type) {
  // The list itself is ours to free, but the windows in it are borrowed: the pointer returned
  // holds no reference, so it serves only while the dialog is still open. GTK calls belong on the
  // GUI thread, which is why the tests call this inside on_gui.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    // The type check also accepts derived types: asking for GTK_TYPE_DIALOG would match a file
    // chooser too. Hidden toplevels are passed over, and with several matches the last in the list
    // wins.
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WINDOW(it->data);
    }
  }
  g_list_free(all);
  return found;
}

// Starts `body` in the page without waiting for it; its value arrives in the returned future.
std::future<std::string> start_script(DisplayShell& d, const std::string& body) {
  // Shared by the posted task and the script's callback, as either may run after this function has
  // returned. `d` is captured by reference, so the display must outlive both.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  // Posted rather than run through d.script, which waits for the value: a script held up by a
  // dialog cannot finish until the test has answered that dialog, so waiting here would block for
  // good.
  d.shell().post([&d, body, promise] {
    d.shell().run_script("main", body, [promise](platform::Result<std::string> value) {
      // A failed script still fulfils the promise, with its error as text, so the caller's
      // comparison shows what went wrong instead of running out of time.
      promise->set_value(value ? *value : "failed: " + value.error().full());
    });
  });
  return future;
}

TEST(DisplayWindows, ThePagesQuestionsAreTitledWithTheApplicationsName) {
  DisplayShell display;
  display.run([](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    for (const bool accept : {true, false}) {
      auto answer = start_script(d, "return confirm('Apagar 3 ficheiros?');");
      GtkWindow* dialog = nullptr;
      // The dialog appears some time after the script starts, so the test polls. The ASSERT keeps
      // a null pointer from the GTK calls below.
      ASSERT_TRUE(DisplayShell::wait_until(
          [&] {
            dialog = d.on_gui([](Shell&) { return shown_of_type(GTK_TYPE_DIALOG); });
            return dialog != nullptr;
          },
          std::chrono::seconds(10)));
      // Title and parent are read before the response, which ends the question and may take the
      // dialog away with it.
      d.on_gui([&](Shell&) {
        EXPECT_STREQ(gtk_window_get_title(dialog), "Halvex");
        EXPECT_EQ(gtk_window_get_transient_for(dialog), testing_display::find_toplevel("Halvex"));
        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
      });
      // A bounded wait before get(), which would otherwise block the whole run if the answer never
      // came.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(answer.get(), accept ? "true" : "false");
    }
  });
}

TEST(DisplayWindows, TheContextsIconIsEveryWindowsDefaultAndCentringIsHonoured) {
  DisplayShell display;
  display.run([](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    d.on_gui([](Shell&) {
      // As with the toplevels, the list is the caller's to free while the pixbufs in it stay
      // GTK's.
      GList* icons = gtk_window_get_default_icon_list();
      ASSERT_EQ(g_list_length(icons), 1u);
      auto* icon = GDK_PIXBUF(icons->data);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), kIconSide);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), kIconSide);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
      const auto expected = default_window_icon();
      const guint8* pixels = gdk_pixbuf_read_pixels(icon);
      // Compares the pixels as one run of bytes, which needs rows without padding: at four bytes a
      // pixel, a side of 32 gives rows of 128 bytes and 4096 in all.
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels));
      g_list_free(icons);
    });

    // As the page opens the sign-in window: centred, 520 x 720.
    const auto opened = d.script(
        "main",
        "await window.__HALVEX__.invoke('plugin:webview|create_webview_window', {options: {label: 'oauth-desktop', "
        "url: '/about', title: 'Entrar', width: 520, height: 720, center: true, resizable: true, focus: true}});"
        "return true;");
    ASSERT_TRUE(opened) << opened.error().full();
    int x = -1, y = -1, w = 0, h = 0;
    ASSERT_TRUE(DisplayShell::wait_until(
        [&] {
          return d.on_gui([&](Shell&) {
            GtkWindow* window = testing_display::find_toplevel("Entrar");
            // Until the window is mapped its position means nothing, so the poll goes on; position
            // and size are then read in the same visit to the GUI thread.
            if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
            gtk_window_get_position(window, &x, &y);
            gtk_window_get_size(window, &w, &h);
            return true;
          });
        },
        std::chrono::seconds(10)));
    GdkRectangle screen{};
    d.on_gui([&](Shell&) {
      gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    });
    EXPECT_EQ(w, 520);
    EXPECT_EQ(h, 720);
    // On a 1280 x 800 screen the window belongs at x = (1280 - 520) / 2 = 380 and y = (800 - 720)
    // / 2 = 40, give or take two pixels. The sum counts from 0,0, so it expects the primary
    // monitor at the origin.
    EXPECT_NEAR(x, (screen.width - w) / 2, 2) << "screen " << screen.width << "x" << screen.height;
    EXPECT_NEAR(y, (screen.height - h) / 2, 2);
  });
}

TEST(DisplayWindows, ThePageHearsThatTheSignInWindowClosed) {
  DisplayShell display;
  display.run([](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    // The script awaits the subscription before it asks for the window, so the closing cannot come
    // before the page is listening. The payloads gather in a page global that later scripts can
    // read.
    const auto ready = d.script(
        "main",
        "window.closedWindows = [];"
        "await window.__HALVEX__.listen('window:closed', (e) => window.closedWindows.push(e.payload));"
        "await window.__HALVEX__.invoke('plugin:webview|create_webview_window', {options: {label: 'oauth-desktop', "
        "url: '/about', title: 'Entrar'}});"
        "return true;");
    ASSERT_TRUE(ready) << ready.error().full();
    // Any value will do here, true or false: it shows that the shell knows the label, so the close
    // below has a window to act on.
    ASSERT_TRUE(DisplayShell::wait_until(
        [&] { return d.on_gui([](Shell& s) { return s.is_window_visible("oauth-desktop").has_value(); }); }, std::chrono::seconds(10)));
    // Closed by hand, as the user closes it with the title bar's button.
    d.on_gui([](Shell& s) { s.close_window("oauth-desktop"); });
    // The event reaches the page in its own time, so the page is asked again until the list
    // matches. The exact text wants a single entry: a second one for the same closing, already
    // there when the page is read, would not match.
    EXPECT_TRUE(DisplayShell::wait_until(
        [&] {
          const auto heard = d.script("main", "return window.closedWindows;");
          return heard && *heard == R"([{"label":"oauth-desktop"}])";
        },
        std::chrono::seconds(10)));
  });
}

TEST(DisplayWindows, TheFolderPickerOpensOnTheFieldsFolderElseOnHome) {
  const fs::path home = std::getenv("HOME");
  // Made before the picker opens, since the first case expects a folder that exists; '/nao/existe'
  // stands for one that does not.
  fs::create_directories(home / "Documentos" / "Notas");
  DisplayShell display;
  display.run([&](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    // The first member is JavaScript source pasted into the call as it is, so the strings bring
    // their own quotes and undefined stays the bare value. The second is the folder expected: with
    // HOME=/tmp/h, '~/Documentos/Notas' must open /tmp/h/Documentos/Notas, and the other two
    // /tmp/h.
    const std::pair<std::string, fs::path> cases[] = {
        {"'~/Documentos/Notas'", home / "Documentos" / "Notas"},
        {"'/nao/existe'", home},
        {"undefined", home},
    };
    for (const auto& [asked, folder] : cases) {
      // The invoke answers once the picker is closed, so it too is started without waiting.
      auto answer = start_script(d, "return await window.__HALVEX__.invoke('plugin:dialog|open', {options: "
                                    "{directory: true, multiple: false, title: 'Pasta', defaultPath: " +
                                        asked + "}});");
      GtkWindow* picker = nullptr;
      ASSERT_TRUE(DisplayShell::wait_until(
          [&] {
            picker = d.on_gui([](Shell&) { return shown_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG); });
            return picker != nullptr;
          },
          std::chrono::seconds(10)))
          << asked;
      d.on_gui([&](Shell&) {
        // The string belongs to the caller. It may be null when the chooser has no current folder;
        // EXPECT_STREQ then reports a mismatch and g_free accepts it.
        char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
        EXPECT_STREQ(current, folder.c_str()) << asked;
        g_free(current);
        // Cancelling closes the picker before the next case looks for its own, and gives the page
        // null, read below as the JSON text "null".
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
      });
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(answer.get(), "null");
    }
  });
}

}  // namespace
