// halvex-sync-run [--io-threads N] SPACE_ID: runs the engine of one space headless, the way the
// daemon does, for tests and benchmarks. One space keeps two I/O threads busy at most; more only
// hop its work between cores (--io-threads raises it, never below two). It reads the space's settings and token files under $HOME, prints every
// progress event as one JSON line on standard output and the end of the run as one line on
// standard error ("run ended: ok", or "run ended: <exit>: <error chain>"). Log lines go to
// standard error too, so standard output holds nothing but events.
//
// SIGINT and SIGTERM end a run with success through the engine's own listener, at any step of its
// start-up or live; a signal that arrives before the engine listens (or a run that does not end
// soon after one) aborts it.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "sync_core/config.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/progress.hpp"

namespace {

using namespace std::chrono_literals;
using platform::runtime::Async;
using sync_core::engine::SyncEngine;

constexpr auto kGraceAfterSignal = 3s;
constexpr unsigned kDefaultIoThreads = 2;
constexpr unsigned kMaxIoThreads = 256;

struct Arguments {
  std::string space_id;
  unsigned io_threads = kDefaultIoThreads;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments parsed;
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "--io-threads") {
    const std::string_view text(argv[i + 1]);
    unsigned count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < kDefaultIoThreads ||
        count > kMaxIoThreads) {
      return std::nullopt;
    }
    parsed.io_threads = count;
    i += 2;
  }
  if (argc != i + 1 || std::string_view(argv[i]).starts_with("-")) return std::nullopt;
  parsed.space_id = argv[i];
  return parsed;
}

// The first report of the run's end wins; main waits for it.
class Outcome {
 public:
  void finish(std::string line, int code) {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_.emplace(std::move(line), code);
    changed_.notify_all();
  }
  std::pair<std::string, int> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<std::string, int>> result_;
};

// `running` holds the engine for as long as it runs.
Async<void> run_engine(Async<platform::Status> running, std::shared_ptr<Outcome> outcome) {
  const platform::Status ended = co_await std::move(running);
  if (ended) {
    outcome->finish("run ended: ok", 0);
    co_return;
  }
  const auto* exit = sync_core::engine::exit_of(ended.error());
  const std::string kind = exit != nullptr ? exit->debug_form() : std::string("error");
  outcome->finish(fmt::format("run ended: {}: {:#}", kind, ended.error()), 1);
}

Async<void> print_events(std::shared_ptr<platform::runtime::Channel<sync_core::progress::ProgressEvent>> events) {
  for (;;) {
    auto receiving = events->receive();
    std::optional<sync_core::progress::ProgressEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    const std::string line = sync_core::progress::to_json(*event);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// Keeps a signal from killing the process before the engine listens for it; gives a live run
// the chance to end by itself, then aborts it.
Async<void> watch_signals(std::shared_ptr<Outcome> outcome, platform::runtime::Task* run) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto waiting = signals.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
  const auto deadline = std::chrono::steady_clock::now() + kGraceAfterSignal;
  while (!outcome->done() && std::chrono::steady_clock::now() < deadline) {
    auto sleeping = platform::runtime::sleep_for(20ms);
    co_await std::move(sleeping);
  }
  if (outcome->done()) co_return;
  run->abort();
  outcome->finish("run ended: aborted by signal", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    fmt::print(stderr, "usage: halvex-sync-run SPACE_ID\n       halvex-sync-run --io-threads N SPACE_ID  (N from {} to {}; {} by default)\n",
               kDefaultIoThreads, kMaxIoThreads, kDefaultIoThreads);
    return 2;
  }
  const std::string& space_id = arguments->space_id;
  // Before anything touches the shared runtime.
  platform::runtime::Runtime::size_shared(arguments->io_threads, 0);

  auto log_options = platform::log::options_from_env();
  log_options.sink = [](std::string_view line) {
    // One write per line: standard error is unbuffered, and a pull logs a line per file.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  };
  platform::log::install(std::move(log_options));

  auto config = sync_core::config::load_space_config(space_id);
  if (!config || !*config) {
    fmt::print(stderr, "halvex-sync-run: no settings for space {}: {}\n", space_id,
               config ? std::string("file missing") : fmt::format("{:#}", config.error()));
    return 1;
  }
  auto token = sync_core::config::load_space_token(space_id);
  if (!token || !*token) {
    fmt::print(stderr, "halvex-sync-run: no token for space {}: {}\n", space_id,
               token ? std::string("file missing") : fmt::format("{:#}", token.error()));
    return 1;
  }
  auto created = SyncEngine::create(std::move(**config), std::move(**token));
  if (!created) {
    fmt::print(stderr, "halvex-sync-run: {:#}\n", created.error());
    return 1;
  }

  auto& runtime = platform::runtime::Runtime::shared();
  auto events = std::make_shared<platform::runtime::Channel<sync_core::progress::ProgressEvent>>(runtime.executor());
  auto outcome = std::make_shared<Outcome>();
  platform::runtime::Task printer = platform::runtime::spawn(runtime.executor(), print_events(events));
  platform::runtime::Task run;
  {
    // The run is the engine's only owner: when it ends, the engine and its database go.
    SyncEngine engine = std::move(*created);
    engine.with_progress(events);
    run = platform::runtime::spawn(engine.strand(), run_engine(engine.run(), outcome));
  }
  platform::runtime::Task signals = platform::runtime::spawn(runtime.executor(), watch_signals(outcome, &run));

  const auto [line, code] = outcome->wait();
  signals.abort();
  // The events the run sent before it ended are printed before the end line.
  events->close();
  for (int i = 0; i < 200 && !printer.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
  return code;
}
