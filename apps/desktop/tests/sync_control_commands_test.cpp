// Starting, stopping and reading spaces; hiding the window; quitting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "command_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"
#include "test_support/fake_tools.hpp"
#include "tool_scripts.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
using Clock = std::chrono::steady_clock;
namespace sm = halvex_desktop::sync_manager;

// A run that lasts until it is aborted and takes `release` to let go of its space lock.
struct RunBook {
  // Counts calls of the engine factory, raised before the token is looked at, so a build that
  // fails counts as well.
  std::atomic<int> built = 0;
  std::atomic<int> live = 0;
  // Steady-clock ticks of the latest release. It stays 0 until a run has let go.
  std::atomic<Clock::rep> released_at{0};
  std::chrono::milliseconds release{0};
};

// Plays the space lock: a run counts as live from the construction of this object until its
// destructor has sat out the release delay.
class LockHold {
 public:
  explicit LockHold(std::shared_ptr<RunBook> book) : book_(std::move(book)) { ++book_->live; }
  // The order matters: the delay comes first, then the time stamp, then the count. A test that
  // reads `live` as 0 can therefore rely on `released_at` being set and on the delay being over.
  ~LockHold() {
    std::this_thread::sleep_for(book_->release);
    book_->released_at = Clock::now().time_since_epoch().count();
    --book_->live;
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  std::shared_ptr<RunBook> book_;
};

// Never returns by itself. The hold is a local of the coroutine, so it is destroyed when an abort
// tears the frame down, and that is the moment the lock counts as released. The one-hour sleeps
// only give the abort a point to act on.
platform::runtime::Async<platform::Status> run_until_aborted(std::shared_ptr<RunBook> book) {
  const LockHold hold(book);
  for (;;) {
    auto forever = platform::runtime::sleep_for(1h);
    co_await std::move(forever);
  }
}

class HeldEngine final : public sm::SpaceEngine {
 public:
  explicit HeldEngine(std::shared_ptr<RunBook> book)
      : book_(std::move(book)), strand_(platform::runtime::Runtime::shared().make_strand()) {}
  platform::runtime::Executor strand() const override { return strand_; }
  platform::runtime::Async<platform::Status> run() override { return run_until_aborted(book_); }

 private:
  std::shared_ptr<RunBook> book_;
  platform::runtime::Executor strand_;
};

class SyncControlCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    book_ = std::make_shared<RunBook>();
    // `book_` has to exist by now: the engine factory keeps its own copy of the pointer and
    // dereferences it on the first build.
    rebuild(parts_with(quiet_parts()));
  }

  // `parts` with this suite's engines: held until aborted, or failing to build for the token
  // "unbuildable".
  halvex_desktop::AppParts parts_with(halvex_desktop::AppParts parts) {
    parts.engine_factory = [book = book_](sync_core::config::SyncConfig, std::string token,
                                          auto) -> platform::Result<std::unique_ptr<sm::SpaceEngine>> {
      ++book->built;
      // The context goes in front of the root error, so this reads "abrir base: disco cheio"
      // before the callers add their own parts.
      if (token == "unbuildable") return platform::fail(platform::Error("disco cheio").add_context("abrir base"));
      return std::make_unique<HeldEngine>(book);
    };
    parts.timings.handover_settle = 10ms;
    return parts;
  }

  // Saves the settings of one space and, if given, its token. Without a token the settings alone
  // are stored, which is the half-configured state the first test needs.
  void configure(const std::string& id, std::optional<std::string> token) {
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = id,
                                                             .space_name = "S",
                                                             .workspace_name = "W",
                                                             .api_url = service_->base_url(),
                                                             .sync_dir = (home() / id).string(),
                                                             .poll_interval_seconds = 30}));
    if (token) {
      ASSERT_TRUE(sync_core::config::save_space_token(id, *token));
    }
  }

  std::shared_ptr<RunBook> book_;
};

TEST_F(SyncControlCommands, AStartThatCannotReadItsSettingsOrTokenTouchesNeitherDaemonNorManager) {
  configure("no-token", std::nullopt);
  configure("blank-token", std::nullopt);
  // Written straight to the token file, because the case is about a file that exists but holds
  // only white space; it must be answered like a missing one.
  put_file(spaces() / "blank-token.token", "  \n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"never", "Configuração não encontrada para este space. Configure primeiro."},
      {"no-token", "Token não encontrado. Reconfigure o space."},
      {"blank-token", "Token não encontrado. Reconfigure o space."},
  };
  for (const auto& [id, text] : cases) {
    const auto reply = call("space_sync_start", Json{{"spaceId", id}});
    ASSERT_FALSE(reply) << id;
    EXPECT_EQ(reply.error(), text);
  }
  EXPECT_EQ(takeovers_.load(), 0);
  EXPECT_EQ(book_->built.load(), 0);
  EXPECT_EQ(call("space_sync_state_all").value(), Json::array());
}

