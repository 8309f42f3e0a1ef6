// The sync manager with scripted engines (runs that end as told or last until aborted) and a sink
// that records what the page and the user would see: how runs end, the lock recovery, stops at
// every waiting point, concurrent starts, the hand-over to the daemon; then one real engine
// against the loopback service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_fixture.hpp"
#include "fake_service/fake_service.hpp"
#include "host/sync/events.hpp"
#include "host/sync/progress_forwarding.hpp"
#include "host/sync/space_runner.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "sync_core/engine.hpp"
#include "sync_core/progress.hpp"
#include "sync_core/space_lock.hpp"
#include "test_support/eventually.hpp"

namespace halvex_desktop::sync_manager {
// Readable failures.
void PrintTo(const SpaceSyncState& state, std::ostream* out) { *out << platform::json::compact(to_json(state)); }
// gtest finds these overloads by argument-dependent lookup, so they have to stay in the namespace
// of the types they print.
void PrintTo(const SpaceProgressSnapshot& snapshot, std::ostream* out) {
  *out << platform::json::compact(to_json(snapshot));
}
}  // namespace halvex_desktop::sync_manager

namespace {

namespace fs = std::filesystem;
namespace progress = sync_core::progress;
using namespace std::chrono_literals;
using namespace halvex_desktop::sync_manager;
using desktop_test::LogCapture;
using halvex_desktop::desktop_config::DesktopSpaceConfig;
using platform::Status;
using platform::runtime::Async;
using sync_core::engine::EngineExit;
using sync_core::engine::make_exit_error;
using test_support::eventually;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// ---- scripted engines

struct EngineScript {
  std::vector<progress::ProgressEvent> records;  // sent as the run begins
  std::optional<Status> end;                     // none: runs until aborted
  bool build_fails = false;
  std::chrono::milliseconds release_delay{0};  // how long an aborted run takes to let go of its lock
};

// A run that sends its records and then finishes with `end`, without waiting for anything in
// between.
EngineScript ends(Status end, std::vector<progress::ProgressEvent> records = {}) {
  EngineScript script;
  script.records = std::move(records);
  script.end = std::move(end);
  return script;
}
// Leaves `end` unset, which is what keeps the run going after its records. The delay is served
// when the run's frame is destroyed, not while it runs.
EngineScript runs_until_aborted(std::vector<progress::ProgressEvent> records = {},
                                std::chrono::milliseconds release_delay = 0ms) {
  EngineScript script;
  script.records = std::move(records);
  script.release_delay = release_delay;
  return script;
}
EngineScript fails_to_build() {
  EngineScript script;
  script.build_fails = true;
  return script;
}

Status ends_ok() { return {}; }
Status ends_with(EngineExit exit) { return std::unexpected(make_exit_error(exit)); }
// The context is placed before the root: root "disco cheio" with context "criar pasta" is reported
// as "criar pasta: disco cheio".
Status ends_with_chain(std::string root, std::string context) {
  return std::unexpected(platform::Error(std::move(root)).add_context(std::move(context)));
}

// What the scripted engines and the take-over did, shared with the test.
class Book {
 public:
  // Scripts are used first in, first out: the first one pushed drives the first engine built, the
  // second one drives the engine of a recovery or a restart.
  void push(EngineScript script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  // Counts the build before looking at the queue, so `built()` gives the number of attempts,
  // including those that found no script or were told to fail.
  std::optional<EngineScript> next_script() {
    std::lock_guard lock(mutex_);
    ++built_;
    if (scripts_.empty()) return std::nullopt;
    EngineScript script = std::move(scripts_.front());
    scripts_.pop_front();
    return script;
  }
  // The time is read under the lock, so the order of the trace and the order of its times agree,
  // even with marks from several threads.
  void mark(std::string what) {
    std::lock_guard lock(mutex_);
    trace_.push_back({std::move(what), Clock::now()});
  }
  int built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }
  struct Mark {
    std::string what;
    Clock::time_point at;
  };
  // Returns a copy, so callers can walk it while runs keep adding marks.
  std::vector<Mark> trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  Lines trace_names() const {
    Lines out;
    for (const auto& mark : trace()) out.push_back(mark.what);
    return out;
  }
  // Gives the latest mark of that name, or nothing if there is none. With two runs marking
  // "released", it is the moment the slower one let go.
  std::optional<Clock::time_point> last_at(std::string_view what) const {
    std::optional<Clock::time_point> found;
    for (const auto& mark : trace()) {
      if (mark.what == what) found = mark.at;
    }
    return found;
  }

  // Runs whose frame still exists, including those that were aborted and are still sitting out
  // their release delay.
  std::atomic<int> live_runs{0};
  std::atomic<int> takeovers{0};

 private:
  mutable std::mutex mutex_;
  std::deque<EngineScript> scripts_;
  int built_ = 0;
  std::vector<Mark> trace_;
};

// Lives in the run's frame: the run counts as holding its lock until the frame is gone.
class RunHold {
 public:
  RunHold(std::shared_ptr<Book> book, std::chrono::milliseconds release_delay)
      : book_(std::move(book)), release_delay_(release_delay) {
    ++book_->live_runs;
  }
  // Sleeps, marks, then lowers the count. Once `live_runs` reads 0, the "released" mark is in the
  // trace and its time can be compared. The sleep blocks the thread that destroys the frame, as a
  // slow clean-up would.
  ~RunHold() {
    std::this_thread::sleep_for(release_delay_);
    book_->mark("released");
    --book_->live_runs;
  }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

 private:
  std::shared_ptr<Book> book_;
  std::chrono::milliseconds release_delay_;
};

// Book, script and sender are taken by value, so the coroutine's frame owns them and they stay
// valid even if the engine object goes away first.
Async<Status> scripted_run(std::shared_ptr<Book> book, EngineScript script, sync_core::engine::ProgressSender sender) {
  // Must come before anything that can end or suspend the run, so that every way out, a result or
  // an abort, passes through the release.
  const RunHold hold(book, script.release_delay);
  for (auto& record : script.records) sender->try_send(std::move(record));
  if (script.end) co_return std::move(*script.end);
  for (;;) {
    auto forever = platform::runtime::sleep_for(1h);
    co_await std::move(forever);
  }
}

class ScriptedEngine final : public SpaceEngine {
 public:
  ScriptedEngine(std::shared_ptr<Book> book, EngineScript script, sync_core::engine::ProgressSender sender)
      : book_(std::move(book)),
        script_(std::move(script)),
        sender_(std::move(sender)),
        strand_(platform::runtime::Runtime::shared().make_strand()) {}
  platform::runtime::Executor strand() const override { return strand_; }
  // Moves the script out, so an engine can be run once only; a second run needs a second engine,
  // which is also how the lock recovery goes about it.
  Async<Status> run() override { return scripted_run(book_, std::move(script_), sender_); }

