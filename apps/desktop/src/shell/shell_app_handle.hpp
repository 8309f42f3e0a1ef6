#pragma once
// The running shell as the host's handlers, tasks and commands see it (AppHandle). Every window
// operation runs on the GUI thread whichever thread asks: at once on the GUI thread itself, else
// through the shell's queue. A query from another thread waits for the GUI's answer, bounded by
// `gui_wait` (a query that gets no answer counts as failed); a hide that must report answers once
// the GUI has done it, or with why it could not be done.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/app/app_handle.hpp"
#include "shell/shell.hpp"

namespace halvex_desktop::shell {

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(Shell& shell, std::chrono::milliseconds gui_wait = std::chrono::seconds(5));

  // Tasks that outlive the event loop may still hold the handle: from here on every operation
  // does nothing (a reporting hide answers that the application is ending).
  void forget_shell();

  void emit(std::string_view event, std::string payload_json) override;
  void notify(std::string title, std::string body) override;
  void notify_reporting(std::string title, std::string body, std::function<void(platform::Status)> done) override;
  bool has_main_window() const override;
  std::optional<bool> is_main_visible() const override;
  void show_main(bool unminimise) override;
  void hide_main() override;
  void hide_main_reporting(std::function<void(platform::Status)> done) override;
  void minimize_main_reporting(std::function<void(platform::Status)> done) override;
  void request_exit(int code) override;

 private:
  // Runs `job` with the shell on the GUI thread; false when the shell is gone.
  bool on_gui(std::function<void(Shell&)> job) const;
  // The answer of `query` run on the GUI thread; nullopt when the shell is gone or no answer came
  // within gui_wait_.
  std::optional<std::optional<bool>> ask(std::function<std::optional<bool>(Shell&)> query) const;

  mutable std::mutex mutex_;
  Shell* shell_;
  const std::chrono::milliseconds gui_wait_;
};

}  // namespace halvex_desktop::shell
