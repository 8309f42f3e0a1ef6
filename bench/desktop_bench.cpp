// halvex-desktop-bench: the desktop exactly as the product builds it, around the page built with
// its bench probe, and the one command that probe sends (bench/desktop_page_run drives it):
//   bench_report  appends its argument as one line to $HALVEX_BENCH_OUT/page.jsonl and answers the
//                 bench's request to the page, the JSON object in $HALVEX_BENCH_OUT/request.json
//                 ({} while there is none)
// Every other command goes to the product's dispatcher, and leaves one line in
// $HALVEX_BENCH_OUT/host_calls.jsonl: its name, when the shell handed it over and how long the
// host took to answer it (milliseconds), so the bench can tell the host's share of a page's round
// trip from the page's and the GUI thread's.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "entry.hpp"
#include "shell/app_context.hpp"
#include "shell/desktop_run.hpp"
#include "shell/embedded_page.hpp"

namespace {

namespace desktop = halvex_desktop;

std::string read_request(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? std::string("{}") : text;
}

// The host's answer times, written as the answers leave (from any thread).
class HostCallLog {
 public:
  explicit HostCallLog(const std::string& path) : out_(path, std::ios::app) {}
  void write(const std::string& name, double at_ms, double host_ms) {
    std::lock_guard lock(mutex_);
    out_ << fmt::format("{{\"name\":\"{}\",\"at\":{:.3f},\"ms\":{:.3f}}}\n", name, at_ms, host_ms) << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

desktop::shell::Invoke bench_commands(std::string out_dir, std::shared_ptr<desktop::AppState> state,
                                      std::shared_ptr<desktop::AppHandle> app, const desktop::access::AccessControl& access) {
  const desktop::commands::Dispatcher dispatcher(access, desktop::commands::desktop_services(std::move(state), std::move(app)));
  auto product = dispatcher.shell_handler();
  auto calls = std::make_shared<HostCallLog>(out_dir + "/host_calls.jsonl");
  return [product, out_dir, calls](desktop::access::Admitted call, platform::json::Json args,
                                   desktop::shell::Reply reply) {
    const std::string name = call.key();
    if (name != "bench_report") {
      const double at = epoch_ms();
      const auto started = std::chrono::steady_clock::now();
      desktop::shell::Reply timed = [calls, name, at, started, reply = std::move(reply)](platform::Result<std::string> answer) {
        const double host_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        calls->write(name, at, host_ms);
        reply(std::move(answer));
      };
      product(std::move(call), std::move(args), std::move(timed));
      return;
    }
    std::ofstream(out_dir + "/page.jsonl", std::ios::app) << platform::json::compact(args) << "\n";
    reply(read_request(out_dir + "/request.json"));
  };
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = std::getenv("HALVEX_BENCH_OUT");
  const std::string out_dir = out != nullptr ? out : ".";
  desktop::EntryOptions options;
  options.run_desktop = [out_dir](int desktop_argc, char** desktop_argv) {
    desktop::shell::DesktopRunOptions run;
    run.make_context = [] { return desktop::shell::make_app_context(desktop::shell::embedded_page()); };
    run.make_invoke = [out_dir](std::shared_ptr<desktop::AppState> state, std::shared_ptr<desktop::AppHandle> app,
                                const desktop::access::AccessControl& access) {
      return bench_commands(out_dir, std::move(state), std::move(app), access);
    };
    return desktop::shell::run_desktop(desktop_argc, desktop_argv, std::move(run));
  };
  return desktop::main(argc, argv, options);
}
