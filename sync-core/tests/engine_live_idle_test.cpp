// The live loop at rest: its flush tick sleeps while nothing waits in the debounce table, and a
// new path must wake it, however long the loop has been idle.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace {

using namespace engine_test;
using platform::runtime::Async;
using platform::runtime::Task;

// `running` is a run as SyncEngine::run made it; how it ends is not what these tests look at.
Async<void> run_to_end(Async<platform::Status> running) {
  const platform::Status ended = co_await std::move(running);
  (void)ended;
}

class LiveIdleTest : public EngineTest {
 protected:
  void TearDown() override {
    task_.abort();
    EXPECT_TRUE(eventually([&] { return task_.is_finished(); }, 5s));
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) fmt::print(stderr, "{}\n", line);
    }
    EngineTest::TearDown();
  }

  void start_live() {
    build();
    logs_.clear();
    task_ = platform::runtime::spawn(engine_->strand(), run_to_end(front_door().run()));
    ASSERT_TRUE(eventually([&] { return !logs_.matching("🚀 a correr syncDir=").empty(); }, 20s));
  }

  LogCapture logs_;
  Task task_;
};

TEST_F(LiveIdleTest, AnEditAfterTheLoopWentIdleStillGoesUp) {
  // The debounce is judged by the engine's clock, which only the test moves; no feed read may
  // come in between.
  use_manual_clock();
  options_.timings.poll_gap_connected = options_.timings.poll_gap_disconnected = 1h;
  start_live();
  // Twice: from the idle loop just after the start, and again once the first edit has gone up and
  // the table is empty again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string rel = fmt::format("after-idle-{}.md", round);
    const std::string text = fmt::format("written after the loop went idle ({})\n", round);
    write_local(rel, text);
    ASSERT_TRUE(eventually([&] { return !logs_.matching(fmt::format("debounce 400ms para {}", rel)).empty(); }, 5s));
    // Past the real-time wait of the wake-up for the first due path, which read the still clock
    // and found nothing due: from here only the flush tick can see the path come due.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(server_text(rel), "<none>") << "pushed before the quiet time had passed on the engine's clock";
    clock_.advance(1s);
    EXPECT_TRUE(eventually([&] { return server_text(rel) == text; }, 5s));
  }
}

TEST_F(LiveIdleTest, AnEditMadeWhileTheLoopIsBusyIsQuietFromItsOwnEvent) {
  // The quiet time runs from the watcher's event: an edit that lands while the loop is busy with
  // another push is not held back longer for it.
  use_manual_clock();
  options_.timings.poll_gap_connected = options_.timings.poll_gap_disconnected = 1h;
  start_live();
  service_->add_fault(fake_service::fault::delay(2500ms).on_route("prepare-put").fire(1));
  write_local("busy.md", "the push the service holds up\n");
  ASSERT_TRUE(eventually([&] { return !logs_.matching("debounce 400ms para busy.md").empty(); }, 5s));
  std::this_thread::sleep_for(300ms);  // the write's last events, stamped before the clock moves
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return !logs_.matching("upload local: busy.md").empty(); }, 5s));

  write_local("later.md", "written during that push\n");
  ASSERT_TRUE(eventually([&] { return !logs_.matching("→ later.md").empty(); }, 5s));
  std::this_thread::sleep_for(300ms);
  // Its quiet time passes on the engine's clock while the loop is still in the first push.
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return server_text("busy.md") == "the push the service holds up\n"; }, 10s));
  // The clock stays where it is from here: a quiet time counted from when the loop got round to
  // the path would never end.
  EXPECT_TRUE(eventually([&] { return server_text("later.md") == "written during that push\n"; }, 5s));
}

}  // namespace