 private:
  std::shared_ptr<Book> book_;
  EngineScript script_;
  sync_core::engine::ProgressSender sender_;
  platform::runtime::Executor strand_;
};

// Makes the factory given to the manager. Each call takes the next script and leaves a "built"
// mark, even when the build then fails. An empty queue is answered with an error, so a build the
// test did not plan for shows up as a failed start or run.
EngineFactory scripted_factory(std::shared_ptr<Book> book, std::chrono::milliseconds build_time = 0ms) {
  return [book, build_time](sync_core::config::SyncConfig, std::string,
                            sync_core::engine::ProgressSender sender) -> platform::Result<std::unique_ptr<SpaceEngine>> {
    // Served before the script is taken, so a slow build keeps other starts waiting or racing
    // while `built()` has not moved yet.
    std::this_thread::sleep_for(build_time);
    auto script = book->next_script();
    book->mark("built");
    if (!script) return platform::fail("no script left");
    if (script->build_fails) return platform::fail(platform::Error("sem espaço").add_context("abrir base de estado"));
    return std::make_unique<ScriptedEngine>(book, std::move(*script), std::move(sender));
  };
}

// ---- the page and the desktop, recorded

class RecordingSink final : public halvex_desktop::events::HostSink {
 public:
  struct Emitted {
    std::string name;
    std::string payload;
    std::optional<SpaceSyncState> state;  // the space's run state as read when a run's end arrived
  };

  // Kept as a weak pointer, so the sink does not keep the manager alive.
  void watch(std::shared_ptr<SyncManager> manager) { manager_ = manager; }
  // The next "sync:progress" blocks until release_progress().
  void hold_progress() { hold_.emplace(); }
  void release_progress() { hold_->set_value(); }

  // May be called from several threads at once, by a run's forwarder and by its runner, so the
  // list is touched under the mutex only.
  void emit(std::string_view event, std::string payload_json) override {
    Emitted emitted{std::string(event), std::move(payload_json), std::nullopt};
    // Reads the manager's state from inside the event. If the manager sent the event before
    // writing the end, the state kept here would still say running, and the table test would fail.
    if (event == "sync:stopped" || event == "sync:error") {
      auto manager = manager_.lock();
      auto payload = platform::json::parse(emitted.payload);
      if (manager && payload) emitted.state = manager->snapshot((*payload)["space_id"].get<std::string>());
    }
    // `exchange` lets exactly one progress event through to the wait; later ones pass freely. That
    // also keeps `get_future()` to a single call, as a promise hands out its future only once.
    const bool wait = event == "sync:progress" && hold_ && !held_.exchange(true);
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(emitted));
    }
    // Waits after the event has been stored and the mutex released, so a test can still read the
    // sink while the forwarder is held here.
    if (wait) hold_->get_future().wait();
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(title + " | " + body);
  }

  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  Lines names() const {
    Lines out;
    for (const auto& event : events()) out.push_back(event.name);
    return out;
  }
  Lines notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Returns the first event of that name; later ones of the same name are reachable through
  // `events()` only.
  std::optional<Emitted> find(std::string_view name) const {
    for (auto& event : events()) {
      if (event.name == name) return event;
    }
    return std::nullopt;
  }
  bool saw(std::string_view name) const { return find(name).has_value(); }

 private:
  std::weak_ptr<SyncManager> manager_;
  std::optional<std::promise<void>> hold_;
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
  Lines notices_;
};

// The service address and the folder lead nowhere on purpose: the scripted factory ignores the
// configuration it is given, so nothing connects or touches the disk through them.
DesktopSpaceConfig space(std::string id, std::string name = "Pasta") {
  return DesktopSpaceConfig{std::move(id), std::move(name), "Equipa", "http://127.0.0.1:1", "/nonexistent/sync", 30};
}

// The members are public because the stop cases reach them through a reference to this base class,
// which protected members would not allow from inside a test's own class.
class SyncManagerTest : public testing::Test {
 public:
  void SetUp() override { make_manager({}); }

  // Replaces the manager with one wired to the current `book_` and `sink_`. A test that wants a
  // fresh book or sink must assign them first, since the factory, the take-over and the sink's
  // link to the manager are all set up here.
  void make_manager(HostTimings timings, std::chrono::milliseconds build_time = 0ms) {
    Dependencies dependencies;
    dependencies.engine_factory = scripted_factory(book_, build_time);
    halvex_desktop::daemon::DaemonUnit::Operations unit;
    // The book is copied in, so a late take-over still writes to the book of its own manager. The
    // gate is read through `this` when the take-over runs, so it must not be replaced while one is
    // waiting on it.
    unit.stop_for_takeover = [book = book_, this] {
      book->mark("takeover");
      ++book->takeovers;
      if (takeover_gate_) takeover_gate_->wait();
      book->mark("takeover done");
    };
    dependencies.daemon_unit = std::make_shared<const halvex_desktop::daemon::DaemonUnit>(
        halvex_desktop::daemon::Options{}, std::move(unit));
    dependencies.timings = timings;
    manager_ = SyncManager::create(std::move(dependencies));
    sink_->watch(manager_);
  }

  // Opens a gate left closed, stops every space, then waits until no run is live. The runs and the
  // take-over use this fixture's objects, so they have to be through before it is destroyed.
  void TearDown() override {
    // A latch must not be counted below zero, so the gate is opened only if the test has not done
    // so already.
    if (takeover_gate_ && !takeover_gate_->try_wait()) takeover_gate_->count_down();
    for (const auto& state : manager_->snapshot_all()) manager_->stop(state.space_id);
    EXPECT_TRUE(eventually([&] { return book_->live_runs == 0; })) << "a run outlived its stop";
    if (HasFailure()) {
      for (const auto& line : log_.lines()) fmt::print(stderr, "{}\n", line);
    }
  }

  // Reports a failed start with its whole error chain and carries on with a default state, so a
  // test goes on to its own checks instead of throwing on an empty result.
  SpaceSyncState start(std::string id = "s1", std::string name = "Pasta") {
    auto started = manager_->start(sink_, space(std::move(id), std::move(name)), "tok");
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    return started.value_or(SpaceSyncState{});
  }

  // Runs the manager's coroutine on a strand of its own and blocks the test thread until it is
  // done, so the time after this call is the time the hand-over returned.
  void hand_over() {
    boost::asio::co_spawn(platform::runtime::Runtime::shared().make_strand(), manager_->stop_all_for_daemon_handover(),
                          boost::asio::use_future)
        .get();
  }

