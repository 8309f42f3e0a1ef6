#pragma once
// Whole runs of one engine against the loopback service, spawned on the engine's strand as a host
// does, with timings short enough that a test can watch the live loop at work.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "engine_fixture.hpp"

namespace engine_test {

// A run awaited to its end; how it ended is not looked at.
inline platform::runtime::Async<void> run_to_end(platform::runtime::Async<platform::Status> running) {
  const platform::Status ended = co_await std::move(running);
  (void)ended;
}

class WholeRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto& t = options_.timings;
    t.status_period = 100ms;
    t.kick_period = 100ms;
    t.retry_period = 300ms;
    t.sse_backoff_first = 50ms;
    t.sse_backoff_max = 200ms;
  }

  void TearDown() override {
    stop();
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) fmt::print(stderr, "{}\n", line);
    }
    EngineTest::TearDown();
  }

  // Spawns `run`, made from the front door of the engine built last, on the engine's strand; the
  // front door itself may be gone already, as a host drops it at once. The log starts empty.
  void spawn_run(platform::runtime::Async<void> run) {
    logs_.clear();
    task_ = platform::runtime::spawn(engine_->strand(), std::move(run));
  }

  // The live loop listens (watcher, stream, signals) once it has logged its start.
  bool listening() const { return !logs_.matching("🚀 a correr syncDir=").empty(); }

  // Builds the engine and runs it as a host does, until the live loop listens and the event
  // stream is open.
  void start_live_run() {
    build();
    spawn_run(run_to_end(front_door().run()));
    bool live = false;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& done : only<sync_core::progress::PhaseDone>(drain_events())) live |= done.phase == "live";
          return live && listening();
        },
        20s));
    ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  }

  // Aborts the run and waits until its task is gone.
  void stop() {
    task_.abort();
    ASSERT_TRUE(eventually([&] { return task_.is_finished(); }, 5s));
  }

  LogCapture logs_;
  platform::runtime::Task task_;
};

}  // namespace engine_test
