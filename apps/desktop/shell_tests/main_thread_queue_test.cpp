// Calls from other threads reach the GUI thread in the order they were posted, and none is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <glib.h>

#include "shell/main_thread_queue.hpp"

namespace {

using halvex_desktop::shell::MainThreadQueue;

// A private main context run on the test's thread, standing in for the GUI thread.
struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }
  template <class Done>
  bool run_until(Done done) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      g_main_context_iteration(context, FALSE);
      std::this_thread::yield();
    }
    return true;
  }
};

TEST(MainThreadQueue, RunsEveryJobOnTheLoopThreadInPostOrderPerThread) {
  Loop loop;
  MainThreadQueue queue(loop.context);
  constexpr int kThreads = 4;
  constexpr int kJobs = 2000;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
  std::atomic<int> wrong_thread{0};
  int ran = 0;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t]() {
      for (int i = 0; i < kJobs; ++i) {
        queue.post([&, t, i]() {
          if (std::this_thread::get_id() != loop_thread) ++wrong_thread;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  ASSERT_TRUE(loop.run_until([&]() { return ran == kThreads * kJobs; })) << ran;
  for (auto& p : posters) p.join();
  EXPECT_EQ(wrong_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(MainThreadQueue, AJobPostedByAJobRunsAfterTheJobsBeforeIt) {
  Loop loop;
  MainThreadQueue queue(loop.context);
  std::vector<int> order;
  queue.post([&]() {
    order.push_back(1);
    queue.post([&]() { order.push_back(3); });
  });
  queue.post([&]() { order.push_back(2); });
  ASSERT_TRUE(loop.run_until([&]() { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadQueue, DestroyingTheQueueDropsWhatNeverRan) {
  Loop loop;
  auto counter = std::make_shared<int>(0);
  {
    MainThreadQueue queue(loop.context);
    queue.post([counter]() { ++*counter; });
  }
  // The idle source went with the queue: iterating the context runs nothing and does not crash.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(loop.context, FALSE);
  EXPECT_EQ(*counter, 0);
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