  // True for either kind of end. It does not wait for the notice that may follow the event, so
  // tests that count notices wait for those separately.
  bool run_ended() {
    return eventually([&] { return sink_->saw("sync:stopped") || sink_->saw("sync:error"); });
  }

  std::shared_ptr<Book> book_ = std::make_shared<Book>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<SyncManager> manager_;
  std::optional<std::latch> takeover_gate_;
  LogCapture log_;
};

// ---- how a run ends

struct EndCase {
  // One row: the scripts used in turn, then what the page, the entry, the user and the log must
  // show, and how often the daemon was asked to stop.
  std::string name;
  std::vector<EngineScript> scripts;
  std::string event;
  std::string payload;
  SyncStatus status;
  std::optional<std::string> last_error;
  Lines notices;
  Lines log;
  int takeovers;
};

TEST_F(SyncManagerTest, EachEndOfARunIsWrittenBeforeItsEventAndToldAsTheTableSays) {
  const std::string started_notice = "Halvex | Sincronização iniciada — Pasta";
  const std::string auth_message = "Token de sincronização expirou — re-autentica no painel.";
  const std::string lock_recovery = "INFO 🔧 [halvex] space=s1 lock ocupado (PID Some(4242)) — parar systemd e repetir";
  const std::string still_busy_5151 =
      "outro processo (PID 5151) já sincroniza este space — termina-o e volta a iniciar a sincronização.";
  const std::string still_busy_unknown =
      "outro processo já sincroniza este space — termina-o e volta a iniciar a sincronização.";
  const std::vector<EndCase> cases = {
      {"success", {ends(ends_ok())}, "sync:stopped", R"({"space_id":"s1"})", SyncStatus::kIdle, std::nullopt,
       {started_notice}, {"INFO 🟢 sync iniciado: space=s1", "INFO ⚪ sync terminado: space=s1"}, 0},
      // Nobody syncs the space: a failure naming the holder of the second run's lock.
      {"lock busy after the one recovery",
       {ends(ends_with(EngineExit::LockBusy{4242})), ends(ends_with(EngineExit::LockBusy{5151}))}, "sync:error",
       R"({"message":")" + still_busy_5151 + R"(","space_id":"s1"})", SyncStatus::kFailed, still_busy_5151,
       {started_notice, "Halvex — falha de sync | Pasta: " + still_busy_5151},
       {"INFO 🟢 sync iniciado: space=s1", lock_recovery,
        "WARN 🔴 [halvex] space=s1 lock ainda ocupado após recuperação — " + still_busy_5151},
       1},
      {"lock busy after the one recovery, holder unknown",
       {ends(ends_with(EngineExit::LockBusy{4242})), ends(ends_with(EngineExit::LockBusy{std::nullopt}))},
       "sync:error", R"({"message":")" + still_busy_unknown + R"(","space_id":"s1"})", SyncStatus::kFailed,
       still_busy_unknown, {started_notice, "Halvex — falha de sync | Pasta: " + still_busy_unknown},
       {"INFO 🟢 sync iniciado: space=s1", lock_recovery,
        "WARN 🔴 [halvex] space=s1 lock ainda ocupado após recuperação — " + still_busy_unknown},
       1},
      {"authentication failed", {ends(ends_with(EngineExit::AuthFailed{}))}, "sync:error",
       R"({"message":"Token de sincronização expirou — re-autentica no painel.","space_id":"s1"})",
       SyncStatus::kFailed, auth_message, {started_notice, "Halvex — falha de sync | Pasta: " + auth_message},
       {"INFO 🟢 sync iniciado: space=s1", "WARN 🔴 sync terminou: space=s1 status=Failed msg=" + auth_message}, 0},
      {"shutdown", {ends(ends_with(EngineExit::Shutdown{}))}, "sync:error",
       R"({"message":"Sincronização parada.","space_id":"s1"})", SyncStatus::kIdle, "Sincronização parada.",
       {started_notice},
       {"INFO 🟢 sync iniciado: space=s1", "WARN 🔴 sync terminou: space=s1 status=Idle msg=Sincronização parada."},
       0},
      {"another error, its whole chain", {ends(ends_with_chain("disco cheio", "criar pasta"))}, "sync:error",
       R"({"message":"criar pasta: disco cheio","space_id":"s1"})", SyncStatus::kFailed, "criar pasta: disco cheio",
       {started_notice, "Halvex — falha de sync | Pasta: criar pasta: disco cheio"},
       {"INFO 🟢 sync iniciado: space=s1", "WARN 🔴 sync terminou: space=s1 status=Failed msg=criar pasta: disco cheio"},
       0},
      {"the recovery's engine cannot be built",
       {ends(ends_with(EngineExit::LockBusy{4242})), fails_to_build()}, "sync:error",
       R"({"message":"abrir base de estado: sem espaço","space_id":"s1"})", SyncStatus::kFailed,
       "abrir base de estado: sem espaço", {started_notice, "Halvex — falha de sync | Pasta: abrir base de estado: sem espaço"},
       {"INFO 🟢 sync iniciado: space=s1", lock_recovery,
        "WARN 🔴 sync terminou: space=s1 status=Failed msg=abrir base de estado: sem espaço"},
       1},
  };
  // Each row gets its own book, sink and manager, so no events, counts or entries carry over from
  // the row before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book_ = std::make_shared<Book>();
    sink_ = std::make_shared<RecordingSink>();
    // A short pause after the take-over keeps the recovery rows quick; rows without a busy lock
    // never reach it.
    make_manager({.lock_recovery_wait = 20ms});
    for (const auto& script : c.scripts) book_->push(script);
    log_.clear();

    const SpaceSyncState fresh = start();
    EXPECT_EQ(fresh.status, SyncStatus::kRunning);
    ASSERT_TRUE(run_ended());
    // The end's notice comes after its event and the frame may go later still, so both are awaited
    // before the lists are compared. At least as many notices are enough here; the exact list is
    // checked below.
    ASSERT_TRUE(eventually([&] { return sink_->notices().size() >= c.notices.size() && book_->live_runs == 0; }));

    EXPECT_EQ(sink_->names(), (Lines{"sync:started", c.event}));
    EXPECT_EQ(sink_->events().front().payload, R"({"space_id":"s1"})");
    const auto end = sink_->find(c.event);
    EXPECT_EQ(end->payload, c.payload);
    ASSERT_TRUE(end->state.has_value());
    EXPECT_EQ(end->state->status, c.status);
    EXPECT_EQ(end->state->last_error, c.last_error);
    // The start time is that of the first run, also in the rows where a recovery built a second
    // engine: to the page it is one and the same sync.
    EXPECT_EQ(end->state->started_at, fresh.started_at);
    // A refused token is the service refusing the space: the card says so beside its failure.
    if (c.name == "authentication failed") {
      ASSERT_TRUE(end->state->service_problem.has_value());
      EXPECT_EQ(end->state->service_problem->message, halvex_desktop::sync_manager::kServiceRefusedMessage);
    } else {
      EXPECT_EQ(end->state->service_problem, std::nullopt);
    }
    EXPECT_EQ(sink_->notices(), c.notices);
    EXPECT_EQ(log_.messages(), c.log);
    EXPECT_EQ(book_->takeovers, c.takeovers);
    // The entry stays and keeps reporting the end until the space is stopped or started again.
    EXPECT_EQ(manager_->snapshot("s1").status, c.status);
    EXPECT_EQ(manager_->snapshot_all().size(), 1u);
  }
}

