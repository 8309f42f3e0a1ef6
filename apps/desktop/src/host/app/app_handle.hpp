#pragma once
// What the host's handlers and tasks need of the running application, without GTK: the page's
// events and desktop notifications (HostSink), the window "main", and the exit request. The shell
// implements it; tests use a recording one.
//
// Threads: every operation may be called from any thread. The shell's own runs each window
// operation on the GUI thread: at once when called there (the close, tray and second-start
// handlers), else through its queue; a query from another thread waits for the GUI's answer.

#include <functional>
#include <optional>
#include <string>

#include "host/sync/events.hpp"
#include "platform/error.hpp"

namespace halvex_desktop {

class AppHandle : public events::HostSink {
 public:
  // Whether the window "main" exists (it may be hidden).
  virtual bool has_main_window() const = 0;
  // Visible or not; nullopt when "main" does not exist or cannot be asked.
  virtual std::optional<bool> is_main_visible() const = 0;
  // Makes "main" visible and gives it the focus; `unminimise` restores it when minimised first.
  // Nothing when it does not exist.
  virtual void show_main(bool unminimise) = 0;
  virtual void hide_main() = 0;
  // As hide_main(), for a caller that must know how it went: `done` gets success (also when
  // "main" does not exist) or why the window could not be hidden, once, on whichever thread the
  // shell answers. By default the hide is taken as done.
  virtual void hide_main_reporting(std::function<void(platform::Status)> done) {
    hide_main();
    done({});
  }
  // Minimises "main" (it stays on the task bar, the way back without a tray); `done` as for
  // hide_main_reporting. By default nothing is minimised and the request counts as done.
  virtual void minimize_main_reporting(std::function<void(platform::Status)> done) { done({}); }
  // Asks the application to end with `code`; the exit rule decides.
  virtual void request_exit(int code) = 0;
  // A notification whose outcome the caller wants to know: `done` gets success or why it failed
  // (on whichever thread the shell answers).
  virtual void notify_reporting(std::string title, std::string body, std::function<void(platform::Status)> done) = 0;
};

}  // namespace halvex_desktop
