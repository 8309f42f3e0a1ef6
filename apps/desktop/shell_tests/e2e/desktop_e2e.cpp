// The desktop application as the product runs it (start-up, handlers, tray, hand-over, signals),
// around the shell tests' placeholder page, with two test commands for that page:
//   test_echo    answers {"label","page","args"} of the call
//   test_report  writes its args to $HALVEX_E2E_OUT/report.json
// Every other command answers as an unknown one.
//
//   HALVEX_E2E_OUT=DIR halvex-desktop-e2e [ARGS...]
//   halvex-desktop-e2e --prepare SPACE_ID NAME API_URL SYNC_DIR TOKEN
//       writes a signed-in session and one configured space with its token into $HOME, then ends
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "host/settings/desktop_config.hpp"
#include "host/settings/session.hpp"
#include "shell/desktop_run.hpp"
#include "shell/embedded_page.hpp"
#include "sync_core/config.hpp"

namespace {

using namespace halvex_desktop;

int prepare(char** argv) {
  const std::string space_id = argv[2];
  const std::string api_url = argv[4];
  if (auto saved = session::save_auth_session({api_url, "usk-e2e", "u-e2e", "e2e@halvex.example"}); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().full().c_str());
    return 1;
  }
  if (auto saved = desktop_config::save_config({space_id, argv[3], "Equipa", api_url, argv[5], 30}); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().full().c_str());
    return 1;
  }
  if (auto saved = sync_core::config::save_space_token(space_id, argv[6]); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().full().c_str());
    return 1;
  }
  return 0;
}

void write_text(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  { std::ofstream(temporary, std::ios::trunc) << text << "\n"; }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--prepare") return prepare(argv);
  const char* out = std::getenv("HALVEX_E2E_OUT");
  const std::string out_dir = out != nullptr ? out : ".";

  shell::DesktopRunOptions run;
  run.make_context = [] { return shell::build_context(shell::embedded_page()); };
  run.make_invoke = [out_dir](std::shared_ptr<AppState>, std::shared_ptr<AppHandle>,
                              const access::AccessControl&) -> shell::Invoke {
    return [out_dir](access::Admitted call, platform::json::Json args_value, shell::Reply reply) {
      const access::Caller& caller = call.caller();
      const std::string& name = call.key();
      const std::string args = platform::json::compact(args_value);
      if (name == "test_echo") {
        reply(nlohmann::json{{"label", caller.window_label}, {"page", caller.page_url},
                             {"args", nlohmann::json::parse(args, nullptr, false)}}
                  .dump());
      } else if (name == "test_report") {
        write_text(out_dir + "/report.json", args);
        reply(std::string("null"));
      } else {
        reply(platform::fail("comando desconhecido: " + name));
      }
    };
  };
  return shell::run_desktop(argc, argv, std::move(run));
}
