// halvex-desktop: the entry words, and the desktop application around the embedded page.
#include <memory>
#include <string>

#include "halvex_desktop/build_info.hpp"
#include "commands/dispatcher.hpp"
#include "entry.hpp"
#include "platform/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/desktop_run.hpp"
#include "shell/embedded_page.hpp"

namespace {

using halvex_desktop::AppHandle;
using halvex_desktop::AppState;

// The page's commands over the running application, with the host's own take-over (before a
// space starts) and auto-start (after sign-in).
halvex_desktop::shell::Invoke page_commands(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                            const halvex_desktop::access::AccessControl& access) {
  namespace commands = halvex_desktop::commands;
  const commands::Dispatcher dispatcher(access, commands::desktop_services(std::move(state), std::move(app)));
  return dispatcher.shell_handler();
}

}  // namespace

int main(int argc, char** argv) {
  halvex_desktop::EntryOptions options;
  options.run_desktop = [](int desktop_argc, char** desktop_argv) {
    halvex_desktop::shell::DesktopRunOptions run;
    run.make_context = [] { return halvex_desktop::shell::make_app_context(halvex_desktop::shell::embedded_page()); };
    run.make_invoke = page_commands;
    return halvex_desktop::shell::run_desktop(desktop_argc, desktop_argv, std::move(run));
  };
  return halvex_desktop::main(argc, argv, options);
}