TEST_F(SyncManagerTest, TheRecoveryStopsTheDaemonThenASecondEngineSyncsOnWithoutANewAnnouncement) {
  make_manager({.lock_recovery_wait = 30ms});
  book_->push(ends(ends_with(EngineExit::LockBusy{std::nullopt})));
  book_->push(runs_until_aborted({progress::FileDone{"s1", "a.md", "v1", 3, false}}));
  start();
  // Two builds with one live run means the first engine has released and the second is the one
  // running.
  ASSERT_TRUE(eventually([&] { return book_->built() == 2 && book_->live_runs == 1; }));
  ASSERT_TRUE(eventually([&] { return sink_->names().size() == 2; }));

  // The first run let go of the lock before the daemon was stopped, the second engine was built
  // only once the stop had finished and the wait was over.
  EXPECT_EQ(book_->trace_names(), (Lines{"built", "released", "takeover", "takeover done", "built"}));
  const auto takeover_done = *book_->last_at("takeover done");
  const auto second_built = book_->trace().back().at;
  // The mark is set just before the take-over returns and the wait begins after that, so the
  // measured gap can be longer than the 30 ms but never shorter.
  EXPECT_GE(second_built - takeover_done, 30ms);
  EXPECT_EQ(sink_->names(), (Lines{"sync:started", "sync:progress"}));
  EXPECT_EQ(sink_->notices(), (Lines{"Halvex | Sincronização iniciada — Pasta"}));
  EXPECT_EQ(manager_->snapshot("s1").status, SyncStatus::kRunning);
  EXPECT_EQ(log_.messages(), (Lines{"INFO 🟢 sync iniciado: space=s1",
                                    "INFO 🔧 [halvex] space=s1 lock ocupado (PID None) — parar systemd e repetir"}));
}

// ---- stops

struct StopCase {
  std::string name;
  // Takes the fixture rather than the book, because each round replaces the book and the check
  // must look at the current one.
  std::function<bool(SyncManagerTest&)> reached;  // the runner waits where the stop should find it
};

