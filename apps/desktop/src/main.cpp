// halvex-desktop: the entry words, and the desktop application around the embedded page.
#include "entry.hpp"
#include "shell/app_context.hpp"
#include "shell/desktop_run.hpp"
#include "shell/embedded_page.hpp"

int main(int argc, char** argv) {
  halvex_desktop::EntryOptions options;
  options.run_desktop = [](int desktop_argc, char** desktop_argv) {
    halvex_desktop::shell::DesktopRunOptions run;
    run.make_context = [] { return halvex_desktop::shell::make_app_context(halvex_desktop::shell::embedded_page()); };
    return halvex_desktop::shell::run_desktop(desktop_argc, desktop_argv, std::move(run));
  };
  return halvex_desktop::main(argc, argv, options);
}