TEST_F(SyncControlCommands, StartRunsOnceStopReturnsToTheDefaultState) {
  configure("s1", "tok-1");
  const auto first = call("space_sync_start", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("status"), "running");
  const auto again = call("space_sync_start", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("started_at"), first->at("started_at"));
  EXPECT_EQ(book_->built.load(), 1);
  // Two take-overs against one build: the second start asks for the take-over as well, although it
  // then answers with the run that is already there.
  EXPECT_EQ(takeovers_.load(), 2);
  EXPECT_EQ(call("space_sync_state_all").value().size(), 1u);

  EXPECT_EQ(call("space_sync_stop", Json{{"spaceId", "s1"}}).value(), Json(nullptr));
  const auto state = call("space_sync_state", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(state);
  EXPECT_EQ(platform::json::compact(*state),
            R"({"space_id":"s1","status":"idle","started_at":null,"last_error":null,"total_files":null,)"
            R"("synced_files":0,"current_path":null,"service_problem":null})");
  EXPECT_EQ(call("space_sync_manifest_snapshot", Json{{"spaceId", "s1"}}).value().at("space_id"), "s1");
  EXPECT_EQ(call("space_sync_stop", Json{{"spaceId", "never"}}).value(), Json(nullptr));
}

TEST_F(SyncControlCommands, AnEngineThatCannotBeBuiltAnswersTheWholeChain) {
  configure("s1", "unbuildable");
  const auto reply = call("space_sync_start", Json{{"spaceId", "s1"}});
  ASSERT_FALSE(reply);
  // Read from the left, each layer has put its context before the one below it: the command, the
  // manager, then the factory's own "abrir base" and its root error.
  EXPECT_EQ(reply.error(), "iniciar sync: criar SyncEngine: abrir base: disco cheio");
}

// With a tray the window hides behind its icon; without one, a hidden window would have no way back
// but starting the program again, so it is minimised.
TEST_F(SyncControlCommands, HidingHidesTheMainWindowWithATrayAndMinimisesItWithoutAndAnswersNull) {
  struct Case {
    bool tray;
    int hides;
    int minimises;
  };
  // Both cases share one window double, so its counters go back to 0 at the start of each round;
  // otherwise the second round would still see the hide of the first.
  for (const Case c : {Case{true, 1, 0}, Case{false, 0, 1}}) {
    app_->hides = 0;
    app_->minimises = 0;
    state_->tray_available = c.tray;
    EXPECT_EQ(call("window_hide").value(), Json(nullptr));
    EXPECT_EQ(app_->hides.load(), c.hides) << c.tray;
    EXPECT_EQ(app_->minimises.load(), c.minimises) << c.tray;
    EXPECT_FALSE(state_->quitting.load());
  }
}

TEST_F(SyncControlCommands, QuitStartsTheDaemonOnlyAfterTheAbortedRunsLetGoOfTheirLocks) {
  test_support::FakeTools tools({"which", "systemctl", "loginctl"});
  tools.set_unit(unit("inactive", "enabled"));
  halvex_desktop::daemon::Options options;
  options.timeouts = {.query = 5s, .journal = 5s, .action = 5s};
  auto parts = parts_with(quiet_parts());
  parts.daemon_unit = halvex_desktop::daemon::DaemonUnit(options);
  rebuild(std::move(parts));
  // Long compared with the watcher's 5 ms polling: a daemon started without waiting for the run
  // would be seen some 600 ms before the release stamp.
  book_->release = 600ms;
  configure("s1", "tok-1");
  ASSERT_TRUE(call("space_sync_start", Json{{"spaceId", "s1"}}));

  // Watch for the unit's start while the quit runs.
  std::atomic<bool> done = false;
  std::atomic<Clock::rep> start_seen_at{0};
  std::thread watcher([&] {
    while (!done) {
      for (const auto& c : tools.calls_of("systemctl")) {
        // Only the first start is stamped, since 0 means "not seen yet". Later rounds read the
        // same recorded calls again and must not move the time forward.
        if (std::find(c.args.begin(), c.args.end(), "start") != c.args.end() && start_seen_at == 0) {
          start_seen_at = Clock::now().time_since_epoch().count();
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto reply = call("quit_app");
  // Leaves the watcher several more polls, so that a start issued at the very end of the quit is
  // still noticed before the loop is told to finish.
  std::this_thread::sleep_for(50ms);
  done = true;
  watcher.join();

  EXPECT_EQ(reply.value(), Json(nullptr));
  EXPECT_TRUE(state_->quitting.load());
  EXPECT_EQ(book_->live.load(), 0);
  ASSERT_NE(start_seen_at.load(), 0) << "the daemon's unit was never started";
  // Both values are ticks of the same steady clock, so they compare directly.
  EXPECT_GE(start_seen_at.load(), book_->released_at.load());
  EXPECT_EQ(app_->exits(), std::vector<int>{0});
  EXPECT_EQ(call("space_sync_state_all").value(), Json::array());
}

TEST_F(SyncControlCommands, TheDefaultTakeOverStopsAnActiveDaemonThenSettlesBeforeTheStart) {
  test_support::FakeTools tools({"which", "systemctl"});
  tools.set_unit(unit("active", "enabled", "808"));
  halvex_desktop::daemon::Options options;
  options.timeouts = {.query = 5s, .journal = 5s, .action = 5s};
  auto parts = parts_with(quiet_parts());
  parts.daemon_unit = halvex_desktop::daemon::DaemonUnit(options);
  parts.timings.takeover_wait = 300ms;
  rebuild(std::move(parts));
  configure("s1", "tok-1");
  const auto before = Clock::now();
  ASSERT_TRUE(call("space_sync_start", Json{{"spaceId", "s1"}}));
  // The start has to sit out `takeover_wait` after stopping the active unit, so the whole call
  // cannot take less than those 300 ms.
  EXPECT_GE(Clock::now() - before, 300ms);
  EXPECT_EQ(tools.unit().active, "inactive");
  EXPECT_EQ(book_->built.load(), 1);
}

}  // namespace
