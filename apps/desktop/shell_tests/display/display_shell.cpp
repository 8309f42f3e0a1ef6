#include "display_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <glib.h>

#include "shell/embedded_page.hpp"

namespace halvex_desktop::shell::testing_display {

GtkWindow* find_toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    // The shell's own windows, not the dialogs it shows over them (titled alike).
    if (GTK_IS_DIALOG(it->data)) continue;
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "xdotool";
  argv.push_back(program.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                    nullptr, &status, &error);
  if (error != nullptr) g_error_free(error);
  return ran != FALSE && g_spawn_check_wait_status(status, nullptr) != FALSE;
}

DisplayShell::DisplayShell(std::string main_page, std::function<void(AppContext&)> adjust)
    : context_(build_context(embedded_page())) {
  context_.main_window.url = std::move(main_page);
  context_.main_window.width = 800;
  context_.main_window.height = 600;
  context_.main_window.min_width = 0;
  context_.main_window.min_height = 0;
  if (adjust) adjust(context_);
}

void DisplayShell::run(std::function<void(DisplayShell&)> drive) {
  std::thread driver;
  ShellHooks h = hooks;
  h.exit_allowed = [](int) { return true; };
  h.setup = [this, &driver, drive = std::move(drive)](Shell&) {
    driver = std::thread([this, drive] {
      drive(*this);
      shell_->request_exit(0);
    });
  };
  shell_ = std::make_unique<Shell>(context_, std::move(h));
  // A run that never ends must not hang the suite.
  const guint watchdog = g_timeout_add_seconds(
      90, [](gpointer) -> gboolean {
        ADD_FAILURE() << "the display test did not end within 90 s";
        std::_Exit(3);
      },
      nullptr);
  char name[] = "shell-display-test";
  char* argv[] = {name, nullptr};
  const int status = shell_->run(1, argv);
  g_source_remove(watchdog);
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
}

platform::Result<std::string> DisplayShell::script(const std::string& label, const std::string& body) {
  std::promise<platform::Result<std::string>> done;
  auto answer = done.get_future();
  shell_->post([&] {
    shell_->run_script(label, body, [&](platform::Result<std::string> value) { done.set_value(std::move(value)); });
  });
  return answer.get();
}

bool DisplayShell::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

bool DisplayShell::wait_for_page(const std::string& label, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // Complete, and the shell's script API in place.
        const auto state = script(label, "return document.readyState + ' ' + typeof window.__HALVEX__;");
        return state && *state == "\"complete object\"";
      },
      limit);
}

}  // namespace halvex_desktop::shell::testing_display
