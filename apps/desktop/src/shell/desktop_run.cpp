#include "shell/desktop_run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/app/handover.hpp"
#include "host/app/startup.hpp"
#include "host/app/window_handlers.hpp"
#include "platform/log.hpp"
#include "shell/shell_app_handle.hpp"
#include "shell/tray_indicator.hpp"

namespace halvex_desktop::shell {


namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

struct ContextJob {
  std::function<AppContext()> make;
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(job->make());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// The context is built on a thread of its own with a stack large enough for whatever the
// embedded page's table needs at construction.
std::optional<AppContext> build_context_with_large_stack(std::function<AppContext()> make) {
  ContextJob job{std::move(make), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &build_context_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
    return std::nullopt;
  }
  return std::move(job.context);
}

Invoke unknown_commands() {
  return [](access::Admitted call, platform::json::Json, Reply reply) {
    reply(platform::fail("comando desconhecido: " + call.key()));
  };
}

}  // namespace

int run_desktop(int argc, char** argv, DesktopRunOptions options) {
  try {
    platform::log::install(platform::log::options_from_env());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", e.what());
    return 101;
  }

  const std::shared_ptr<AppState> state = AppState::create(std::move(options.host));

  std::optional<AppContext> context = build_context_with_large_stack(std::move(options.make_context));
  if (!context) return 101;

  // The handle exists before the shell so the hooks can hold it; it is pointed at the shell next.
  std::shared_ptr<ShellAppHandle> app;
  std::unique_ptr<tray::TrayBackend> tray_backend;

  ShellHooks hooks;
  hooks.on_second_instance = [&app](std::vector<std::string>, std::string) {
    window_handlers::on_second_instance(*app);
  };
  hooks.main_close_requested = [&app, state] { return window_handlers::on_main_window_close(app, state); };
  hooks.exit_allowed = [state](int) { return startup::exit_allowed(state.get()); };
  hooks.setup = [&](Shell&) {
    if (options.tray) tray_backend = make_indicator_tray();
    startup::setup_hook(app, state, tray_backend.get());
  };
  Shell shell(*context, std::move(hooks));
  app = std::make_shared<ShellAppHandle>(shell);
  shell.set_invoke(options.make_invoke ? options.make_invoke(state, app, context->access) : unknown_commands());

  // Listening before the loop starts, so a signal during start-up already ends the process cleanly.
  state->tasks.spawn(handover::end_on_signals(app, state));

  const int status = shell.run(argc, argv);

  state->tasks.abort_all();
  state->quitting.exchange(true);
  state->sync->stop_all();
  app->forget_shell();
  return status;
}

}  // namespace halvex_desktop::shell