TEST_F(SyncManagerTest, AStopAtAnyWaitEndsTheRunSilentlyAndKeepsTheProgress) {
  const std::vector<StopCase> cases = {
      {"during the run", [](SyncManagerTest& t) { return t.book_->built() == 1 && t.book_->live_runs == 1; }},
      {"during the daemon take-over", [](SyncManagerTest& t) { return t.book_->takeovers == 1; }},
      {"during the wait after the take-over",
       [](SyncManagerTest& t) { return t.book_->last_at("takeover done").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case stops a live run. In the other two the first engine ends at once with a
    // busy lock, which sends the runner into the recovery, where the stop is to find it.
    const bool first_blocks = c.name == "during the run";
    book_ = std::make_shared<Book>();
    sink_ = std::make_shared<RecordingSink>();
    takeover_gate_.reset();
    // With a count of 1 the take-over stays blocked until the test opens the gate. In the third
    // case there is no gate, so it finishes at once and the runner sits in the 300 ms wait.
    if (c.name == "during the daemon take-over") takeover_gate_.emplace(1);
    make_manager({.lock_recovery_wait = 300ms});
    EngineScript first = runs_until_aborted({progress::FileDone{"s1", "a.md", "v1", 3, false}});
    if (!first_blocks) first.end = ends_with(EngineExit::LockBusy{7});
    book_->push(first);
    book_->push(runs_until_aborted());  // a second engine, should the recovery get that far

    start();
    ASSERT_TRUE(eventually([&] { return c.reached(*this); }));
    // The progress record travels on its own path, so reaching the wait does not prove it has
    // arrived. Stopping before it did would make the kept count below a matter of luck.
    ASSERT_TRUE(eventually([&] { return manager_->progress_snapshot("s1").synced_files == 1; }));
    log_.clear();
    manager_->stop("s1");
    // The stop has already returned by now, which shows that it does not wait for the blocked
    // take-over.
    if (takeover_gate_) takeover_gate_->count_down();  // the blocking job runs to its own end

    // The entry is gone as soon as `stop` returns, even if the run's frame is still being torn
    // down; that is why the live count is awaited separately.
    EXPECT_EQ(manager_->snapshot("s1"), default_state("s1"));
    ASSERT_TRUE(eventually([&] { return book_->live_runs == 0; }));
    // Longer than the recovery's wait: a runner that missed the abort would build its second
    // engine and announce an end by now.
    std::this_thread::sleep_for(450ms);
    // The second script was there to be taken, so 1 means the recovery really was cut off and not
    // merely left without an engine to build.
    EXPECT_EQ(book_->built(), 1);
    EXPECT_EQ(sink_->names(), (Lines{"sync:started", "sync:progress"}));
    EXPECT_EQ(sink_->notices().size(), 1u);
    EXPECT_EQ(manager_->progress_snapshot("s1").synced_files, 1u);
    EXPECT_EQ(log_.messages(), (Lines{"INFO ⏹️  sync abortado: space=s1"}));
  }
}

TEST_F(SyncManagerTest, StoppingAnUnknownSpaceDoesNothing) {
  manager_->stop("never");
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(platform::json::compact(to_json(manager_->snapshot("never"))),
            R"({"space_id":"never","status":"idle","started_at":null,"last_error":null,"total_files":null,)"
            R"("synced_files":0,"current_path":null,"service_problem":null})");
}

// ---- starts

TEST_F(SyncManagerTest, ConcurrentStartsOfOneSpaceBuildOneEngineThatAStopReaches) {
  make_manager({}, 30ms);  // a slow build widens the window between the check and the insert
  // One script for each start, so an extra build would succeed and show in the count instead of
  // failing for lack of a script.
  for (int i = 0; i < 8; ++i) book_->push(runs_until_aborted());
  constexpr int kStarts = 8;
  std::latch go(kStarts);
  std::vector<std::optional<SpaceSyncState>> results(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have arrived, so the starts really overlap.
      go.arrive_and_wait();
      auto started = manager_->start(sink_, space("s1"), "tok");
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; a
      // failed start leaves its slot empty and is caught below.
      if (started) results[i] = *started;
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(book_->built(), 1);
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, SyncStatus::kRunning);
  }
  // The starts return before the run has necessarily begun, so the live run is awaited before it
  // is stopped.
  ASSERT_TRUE(eventually([&] { return book_->live_runs == 1; }));
  manager_->stop("s1");
  EXPECT_TRUE(eventually([&] { return book_->live_runs == 0; }));
  // Seven of the eight starts only answered with the existing run, so the page heard of a single
  // start.
  EXPECT_EQ(sink_->names(), (Lines{"sync:started"}));
}

TEST_F(SyncManagerTest, AStartWhileRunningAnswersTheRunsStateWithItsCounters) {
  book_->push(runs_until_aborted({progress::SkeletonReady{"s1", {{"a.md", "v1", 1, std::nullopt}}, 0},
                           progress::FileDone{"s1", "a.md", "v1", 1, false}}));
  const SpaceSyncState first = start();
  // Three events are the start, the skeleton and one finished file. Each reaches the sink after
  // the state was updated, so the counters below are already in place.
  ASSERT_TRUE(eventually([&] { return sink_->names().size() == 3; }));
  const SpaceSyncState again = start();
  EXPECT_EQ(again.started_at, first.started_at);
  EXPECT_EQ(again.total_files, 1u);
  EXPECT_EQ(again.synced_files, 1u);
  EXPECT_EQ(book_->built(), 1);
  EXPECT_EQ(sink_->names(), (Lines{"sync:started", "sync:skeleton", "sync:progress"}));
}

TEST_F(SyncManagerTest, ARestartAfterAnEndedRunReplacesItAndTheOldRunWritesNothingIntoTheNew) {
  // The old run's forwarder is still on its first record when the run ends and the space is
  // started again; its second record belongs to the old start.
  book_->push(ends(ends_with_chain("disco cheio", "criar pasta"),
                   {progress::FileDone{"s1", "a.md", "v1", 1, false}, progress::FileDone{"s1", "b.md", "v1", 1, false}}));
  book_->push(runs_until_aborted());
  sink_->hold_progress();
  start();
  // The second notice is the failure's. The runner gets this far even though the forwarder is
  // blocked in the sink: the end of a run does not wait for its progress to drain.
  ASSERT_TRUE(eventually([&] { return sink_->notices().size() == 2; }));
  EXPECT_EQ(manager_->snapshot("s1").status, SyncStatus::kFailed);
  std::this_thread::sleep_for(50ms);  // the runner's last step is that notice: let its task end
  log_.clear();

  const SpaceSyncState restarted = start();
  EXPECT_EQ(restarted.status, SyncStatus::kRunning);
  EXPECT_EQ(restarted.last_error, std::nullopt);
  EXPECT_EQ(restarted.synced_files, 0u);
  EXPECT_EQ(log_.messages().front(), "INFO 🧹 [halvex] runtime space=s1 removido (motor terminado) antes de novo start");
  sink_->release_progress();
  ASSERT_TRUE(eventually([&] { return book_->live_runs == 1; }));
  std::this_thread::sleep_for(100ms);  // room for the old forwarder's second record

  // The first record was counted before the restart and wiped by the reset; the second, for b.md,
  // came through after it and was dropped. Were it folded in, this would show one synced file of a
  // run that is over.
  EXPECT_EQ(manager_->progress_snapshot("s1"), empty_snapshot("s1"));
  EXPECT_EQ(manager_->snapshot("s1").synced_files, 0u);
  EXPECT_EQ(manager_->snapshot("s1").status, SyncStatus::kRunning);
  // The forwarder's record and the runner's end race each other to the page.
  Lines names = sink_->names();
  std::sort(names.begin(), names.end());
  // A single progress event: the old forwarder's second record was kept from the page as well as
  // from the snapshot.
  EXPECT_EQ(names, (Lines{"sync:error", "sync:progress", "sync:started", "sync:started"}));
}

TEST_F(SyncManagerTest, AFailedBuildAddsNoEntryAndLeavesTheSnapshotReset) {
  book_->push(ends(ends_ok(), {progress::FileDone{"s1", "a.md", "v1", 1, false}}));
  book_->push(fails_to_build());
  start();
  ASSERT_TRUE(eventually([&] { return sink_->saw("sync:stopped"); }));
  // Makes sure there is a count of 1 to be wiped; otherwise the reset checked below could pass on
  // a snapshot that was empty all along.
  ASSERT_TRUE(eventually([&] { return manager_->progress_snapshot("s1").synced_files == 1; }));

  auto failed = manager_->start(sink_, space("s1"), "tok");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "criar SyncEngine: abrir base de estado: sem espaço");
  EXPECT_EQ(manager_->snapshot("s1"), default_state("s1"));
  // The entry of the ended first run is gone too: a start clears it away before building, so a
  // failed build leaves the space with no entry at all rather than with the old one.
  EXPECT_TRUE(manager_->snapshot_all().empty());
  EXPECT_EQ(manager_->progress_snapshot("s1"), empty_snapshot("s1"));
}

// ---- the hand-over to the daemon

TEST_F(SyncManagerTest, TheHandOverReturnsOnlyAfterEveryAbortedRunLetGoAndTheSettlingWait) {
  make_manager({.handover_settle = 100ms});
  // Both runs take 150 ms to let go, so a hand-over that only aborted them and settled for 100 ms
  // would return with runs still live.
  book_->push(runs_until_aborted({}, 150ms));
  book_->push(runs_until_aborted({}, 150ms));
  start("s1");
  start("s2");
  ASSERT_TRUE(eventually([&] { return book_->live_runs == 2; }));
  log_.clear();

  hand_over();
  const auto returned = Clock::now();

  EXPECT_EQ(book_->live_runs, 0);
  const auto released = book_->last_at("released");
  ASSERT_TRUE(released.has_value());
  // Measured from the later of the two releases, which shows that the settling begins after the
  // last run has let go and not after the first.
  EXPECT_GE(returned - *released, 100ms);
  EXPECT_TRUE(manager_->snapshot_all().empty());
  EXPECT_EQ(log_.messages(), (Lines{"INFO [halvex] 🤝 handover ao daemon — engine s1 parado",
                                    "INFO [halvex] 🤝 handover ao daemon — engine s2 parado"}));
  // The hand-over is as silent as a stop: no end is announced for either space.
  EXPECT_EQ(sink_->names(), (Lines{"sync:started", "sync:started"}));
}

