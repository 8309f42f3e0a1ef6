#pragma once
// A real shell on the display for one test: the placeholder page's context (the main window on a
// page of the test's choosing), run on the test's thread, and a driver that acts on it from a
// thread of its own, as the host's workers do. The run ends when the driver returns.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace halvex_desktop::shell::testing_display {

// The open top-level window with this title (GUI thread), or nullptr.
GtkWindow* find_toplevel(const std::string& title);
// Runs xdotool with these arguments against the test's display; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);

class DisplayShell {
 public:
  // `main_page`: the main window's page, a path of the embedded placeholder page.
  explicit DisplayShell(std::string main_page = "about.html", std::function<void(AppContext&)> adjust = {});

  // Runs the shell on this thread and `drive` on a thread of its own; returns once `drive` has
  // returned and the shell's loop has ended.
  void run(std::function<void(DisplayShell&)> drive);

  Shell& shell() { return *shell_; }
  const AppContext& context() const { return context_; }
  std::thread::id gui_thread() const { return gui_thread_; }

  // Runs `job` on the GUI thread and waits for its result (from the driver only).
  template <class F>
  auto on_gui(F job) -> std::invoke_result_t<F, Shell&> {
    using R = std::invoke_result_t<F, Shell&>;
    std::promise<R> done;
    auto answer = done.get_future();
    shell_->post([&] {
      if constexpr (std::is_void_v<R>) {
        job(*shell_);
        done.set_value();
      } else {
        done.set_value(job(*shell_));
      }
    });
    return answer.get();
  }

  // The value of an async function body run in the window's page, as JSON text.
  platform::Result<std::string> script(const std::string& label, const std::string& body);
  // Polls `ready` (on the driver) every 50 ms until it holds or `limit` has passed.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);
  // Waits until the window's page has loaded and its document is complete.
  bool wait_for_page(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(30));

  ShellHooks hooks;  // set before run(); setup and exit_allowed are the fixture's own

 private:
  AppContext context_;
  std::unique_ptr<Shell> shell_;
  std::thread::id gui_thread_ = std::this_thread::get_id();
};

}  // namespace halvex_desktop::shell::testing_display
