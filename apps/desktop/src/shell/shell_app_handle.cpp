#include "shell/shell_app_handle.hpp"

#include <future>
#include <memory>
#include <utility>

namespace halvex_desktop::shell {

namespace {

constexpr const char* kMainLabel = "main";

// Answers `done` exactly once: with what the GUI reported, or, when the job carrying it is
// dropped unrun (the loop ended first), with that failure.
class OnceAnswer {
 public:
  explicit OnceAnswer(std::function<void(platform::Status)> done) : done_(std::move(done)) {}
  ~OnceAnswer() {
    if (done_) done_(platform::fail("a janela principal não respondeu: a aplicação está a terminar"));
  }
  OnceAnswer(const OnceAnswer&) = delete;
  OnceAnswer& operator=(const OnceAnswer&) = delete;

  void operator()(platform::Status status) {
    if (done_) std::exchange(done_, nullptr)(std::move(status));
  }

 private:
  std::function<void(platform::Status)> done_;
};

}  // namespace

ShellAppHandle::ShellAppHandle(Shell& shell, std::chrono::milliseconds gui_wait) : shell_(&shell), gui_wait_(gui_wait) {}

void ShellAppHandle::forget_shell() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

void ShellAppHandle::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (shell_ != nullptr) shell_->emit(std::string(event), std::move(payload_json));
}

void ShellAppHandle::notify(std::string title, std::string body) {
  std::lock_guard lock(mutex_);
  if (shell_ != nullptr) shell_->notify(std::move(title), std::move(body));
}

void ShellAppHandle::notify_reporting(std::string title, std::string body,
                                      std::function<void(platform::Status)> done) {
  std::lock_guard lock(mutex_);
  if (shell_ == nullptr) return;
  shell_->notify(std::move(title), std::move(body), [done = std::move(done)](platform::Result<std::uint32_t> id) {
    if (!done) return;
    if (id) {
      done({});
    } else {
      done(platform::fail(id.error()));
    }
  });
}

void ShellAppHandle::request_exit(int code) {
  std::lock_guard lock(mutex_);
  if (shell_ != nullptr) shell_->request_exit(code);
}

bool ShellAppHandle::on_gui(std::function<void(Shell&)> job) const {
  Shell* shell = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr) return false;
    if (!shell_->on_gui_thread()) {
      // The queue runs jobs only while the loop runs, when the shell is alive.
      shell_->post([shell = shell_, job = std::move(job)]() { job(*shell); });
      return true;
    }
    shell = shell_;
  }
  // On the GUI thread the shell is forgotten only by this thread, after its loop: it is alive,
  // and the job runs without the lock, so that what it sets off may call back into the handle.
  job(*shell);
  return true;
}

std::optional<std::optional<bool>> ShellAppHandle::ask(std::function<std::optional<bool>(Shell&)> query) const {
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto future = answer->get_future();
  const bool asked = on_gui([answer, query = std::move(query)](Shell& shell) { answer->set_value(query(shell)); });
  if (!asked) return std::nullopt;
  // A job dropped unrun breaks the promise: that too is no answer.
  if (future.wait_for(gui_wait_) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

bool ShellAppHandle::has_main_window() const {
  const auto answer = ask([](Shell& shell) { return shell.is_window_visible(kMainLabel); });
  return answer && answer->has_value();
}

std::optional<bool> ShellAppHandle::is_main_visible() const {
  const auto answer = ask([](Shell& shell) { return shell.is_window_visible(kMainLabel); });
  return answer ? *answer : std::nullopt;
}

void ShellAppHandle::show_main(bool unminimise) {
  on_gui([unminimise](Shell& shell) {
    if (unminimise) shell.unminimise_window(kMainLabel);
    shell.show_window(kMainLabel);
  });
}

void ShellAppHandle::hide_main() {
  on_gui([](Shell& shell) { shell.hide_window(kMainLabel); });
}

void ShellAppHandle::hide_main_reporting(std::function<void(platform::Status)> done) {
  auto answer = std::make_shared<OnceAnswer>(std::move(done));
  // A "main" that does not exist is not hidden, and nothing failed.
  const bool asked = on_gui([answer](Shell& shell) {
    shell.hide_window(kMainLabel);
    if (shell.is_window_visible(kMainLabel).value_or(false)) {
      (*answer)(platform::fail("a janela principal continua visível"));
    } else {
      (*answer)({});
    }
  });
  if (!asked) (*answer)(platform::fail("a aplicação está a terminar"));
}

void ShellAppHandle::minimize_main_reporting(std::function<void(platform::Status)> done) {
  auto answer = std::make_shared<OnceAnswer>(std::move(done));
  const bool asked = on_gui([answer](Shell& shell) {
    shell.minimise_window(kMainLabel);
    (*answer)({});
  });
  if (!asked) (*answer)(platform::fail("a aplicação está a terminar"));
}

}  // namespace halvex_desktop::shell