TEST_F(SyncManagerTest, TheHandOverStopsWaitingForARunThatHoldsOnPastTheLimit) {
  make_manager({.handover_settle = 1ms, .handover_abort_limit = 100ms});
  // The release takes fifteen times the limit, so a hand-over that waited it out is clearly told
  // apart from one that gave up after 100 ms.
  book_->push(runs_until_aborted({}, 1500ms));
  start("s1");
  ASSERT_TRUE(eventually([&] { return book_->live_runs == 1; }));
  log_.clear();

  hand_over();

  // The entry is dropped although the run still holds on; giving up the wait does not bring the
  // space back into the list.
  EXPECT_EQ(book_->live_runs, 1) << "the hand-over waited for the run past its limit";
  EXPECT_TRUE(manager_->snapshot_all().empty());
  EXPECT_EQ(log_.messages(), (Lines{"INFO [halvex] 🤝 handover ao daemon — engine s1 parado",
                                    "WARN [halvex] 🤝 handover ao daemon — engine s1 ainda não terminou após 100 ms"}));
  // The limit ends only the waiting. The run still finishes its release on its own, within a
  // deadline set well beyond its 1500 ms.
  EXPECT_TRUE(eventually([&] { return book_->live_runs == 0; }, 5s));
}

TEST_F(SyncManagerTest, StopAllEndsEveryEntryWhateverItsStatusAndKeepsTheProgress) {
  book_->push(runs_until_aborted({progress::FileDone{"s1", "a.md", "v1", 3, false}}));
  book_->push(ends(ends_with_chain("disco cheio", "escrever a.md")));
  start("s1");
  start("s2");
  ASSERT_TRUE(eventually([&] { return manager_->snapshot("s2").status == SyncStatus::kFailed; }));
  ASSERT_TRUE(eventually([&] { return manager_->progress_snapshot("s1").synced_files == 1; }));
  // The snapshots change before their events reach the sink: wait for both runs' start, s1's
  // progress and s2's end, so that only what follows the stop counts against it.
  ASSERT_TRUE(eventually([&] { return sink_->names().size() == 4; })) << ::testing::PrintToString(sink_->names());
  const std::size_t events_before = sink_->names().size();
  log_.clear();

  manager_->stop_all();

  EXPECT_TRUE(manager_->snapshot_all().empty());
  EXPECT_EQ(manager_->snapshot("s2"), default_state("s2"));
  EXPECT_TRUE(eventually([&] { return book_->live_runs == 0; }));
  Lines logged = log_.messages();
  // Sorted because the order in which the spaces are stopped is not what this test is about.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (Lines{"INFO ⏹️  sync abortado: space=s1", "INFO ⏹️  sync abortado: space=s2"}));
  EXPECT_EQ(manager_->progress_snapshot("s1").synced_files, 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink_->names().size(), events_before) << "a stopped run told the page something";
  manager_->stop_all();
  // Still the two lines from the first call: once the entries are gone, another call logs nothing.
  EXPECT_EQ(log_.messages().size(), 2u) << "nothing was left to stop";
}

// Uses the manager from `SetUp`, so the settling time is the default one. It is served even
// without a run to wait for, and no line is logged.
TEST_F(SyncManagerTest, TheHandOverWithNothingRunningStillSettles) {
  const auto begun = Clock::now();
  hand_over();
  EXPECT_GE(Clock::now() - begun, 200ms);
  EXPECT_TRUE(log_.lines().empty());
}

// ---- progress folds and forwarding

TEST(ProgressFolds, SnapshotAndRunStateFoldEachRecordAsThePageExpects) {
  using progress::FileCancelled;
  using progress::FileDone;
  using progress::FileFailed;
  using progress::FileStarted;
  using progress::PhaseDone;
  using progress::SkeletonReady;
  SpaceProgressSnapshot snapshot = empty_snapshot("s1");
  SpaceSyncState state = default_state("s1");
  // Feeds each record to both folds, so the places where the snapshot and the run state count
  // differently show up side by side.
  const auto apply = [&](const progress::ProgressEvent& event) {
    apply_event_to_snapshot(snapshot, event);
    update_state_with_event(state, event);
  };

  // Every listed path starts as pending, whether or not its entry has a hash.
  apply(SkeletonReady{"s1", {{"a", "1", 1, std::nullopt}, {"b", "1", 1, std::nullopt}, {"c", "1", 1, "h"}}, 2});
  EXPECT_EQ(snapshot.statuses, (std::map<std::string, PathStatus>{
                                   {"a", PathStatus::kPending}, {"b", PathStatus::kPending}, {"c", PathStatus::kPending}}));
  EXPECT_EQ(snapshot.total_files, 3u);
  EXPECT_EQ(snapshot.dirs_created, 2u);
  EXPECT_EQ(state.total_files, 3u);

  apply(FileStarted{"s1", "a"});
  EXPECT_EQ(snapshot.current_path, "a");
  EXPECT_EQ(state.current_path, "a");
  apply(FileDone{"s1", "a", "2", 1, false});
  apply(FileDone{"s1", "a", "2", 1, false});  // done twice: one path, two records
  // The snapshot counts the paths that are synced in its map, so a repeat changes nothing and
  // gives 1. The run state adds one for each record and gives 2.
  EXPECT_EQ(snapshot.synced_files, 1u);
  EXPECT_EQ(state.synced_files, 2u);
  EXPECT_EQ(snapshot.current_path, std::nullopt);
  EXPECT_EQ(state.current_path, std::nullopt);

  // A path missing from the skeleton is still taken into the map and counted, while `total_files`
  // keeps to the manifest.
  apply(FileDone{"s1", "outside", "1", 1, false});
  EXPECT_EQ(snapshot.statuses.at("outside"), PathStatus::kSynced);
  EXPECT_EQ(snapshot.synced_files, 2u);

  apply(FileStarted{"s1", "b"});
  apply(FileFailed{"s1", "c", "refused"});  // not the current path: it stays
  EXPECT_EQ(snapshot.current_path, "b");
  EXPECT_EQ(state.current_path, "b");

  apply(FileCancelled{"s1", "outside", 0});  // a synced path leaves the count with the map
  EXPECT_FALSE(snapshot.statuses.contains("outside"));
  EXPECT_EQ(snapshot.synced_files, 1u);

  // Only the end of the "live" phase clears the current path; a remote poll that ends while b is
  // under way leaves it alone.
  apply(PhaseDone{"s1", "poll_remote", 0, 0, 0});
  EXPECT_EQ(snapshot.current_path, "b");

  // A second skeleton (the recovery's engine) replaces the manifest and keeps every status.
  apply(SkeletonReady{"s1", {{"a", "2", 1, std::nullopt}, {"d", "1", 1, std::nullopt}}, 0});
  EXPECT_EQ(snapshot.total_files, 2u);
  EXPECT_EQ(snapshot.statuses.at("c"), PathStatus::kFailed);
  EXPECT_EQ(snapshot.statuses.at("d"), PathStatus::kPending);

  // Reaching "live" turns what is pending into synced, so d changes, while b stays syncing and c
  // stays failed. With a and d synced, the snapshot's count is 2.
  apply(PhaseDone{"s1", "live", 0, 0, 0});
  EXPECT_EQ(snapshot.statuses, (std::map<std::string, PathStatus>{{"a", PathStatus::kSynced},
                                                                   {"b", PathStatus::kSyncing},
                                                                   {"c", PathStatus::kFailed},
                                                                   {"d", PathStatus::kSynced}}));
  EXPECT_EQ(snapshot.synced_files, 2u);
  EXPECT_EQ(snapshot.current_path, std::nullopt);
  EXPECT_EQ(state.synced_files, 3u);  // 3 records done, raised to the 2 known files only if larger
  EXPECT_EQ(state.current_path, std::nullopt);

  EXPECT_EQ(platform::json::compact(to_json(snapshot)),
            R"({"space_id":"s1","manifest":[{"path":"a","version":"2","size":1,"hash":null},)"
            R"({"path":"d","version":"1","size":1,"hash":null}],)"
            R"("statuses":{"a":"synced","b":"syncing","c":"failed","d":"synced"},)"
            R"("total_files":2,"synced_files":2,"current_path":null,"dirs_created":0})");
}

