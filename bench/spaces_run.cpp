// halvex-spaces-run SPACE_ID...: runs the engines of several spaces in one process, the way the
// desktop hosts them — each SyncEngine built with the default options, its progress channel
// attached, its run spawned on its own strand of the process's shared runtime — so that
// bench_sync can measure what a process with many spaces costs while they idle.
//
// Like halvex-sync-run it reads each space's settings and token files under $HOME, prints every
// progress event as one JSON line on standard output (the events carry their space) and each
// run's end as one line on standard error ("run ended: SPACE: ok", or "run ended: SPACE: <exit>:
// <error chain>"). It exits 0 once every run has ended with success.
//
// SIGINT and SIGTERM end the live runs with success through each engine's own listener; runs
// that have not ended soon after the signal are aborted.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
using platform::runtime::Task;
using sync_core::engine::SyncEngine;

constexpr auto kGraceAfterSignal = 3s;

// How many runs have ended, and whether all ended well; main waits for the last.
class Outcomes {
 public:
  explicit Outcomes(std::size_t runs) : remaining_(runs) {}

  void finish(std::string_view space_id, std::string_view how, bool ok) {
    std::lock_guard lock(mutex_);
    fmt::print(stderr, "run ended: {}: {}\n", space_id, how);
    std::fflush(stderr);
    all_ok_ = all_ok_ && ok;
    if (remaining_ > 0) --remaining_;
    changed_.notify_all();
  }
  // Whether every run ended with success.
  bool wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return remaining_ == 0; });
    return all_ok_;
  }
  // The runs still going are aborted: they count as ended, and not well.
  void abandon_rest() {
    std::lock_guard lock(mutex_);
    if (remaining_ > 0) all_ok_ = false;
    remaining_ = 0;
    changed_.notify_all();
  }
  bool all_done() const {
    std::lock_guard lock(mutex_);
    return remaining_ == 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t remaining_;
  bool all_ok_ = true;
};

Async<void> run_engine(Async<platform::Status> running, std::string space_id, std::shared_ptr<Outcomes> outcomes) {
  const platform::Status ended = co_await std::move(running);
  if (ended) {
    outcomes->finish(space_id, "ok", true);
    co_return;
  }
  const auto* exit = sync_core::engine::exit_of(ended.error());
  const std::string kind = exit != nullptr ? exit->debug_form() : std::string("error");
  outcomes->finish(space_id, fmt::format("{}: {:#}", kind, ended.error()), false);
}

// One printer per space, as the desktop has one forwarder per space; stdio's lock keeps lines whole.
Async<void> print_events(sync_core::engine::ProgressSender events) {
  for (;;) {
    auto receiving = events->receive();
    std::optional<sync_core::progress::ProgressEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    std::string line = sync_core::progress::to_json(*event);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

// Keeps a signal from killing the process before the engines listen for it; gives the live runs
// the chance to end by themselves, then aborts what is left.
Async<void> watch_signals(std::shared_ptr<Outcomes> outcomes, std::vector<Task>* runs) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  auto waiting = signals.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
  const auto deadline = std::chrono::steady_clock::now() + kGraceAfterSignal;
  while (!outcomes->all_done() && std::chrono::steady_clock::now() < deadline) {
    auto sleeping = platform::runtime::sleep_for(20ms);
    co_await std::move(sleeping);
  }
  if (outcomes->all_done()) co_return;
  fmt::print(stderr, "halvex-spaces-run: runs still going {} s after the signal: aborted\n",
             std::chrono::duration_cast<std::chrono::seconds>(kGraceAfterSignal).count());
  for (Task& run : *runs) run.abort();
  outcomes->abandon_rest();
}

// An engine built for one space, not yet running.
struct Prepared {
  std::string space_id;
  SyncEngine engine;
};

platform::Result<Prepared> prepare(const std::string& space_id) {
  HX_TRY(auto config, sync_core::config::load_space_config(space_id));
  if (!config) return platform::fail(fmt::format("no settings for space {}", space_id));
  HX_TRY(auto token, sync_core::config::load_space_token(space_id));
  if (!token) return platform::fail(fmt::format("no token for space {}", space_id));
  HX_TRY(SyncEngine engine, SyncEngine::create(std::move(*config), std::move(*token)));
  return Prepared{space_id, std::move(engine)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]).starts_with("-")) {
    fmt::print(stderr, "usage: halvex-spaces-run SPACE_ID...\n");
    return 2;
  }
  auto log_options = platform::log::options_from_env();
  log_options.sink = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  };
  platform::log::install(std::move(log_options));

  std::vector<Prepared> engines;
  for (int i = 1; i < argc; ++i) {
    auto prepared = prepare(argv[i]);
    if (!prepared) {
      fmt::print(stderr, "halvex-spaces-run: {:#}\n", prepared.error());
      return 1;
    }
    engines.push_back(std::move(*prepared));
  }

  auto& runtime = platform::runtime::Runtime::shared();
  auto outcomes = std::make_shared<Outcomes>(engines.size());
  std::vector<sync_core::engine::ProgressSender> channels;
  std::vector<Task> printers;
  std::vector<Task> runs;
  for (Prepared& prepared : engines) {
    auto events = std::make_shared<platform::runtime::Channel<sync_core::progress::ProgressEvent>>(runtime.executor());
    printers.push_back(platform::runtime::spawn(runtime.executor(), print_events(events)));
    channels.push_back(events);
    // The run is the engine's only owner: when it ends, the engine and its database go.
    SyncEngine engine = std::move(prepared.engine);
    engine.with_progress(events);
    runs.push_back(platform::runtime::spawn(engine.strand(), run_engine(engine.run(), prepared.space_id, outcomes)));
  }
  Task signals = platform::runtime::spawn(runtime.executor(), watch_signals(outcomes, &runs));

  const bool ok = outcomes->wait_all();
  signals.abort();
  // The events the runs sent before they ended are printed before the process ends.
  for (auto& events : channels) events->close();
  for (int i = 0; i < 200; ++i) {
    bool printed = true;
    for (const Task& printer : printers) printed = printed && printer.is_finished();
    if (printed) break;
    std::this_thread::sleep_for(5ms);
  }
  return ok ? 0 : 1;
}
