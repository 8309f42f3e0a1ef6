// The real shell on a display: opens the placeholder page in "main", answers the page's bridge
// calls with a test dispatcher, and writes what it saw into OUT_DIR:
//   report.json     the page's own findings (bridge reply, refusal, whether the policy held)
//   screenshot.png  the main window's page
//   second.json     argv and cwd handed over by a second start
// It exits 0 when its last window closes.
// A second start of this program with the same identifier must exit 0 at once.
//
//   halvex-shell-smoke OUT_DIR [ARGS...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "shell/embedded_page.hpp"
#include "shell/shell.hpp"

namespace {

using namespace halvex_desktop::shell;
using namespace halvex_desktop::access;

void write_text(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text << "\n";
  }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: halvex-shell-smoke OUT_DIR [ARGS...]\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  const AppContext context = build_context(embedded_page());
  Shell* shell_ptr = nullptr;

  ShellHooks hooks;
  hooks.invoke = [&](Admitted call, platform::json::Json args_value, Reply reply) {
    const Caller& caller = call.caller();
    const std::string& name = call.key();
    const std::string args = platform::json::compact(args_value);
    if (name == "test_echo" && args.find("\"from\":\"frame\"") != std::string::npos) {
      // A subframe's forged call reached the host: the report says so.
      write_text(out_dir + "/frame_reached", args);
    }
    if (name == "test_echo") {
      // Answered from another thread, as the host's commands are.
      std::thread([caller, args, reply]() {
        reply(nlohmann::json{{"label", caller.window_label}, {"page", caller.page_url},
                             {"args", nlohmann::json::parse(args)}}
                  .dump());
      }).detach();
      return;
    }
    if (name == "test_notify") {
      std::thread([&, reply]() {
        shell_ptr->notify("Sincronização iniciada — Docs", "a pasta está a ser sincronizada",
                          [reply](platform::Result<std::uint32_t> id) {
                            if (id) {
                              reply(std::to_string(*id));
                            } else {
                              reply(platform::fail(id.error()));
                            }
                          });
      }).detach();
      return;
    }
    if (name == "test_emit") {
      reply(std::string("null"));
      std::thread([&]() { shell_ptr->emit("test:ping", R"({"space_id":"s1","n":1})"); }).detach();
      return;
    }
    if (name == "test_report") {
      write_text(out_dir + "/report.json", args);
      reply(std::string("null"));
      shell_ptr->post([&]() {
        shell_ptr->save_snapshot("main", out_dir + "/screenshot.png", [&](platform::Status saved) {
          write_text(out_dir + "/ready", saved ? "ok" : saved.error().full());
        });
      });
      return;
    }
    reply(platform::fail("unknown command " + name));
  };
  hooks.on_second_instance = [&](std::vector<std::string> second_argv, std::string cwd) {
    // The test then closes "main" as a user would; the last window closing ends the run.
    write_text(out_dir + "/second.json", nlohmann::json{{"argv", second_argv}, {"cwd", cwd}}.dump());
  };

  Shell shell(context, std::move(hooks));
  shell_ptr = &shell;
  // A run that never reports must not hang the suite.
  g_timeout_add_seconds(
      90, [](gpointer) -> gboolean { std::_Exit(3); }, nullptr);
  // GApplication must not see OUT_DIR as a file to open; pass the program name and the rest.
  return shell.run(argc, argv);
}
