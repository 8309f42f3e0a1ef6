#pragma once
// The desktop's window shell over GtkApplication and WebKitGTK: one application instance per
// user (a second start hands its argv and working directory over and exits 0), windows by label,
// the embedded page served from the page scheme with its security policy, and the command bridge.
//
// Threads: run() owns the GUI thread; everything that touches GTK or WebKit runs there. emit(),
// post() and request_exit() may be called from any thread: they go through one FIFO queue drained
// on the GUI thread. A command's reply may likewise be sent from any thread.
//
// The page-facing script API is documented in shell/page_scripts.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "access/access_control.hpp"
#include "shell/context.hpp"

namespace halvex_desktop::shell {

// Answers one command: the JSON text of the reply, or the failure text the page's call rejects
// with. Callable once, from any thread.
using Reply = std::function<void(platform::Result<std::string> json_or_error)>;

// The host's commands: a call the access control admitted (its caller and command name) and its
// `args` as the bridge parsed them (any JSON type).
using Invoke = std::function<void(access::Admitted call, platform::json::Json args, Reply reply)>;

class Shell;

// run()'s status when the application cannot be built: no display, no session bus (one line on
// standard error, beginning "erro ao construir aplicação", says why).
inline constexpr int kBuildFailureStatus = 101;

struct ShellHooks {
  Invoke invoke;
  // In the running process, when the program is started again.
  std::function<void(std::vector<std::string> argv, std::string cwd)> on_second_instance;
  // After "main" exists, on the GUI thread.
  std::function<void(Shell&)> setup;
  // A close request of "main": true prevents it.
  std::function<bool()> main_close_requested;
  // Every request to exit (the last window closing, request_exit): false refuses it.
  std::function<bool(int code)> exit_allowed;
};

class Shell {
 public:
  Shell(const AppContext& context, ShellHooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application on this (GUI) thread until it exits; answers the exit code. In a second
  // start this hands argv and the working directory to the first and answers 0.
  int run(int argc, char** argv);

  // Any thread.
  void post(std::function<void()> job);
  void emit(std::string event, std::string payload_json);
  void request_exit(int code);
  // A desktop notification (org.freedesktop.Notifications.Notify on the session bus), sent
  // asynchronously; `done` (optional) gets the notification's id or why it failed, on the GUI thread.
  void notify(std::string title, std::string body,
              std::function<void(platform::Result<std::uint32_t>)> done = {});

  // Replaces the command handler given in the hooks; before run().
  void set_invoke(Invoke invoke);

  // Whether the caller is on the GUI thread: the thread that made the shell and runs it.
  bool on_gui_thread() const;

  // GUI thread only.
  bool close_window(const std::string& label);
  bool show_window(const std::string& label);
  bool hide_window(const std::string& label);
  // Restores a minimised window; nothing when it is not minimised.
  bool unminimise_window(const std::string& label);
  // Asks the window manager to minimise the window (it may refuse: without one nothing happens).
  bool minimise_window(const std::string& label);
  std::optional<bool> is_window_visible(const std::string& label) const;
  const AppContext& context() const;
  // Runs `body` as the body of an async function in the window's page; `done` gets its value (what
  // its promise settles to) as JSON text, on the GUI thread.
  void run_script(const std::string& label, const std::string& body,
                  std::function<void(platform::Result<std::string>)> done);
  // Writes what the window's web view shows to a PNG file; `done` runs on the GUI thread.
  void save_snapshot(const std::string& label, std::string png_path, std::function<void(platform::Status)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex_desktop::shell
