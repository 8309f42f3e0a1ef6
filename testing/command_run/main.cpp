// halvex-command-run: the desktop's command dispatcher without a window, for tests and by hand.
//
//   halvex-command-run [--api-url URL] [--service-web-origin URL] [--user-token-prefix TEXT]
//                      [--web-dev-server-command TEXT] [--web-local-start-command TEXT]
//                      [--api-local-start-command TEXT] [--service-domain DOMAIN]
//
// Standard input: one call per line, {"window":"main","origin":null,"cmd":"auth_current","args":{}}
// ("origin" null is the embedded page; otherwise the address of the page that sends the call).
// Standard output: one JSON line per answer and per event, as each happens:
//   {"kind":"reply","line":1,"cmd":"...","value":...}
//   {"kind":"rejection","line":1,"cmd":"...","error":"..."}
//   {"kind":"event","name":"sync:...","payload":"<the payload's bytes>"}
//   {"kind":"exit","code":0}            (quit_app asked the application to end)
// A line that is not such a call is answered with a rejection naming line and cause. At the end
// of input the program waits for every call still running, then exits 0. Logs go to standard
// error; they never carry an argument or a reply.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "host/app/app_state.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "access/access_control.hpp"

namespace {

using platform::json::Json;
namespace commands = halvex_desktop::commands;

constexpr const char* kLocalOrigin = "halvex://localhost";

class Output {
 public:
  void line(const Json& value) {
    std::lock_guard lock(mutex_);
    const std::string text = platform::json::compact(value);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// A program without windows: the window operations answer as if "main" were there and hidden.
class PrintingApp final : public halvex_desktop::AppHandle {
 public:
  explicit PrintingApp(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  void emit(std::string_view event, std::string payload_json) override {
    out_->line(Json{{"kind", "event"}, {"name", std::string(event)}, {"payload", std::move(payload_json)}});
  }
  void notify(std::string title, std::string body) override {
    out_->line(Json{{"kind", "notice"}, {"title", std::move(title)}, {"body", std::move(body)}});
  }
  void notify_reporting(std::string title, std::string body, std::function<void(platform::Status)> done) override {
    notify(std::move(title), std::move(body));
    if (done) done({});
  }
  bool has_main_window() const override { return true; }
  std::optional<bool> is_main_visible() const override { return false; }
  void show_main(bool) override {}
  void hide_main() override {}
  void request_exit(int code) override { out_->line(Json{{"kind", "exit"}, {"code", code}}); }

 private:
  std::shared_ptr<Output> out_;
};

// Calls still running.
class InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int count_ = 0;
};

int usage() {
  fmt::print(stderr,
             "usage: halvex-command-run [--api-url URL] [--service-web-origin URL] [--user-token-prefix TEXT]\n"
             "       [--web-dev-server-command TEXT] [--web-local-start-command TEXT]\n"
             "       [--api-local-start-command TEXT] [--service-domain DOMAIN]  < calls (JSON lines)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto log_options = platform::log::options_from_env();
  log_options.sink = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  platform::log::install(std::move(log_options));

  commands::BuildConstants constants = commands::BuildConstants::product();
  std::string service_domain = "halvex.example";
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--api-url") {
      constants.api_base_url = value;
    } else if (option == "--service-web-origin") {
      constants.service_web_origin = value;
    } else if (option == "--user-token-prefix") {
      constants.user_token_prefix = value;
    } else if (option == "--web-dev-server-command") {
      constants.web_dev_server_command = value;
    } else if (option == "--web-local-start-command") {
      constants.web_local_start_command = value;
    } else if (option == "--api-local-start-command") {
      constants.api_local_start_command = value;
    } else if (option == "--service-domain") {
      service_domain = value;
    } else {
      return usage();
    }
  }

  auto out = std::make_shared<Output>();
  // Built as the desktop builds its own: the same take-over before a space starts and the same
  // auto-start after sign-in.
  const commands::Services services = commands::desktop_services(
      halvex_desktop::AppState::create(),
      std::make_shared<PrintingApp>(out), constants);
  const commands::Dispatcher dispatcher(
      halvex_desktop::access::AccessControl::product(kLocalOrigin, {.service_domain = service_domain}), services);

  InFlight in_flight;
  std::string text;
  std::uint64_t line_number = 0;
  while (std::getline(std::cin, text)) {
    ++line_number;
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto reject = [&out, line_number](std::string cmd, std::string error) {
      out->line(Json{{"kind", "rejection"}, {"line", line_number}, {"cmd", std::move(cmd)}, {"error", std::move(error)}});
    };
    auto call = platform::json::parse(text);
    if (!call || !call->is_object()) {
      reject("", call ? "a call is a JSON object" : call.error().full());
      continue;
    }
    const auto cmd = call->find("cmd");
    const auto window = call->find("window");
    const auto origin = call->find("origin");
    if (cmd == call->end() || !cmd->is_string()) {
      reject("", "\"cmd\" must be a string");
      continue;
    }
    const std::string name = *cmd;
    const std::string label = window != call->end() && window->is_string() ? window->get<std::string>() : "main";
    std::string page = std::string(kLocalOrigin) + "/index.html";
    if (origin != call->end() && !origin->is_null()) {
      if (!origin->is_string()) {
        reject(name, "\"origin\" must be a string or null");
        continue;
      }
      page = *origin;
    }
    const auto args = call->find("args");
    Json args_value = args == call->end() ? Json::object() : *args;

    in_flight.begin();
    dispatcher.dispatch({label, page}, name, std::move(args_value),
                        [out, &in_flight, line_number, name](platform::Result<std::string> answer) {
                          if (answer) {
                            out->line(Json{{"kind", "reply"},
                                           {"line", line_number},
                                           {"cmd", name},
                                           {"value", platform::json::parse(*answer).value()}});
                          } else {
                            out->line(Json{{"kind", "rejection"},
                                           {"line", line_number},
                                           {"cmd", name},
                                           {"error", answer.error().full()}});
                          }
                          in_flight.end();
                        });
  }
  in_flight.wait_idle();
  return 0;
}