// A space of thousands of files: every path once, in the map's order, with its own status.
TEST(ProgressFolds, ASnapshotOfManyFilesListsEveryStatusOnceInPathOrder) {
  SpaceProgressSnapshot snapshot = empty_snapshot("s1");
  progress::SkeletonReady skeleton{"s1", {}, 100};
  constexpr int kFiles = 12'000;
  // Filled from the highest number down, so the manifest's order differs from the map's and a
  // listing that simply followed the manifest would be caught. Entry 0 is file 11999.
  for (int i = kFiles - 1; i >= 0; --i) {
    skeleton.entries.push_back({"d" + std::to_string(i % 100) + "/f" + std::to_string(i), "1", 4096, std::nullopt});
  }
  apply_event_to_snapshot(snapshot, skeleton);
  // Marks entries 0, 3, 6 and so on as done. Entry 1 then fails and entry 2 is left pending, so
  // the three checks at the end each see a different status.
  for (int i = 0; i < kFiles; i += 3) apply_event_to_snapshot(snapshot, progress::FileDone{"s1", skeleton.entries[i].path, "1", 1, false});
  apply_event_to_snapshot(snapshot, progress::FileFailed{"s1", skeleton.entries[1].path, "recusado"});

  const auto parsed = platform::json::Json::parse(platform::json::compact(to_json(snapshot)));
  const auto& statuses = parsed.at("statuses");
  // Has to stop the test on a mismatch: the loop moves `expected` along with the parsed statuses,
  // and with more of those it would run past the end of the map.
  ASSERT_EQ(statuses.size(), snapshot.statuses.size());
  auto expected = snapshot.statuses.begin();
  for (const auto& [path, status] : statuses.items()) {
    ASSERT_EQ(path, expected->first);
    EXPECT_EQ(status, json_name(expected->second)) << path;
    ++expected;
  }
  EXPECT_EQ(statuses.at(skeleton.entries[0].path), "synced");
  EXPECT_EQ(statuses.at(skeleton.entries[1].path), "failed");
  EXPECT_EQ(statuses.at(skeleton.entries[2].path), "pending");
  EXPECT_EQ(parsed.at("manifest").size(), static_cast<std::size_t>(kFiles));
}

TEST(ProgressFolds, LiveRaisesTheRunStateToTheKnownFileCount) {
  SpaceSyncState state = default_state("s1");
  state.total_files = 4;
  state.synced_files = 1;
  update_state_with_event(state, progress::PhaseDone{"s1", "live", 0, 0, 0});
  // The count goes from 1 up to the 4 known files: files that needed no transfer sent no record of
  // their own, so the sum of records can lag behind.
  EXPECT_EQ(state.synced_files, 4u);
}

// The function returns whether the state changed, so repeated polls with the same outcome answer
// false. The last number of the record is the one that tells a failed poll (1) from a good one
// (0).
TEST(ProgressFolds, ARemotePollSetsTheServiceProblemOnceAndAGoodReadClearsIt) {
  SpaceSyncState state = default_state("s1");
  const progress::PhaseDone failed_poll{"s1", "poll_remote", 0, 0, 1};
  const progress::PhaseDone good_poll{"s1", "poll_remote", 0, 0, 0};
  // A good read with no problem on record has nothing to clear, so it reports no change.
  EXPECT_FALSE(update_service_problem(state, good_poll, "2026-01-01T10:00:00Z"));
  EXPECT_TRUE(update_service_problem(state, failed_poll, "2026-01-01T10:00:00Z"));
  // Since when: the first failure, however many follow.
  EXPECT_FALSE(update_service_problem(state, failed_poll, "2026-01-01T10:00:30Z"));
  EXPECT_EQ(state.service_problem,
            (ServiceProblem{std::string(halvex_desktop::sync_manager::kServiceUnreachableMessage), "2026-01-01T10:00:00Z"}));
  EXPECT_EQ(platform::json::compact(to_json(state)).find(R"("service_problem":{"message":")") != std::string::npos, true);
  // Downloads that failed are no word on the service.
  EXPECT_FALSE(update_service_problem(state, progress::PhaseDone{"s1", "pull_manifest", 3, 0, 3}, "x"));
  EXPECT_FALSE(update_service_problem(state, progress::Warning{"aviso"}, "x"));
  EXPECT_TRUE(state.service_problem.has_value());
  EXPECT_TRUE(update_service_problem(state, good_poll, "2026-01-01T10:01:00Z"));
  EXPECT_EQ(state.service_problem, std::nullopt);
}

TEST(ProgressFolds, OnlyRecordsOfChangedFilesMarkTheTree) {
  // What decides is whether something on disk may have changed, not the kind of record alone: a
  // finished file counts only if it was transferred, and a remote poll only if its counts are not
  // zero.
  const std::vector<std::pair<progress::ProgressEvent, bool>> cases = {
      {progress::FileDone{"s1", "a", "2", 1, false}, true},
      {progress::FileDone{"s1", "a", "2", 1, true}, false},  // nothing transferred
      {progress::PhaseDone{"s1", "poll_remote", 2, 2, 0}, true},
      {progress::PhaseDone{"s1", "poll_remote", 0, 0, 0}, false},
      {progress::PhaseDone{"s1", "live", 5, 5, 0}, false},
      {progress::Warning{"Regressão de conteúdo detectada"}, true},
      {progress::FileCancelled{"s1", "a", 3}, true},
      {progress::SkeletonReady{"s1", {}, 2}, true},
      {progress::FileStarted{"s1", "a"}, false},
      {progress::FileChunkProgress{"s1", "a", 1, 2}, false},
  };
  for (const auto& [event, marks] : cases) {
    EXPECT_EQ(changes_files(event), marks) << progress::to_json(event);
  }
}

TEST(ProgressFolds, PageEventsByKind) {
  const std::vector<std::pair<progress::ProgressEvent, std::string>> cases = {
      {progress::SkeletonReady{"s1", {}, 0}, "sync:skeleton"},
      {progress::Warning{"pouco espaço"}, "sync:warning"},
      {progress::FileChunkProgress{"s1", "a", 1, 2}, "sync:progress"},
      {progress::PhaseDone{"s1", "poll_remote", 0, 0, 0}, "sync:progress"},
  };
  for (const auto& [event, name] : cases) EXPECT_EQ(page_event_for("s1", event).name, name);
  // The warning itself names no space, so the id passed in is added to the payload. Records that
  // carry their space are forwarded in their own JSON form, as the last check shows.
  EXPECT_EQ(page_event_for("s9", progress::Warning{"pouco espaço"}).payload_json,
            R"({"message":"pouco espaço","space_id":"s9"})");
  const progress::ProgressEvent done = progress::FileDone{"s1", "a", "v", 1, false};
  EXPECT_EQ(page_event_for("s1", done).payload_json, progress::to_json(done));
}

TEST_F(SyncManagerTest, RecordsChangeTheRunStateOnlyOnceTheEntryIsThereAndReachThePageAfterBoth) {
  book_->push(runs_until_aborted({progress::SkeletonReady{"s1", {{"a.md", "v1", 1, std::nullopt}}, 0},
                           progress::FileStarted{"s1", "a.md"}}));
  start();
  // The page hears of a record only after both the snapshot and the run state have taken it in.
  // Once the third event is there, both can be read without further waiting.
  ASSERT_TRUE(eventually([&] { return sink_->names().size() == 3; }));
  const SpaceSyncState state = manager_->snapshot("s1");
  EXPECT_EQ(state.total_files, 1u);
  EXPECT_EQ(state.current_path, "a.md");
  EXPECT_EQ(manager_->progress_snapshot("s1").statuses.at("a.md"), PathStatus::kSyncing);
}

// ---- a real engine against the loopback service

TEST(SyncManagerWithEngine, StartSyncsTheSpaceReportsProgressAndStopReleasesTheLock) {
  LogCapture log("halvex_desktop=info,sync_core=info");
  auto started = fake_service::FakeService::start();
  ASSERT_TRUE(started) << started.error().full();
  auto service = std::move(*started);
  ASSERT_TRUE(service->add_space(fake_service::SpaceSeed::named("notes", {"tok-notes"})));
  ASSERT_TRUE(service->put_file("notes", "docs/a.md", "olá\n"));

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path sync_dir = fs::path(home) / "sync-manager-engine" / "sync";
  // Clears what an earlier run may have left, so the file found at the end was downloaded by this
  // one.
  fs::remove_all(sync_dir.parent_path());

  auto sink = std::make_shared<RecordingSink>();
  // Created without scripted parts, so the manager builds its own engine, which talks to the
  // loopback service through the configured base URL.
  auto manager = SyncManager::create();
  sink->watch(manager);
  auto state = manager->start(sink, DesktopSpaceConfig{"notes", "Notas", "Equipa", service->base_url(),
                                                       sync_dir.string(), 30},
                              "tok-notes");
  ASSERT_TRUE(state) << state.error().full();

  // Looks for the phase inside the event payloads, since the end of a phase reaches the page as an
  // ordinary "sync:progress" event and the name alone would not tell.
  const auto live = [&] {
    for (const auto& event : sink->events()) {
      if (event.payload.find(R"("phase":"live")") != std::string::npos) return true;
    }
    return false;
  };
  // The deadline is generous because a real engine has to list, download and write before it goes
  // live. On a timeout the captured log is printed, as it is the only trace of where the engine
  // stood.
  ASSERT_TRUE(eventually(live, 20s)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(sink->names().front(), "sync:started");
  EXPECT_TRUE(sink->saw("sync:skeleton"));
  EXPECT_EQ(sink->notices(), (Lines{"Halvex | Sincronização iniciada — Notas"}));
  const SpaceProgressSnapshot snapshot = manager->progress_snapshot("notes");
  EXPECT_EQ(snapshot.total_files, 1u);
  EXPECT_EQ(snapshot.statuses.at("docs/a.md"), PathStatus::kSynced);
  EXPECT_EQ(snapshot.synced_files, 1u);
  EXPECT_EQ(manager->snapshot("notes").status, SyncStatus::kRunning);
  EXPECT_EQ(manager->snapshot("notes").total_files, 1u);
  EXPECT_TRUE(fs::exists(sync_dir / "docs/a.md"));
  // Checked while the engine runs; without it, the wait for the file to vanish would also pass if
  // no lock had ever been taken.
  EXPECT_TRUE(fs::exists(sync_core::space_lock::lock_path("notes")));

  manager->stop("notes");
  // `stop` returns before the engine has finished clearing up, so the lock file is awaited rather
  // than checked at once.
  EXPECT_TRUE(eventually([&] { return !fs::exists(sync_core::space_lock::lock_path("notes")); }, 5s));
  EXPECT_EQ(manager->snapshot("notes"), default_state("notes"));
  EXPECT_EQ(manager->progress_snapshot("notes").synced_files, 1u);
  // Checked after the lock was released, when the run is over: the stop was asked for, so no end
  // is announced.
  EXPECT_FALSE(sink->saw("sync:stopped"));
  EXPECT_FALSE(sink->saw("sync:error"));
}

}  // namespace
