#include "platform/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"
#include "test_support/eventually.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using test_support::eventually;

// Only turns a hang into a failure; no test expects to come near it.
constexpr Clock::duration kHangGuard = 10s;

// Runs a coroutine to its end and hands back its result or rethrows its exception.
template <class T>
T run_on(Executor executor, Async<T> work) {
  auto future = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    // The coroutine still refers to the test's locals, so unwinding is not an option.
    fmt::print(stderr, "coroutine did not finish\n");
    std::abort();
  }
  return future.get();
}

bool on_io_thread(Runtime& runtime) {
  return runtime.executor().target<boost::asio::io_context::executor_type>()->running_in_this_thread();
}

bool on_strand(const Executor& executor) {
  if (const auto* strand = executor.target<IoStrand>()) return strand->running_in_this_thread();
  if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) return strand->running_in_this_thread();
  return false;
}

// What a task's frame tells the test about its life.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> completed{false};  // got past its await
  std::atomic<bool> frame_destroyed{false};
};

class FrameGuard {
 public:
  explicit FrameGuard(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~FrameGuard() { probe_->frame_destroyed = true; }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;

 private:
  std::shared_ptr<Probe> probe_;
};

Async<void> park() { co_await sleep_for(1h); }

Async<void> park_with(std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  co_await sleep_for(1h);
  probe->completed = true;
}

class RuntimeTest : public testing::Test {
 protected:
  Runtime runtime_{4, 2};
};

// A task that is aborted and waited for when the test leaves, however it leaves, so that the
// test's locals outlive every task that uses them.
class JoinedTask {
 public:
  explicit JoinedTask(Task task) : task_(std::move(task)) {}
  ~JoinedTask() {
    task_.abort();
    if (!eventually([this] { return task_.is_finished(); })) std::abort();
  }
  JoinedTask(const JoinedTask&) = delete;
  JoinedTask& operator=(const JoinedTask&) = delete;

  void abort() { task_.abort(); }
  bool is_finished() const { return task_.is_finished(); }
  Task& task() { return task_; }

 private:
  Task task_;
};

// Keeps a strand busy so that what the test does meanwhile queues up behind it, in order.
class StrandBlocker {
 public:
  explicit StrandBlocker(const Executor& strand) {
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    boost::asio::post(strand, [entered, released = release_.get_future().share()] {
      entered->set_value();
      released.wait();
    });
    entered_future.wait();
  }
  ~StrandBlocker() { release(); }
  StrandBlocker(const StrandBlocker&) = delete;
  StrandBlocker& operator=(const StrandBlocker&) = delete;

  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// ---- abort reaches every kind of wait ------------------------------------------------------

struct WaitTargets {
  explicit WaitTargets(Runtime& runtime)
      : pool(&runtime.blocking_pool()),
        channel(runtime.executor()),
        notifier(runtime.executor()),
        other_task(spawn(runtime.executor(), park())) {}
  // Lets a blocking job end with the test instead of after its 2 s.
  ~WaitTargets() { release.set_value(); }

  boost::asio::thread_pool* pool;
  Channel<int> channel;
  Notifier notifier;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Task other_task;
};

Async<void> wait_in_sleep(WaitTargets*, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  co_await sleep_for(1h);
  probe->completed = true;
}

Async<void> wait_in_receive(WaitTargets* targets, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  const auto value = co_await targets->channel.receive();
  probe->completed = value.has_value();
}

Async<void> wait_in_notifier(WaitTargets* targets, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  co_await targets->notifier.wait();
  probe->completed = true;
}

Async<void> wait_in_blocking_job(WaitTargets* targets, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  auto job = [released = targets->released] { released.wait_for(2s); };
  probe->started = true;
  co_await blocking(*targets->pool, std::move(job));
  probe->completed = true;
}

Async<void> wait_in_task_wait(WaitTargets* targets, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  co_await targets->other_task.wait();
  probe->completed = true;
}

struct AbortCase {
  std::string_view name;
  Async<void> (*body)(WaitTargets*, std::shared_ptr<Probe>);
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AbortTest : public testing::TestWithParam<AbortCase> {
 protected:
  Runtime runtime_{4, 2};
  WaitTargets targets_{runtime_};
};

TEST_P(AbortTest, UnwindsTheSuspendedTaskWithin50Ms) {
  auto probe = std::make_shared<Probe>();
  JoinedTask task(spawn(runtime_.executor(), GetParam().body(&targets_, probe)));
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(task.is_finished());

  const auto aborted_at = Clock::now();
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  const auto took = Clock::now() - aborted_at;

  EXPECT_LT(took, 50ms) << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
  EXPECT_TRUE(probe->frame_destroyed);
  EXPECT_FALSE(probe->completed);
  // Aborting a waiter leaves alone what it waited on.
  EXPECT_FALSE(targets_.other_task.is_finished());
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfWait, AbortTest,
                         testing::Values(AbortCase{"Timer", wait_in_sleep}, AbortCase{"ChannelReceive", wait_in_receive},
                                         AbortCase{"NotifierWait", wait_in_notifier},
                                         AbortCase{"BlockingJob", wait_in_blocking_job},
                                         AbortCase{"TaskWait", wait_in_task_wait}),
                         [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

// ---- Task ----------------------------------------------------------------------------------

Async<void> wait_then_complete(Notifier* go, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  probe->started = true;
  co_await go->wait();
  probe->completed = true;
}

TEST_F(RuntimeTest, DroppingTheHandleAbortsTheTaskButDetachingLetsItRun) {
  auto dropped = std::make_shared<Probe>();
  {
    Task task = spawn(runtime_.executor(), park_with(dropped));
    ASSERT_TRUE(eventually([&] { return dropped->started.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return dropped->frame_destroyed.load(); }));
  EXPECT_FALSE(dropped->completed);

  Notifier go(runtime_.executor());
  auto detached = std::make_shared<Probe>();
  {
    Task task = spawn(runtime_.executor(), wait_then_complete(&go, detached));
    ASSERT_TRUE(eventually([&] { return detached->started.load(); }));
    task.detach();
  }
  go.notify();
  EXPECT_TRUE(eventually([&] { return detached->completed.load(); }));
}

TEST_F(RuntimeTest, MovingATaskHandsOverOwnership) {
  auto probe = std::make_shared<Probe>();
  Task first = spawn(runtime_.executor(), park_with(probe));
  Task second = std::move(first);
  EXPECT_TRUE(first.is_finished());  // an empty handle holds nothing
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  EXPECT_FALSE(second.is_finished());
  second = Task();  // assigning over a running task aborts it
  EXPECT_TRUE(eventually([&] { return probe->frame_destroyed.load(); }));
}

Async<bool> await_task(Task* task) {
  co_await task->wait();
  co_return task->is_finished();
}

TEST_F(RuntimeTest, WaitCompletesWhenTheTaskEnds) {
  Notifier go(runtime_.executor());
  auto probe = std::make_shared<Probe>();
  JoinedTask task(spawn(runtime_.executor(), wait_then_complete(&go, probe)));
  auto waiter = boost::asio::co_spawn(runtime_.make_strand(), await_task(&task.task()), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  EXPECT_EQ(waiter.wait_for(10ms), std::future_status::timeout);
  go.notify();
  ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(probe->completed);
  // Waiting on a task that has already ended returns at once.
  EXPECT_TRUE(run_on(runtime_.make_strand(), await_task(&task.task())));
}

// Starts two parked helpers into `helpers`, then either returns 7 at once or parks itself.
Async<int> start_helpers(std::vector<Task>& helpers, std::vector<std::shared_ptr<Probe>> probes, bool park_too) {
  const auto strand = co_await boost::asio::this_coro::executor;
  for (const auto& probe : probes) helpers.push_back(spawn(strand, park_with(probe)));
  if (park_too) {
    auto parking = park();
    co_await std::move(parking);
  }
  co_return 7;
}

Async<void> run_joined(std::vector<std::shared_ptr<Probe>> probes, bool park_too, std::shared_ptr<Probe> outer,
                       std::shared_ptr<std::optional<int>> answer) {
  FrameGuard guard(outer);
  outer->started = true;
  std::vector<Task> helpers;
  auto running = joining(helpers, start_helpers(helpers, probes, park_too));
  *answer = co_await std::move(running);
  // What a caller sees once the await is over: every helper's frame is gone.
  outer->completed = std::all_of(probes.begin(), probes.end(), [](const auto& p) { return p->frame_destroyed.load(); });
}

TEST_F(RuntimeTest, JoiningEndsTheHelpersBeforeTheWorkIsOverHoweverItEnds) {
  for (const bool aborted : {false, true}) {
    SCOPED_TRACE(aborted ? "work aborted" : "work returned");
    const std::vector<std::shared_ptr<Probe>> helpers = {std::make_shared<Probe>(), std::make_shared<Probe>()};
    auto outer = std::make_shared<Probe>();
    auto answer = std::make_shared<std::optional<int>>();
    Task task = spawn(runtime_.make_strand(), run_joined(helpers, aborted, outer, answer));
    ASSERT_TRUE(eventually([&] { return helpers[1]->started.load(); }));
    if (aborted) task.abort();
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(outer->frame_destroyed);
    for (const auto& helper : helpers) {
      EXPECT_TRUE(helper->frame_destroyed);
      EXPECT_FALSE(helper->completed);
    }
    if (aborted) {
      EXPECT_EQ(*answer, std::nullopt);
      EXPECT_FALSE(outer->completed);
    } else {
      EXPECT_EQ(*answer, 7);
      EXPECT_TRUE(outer->completed);
    }
  }
}

struct Placement {
  bool spawn_returned_before_child_ran = false;
  bool child_on_parents_strand = false;
  bool child_on_a_strand = false;
};

Async<void> note_placement(Executor parent_strand, std::shared_ptr<Placement> placement,
                           std::shared_ptr<std::atomic<bool>> ran) {
  placement->child_on_parents_strand = on_strand(parent_strand);
  const auto own = co_await boost::asio::this_coro::executor;
  placement->child_on_a_strand = on_strand(own);
  *ran = true;
  co_return;
}

Async<std::shared_ptr<Placement>> spawn_child(Executor spawn_on, Executor parent_strand) {
  auto placement = std::make_shared<Placement>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Task child = spawn(spawn_on, note_placement(parent_strand, placement, ran));
  placement->spawn_returned_before_child_ran = !*ran;
  co_await child.wait();
  co_return placement;
}

TEST_F(RuntimeTest, SpawnKeepsAGivenStrandAndMakesOneOtherwise) {
  const Executor parent = runtime_.make_strand();
  const auto same = run_on(parent, spawn_child(parent, parent));
  EXPECT_TRUE(same->spawn_returned_before_child_ran);
  EXPECT_TRUE(same->child_on_parents_strand);
  EXPECT_TRUE(same->child_on_a_strand);

  const auto fresh = run_on(parent, spawn_child(runtime_.executor(), parent));
  EXPECT_FALSE(fresh->child_on_parents_strand);
  EXPECT_TRUE(fresh->child_on_a_strand);
}

// ---- failures end the task, not the process ------------------------------------------------

Async<void> raise_fatal_error() {
  co_await sleep_for(1ms);
  raise_fatal("space lock lost");
}

Async<void> throw_runtime_error() {
  co_await sleep_for(1ms);
  throw std::runtime_error("cursor went backwards");
}

Async<void> throw_non_exception() {
  co_await sleep_for(1ms);
  throw 7;
}

Async<int> answer() { co_return 42; }

struct FailureCase {
  std::string_view name;
  Async<void> (*body)();
  std::string_view logged;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TaskFailureTest : public testing::TestWithParam<FailureCase> {
 protected:
  Runtime runtime_{1, 1};  // one worker: were it lost, nothing would run afterwards
};

TEST_P(TaskFailureTest, EndsTheTaskAndIsLogged) {
  testing::internal::CaptureStderr();
  JoinedTask task(spawn(runtime_.executor(), GetParam().body()));
  const bool finished = eventually([&] { return task.is_finished(); });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_THAT(log, testing::HasSubstr(std::string(GetParam().logged)));
  EXPECT_EQ(run_on(runtime_.executor(), answer()), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TaskFailureTest,
    testing::Values(FailureCase{"FatalError", raise_fatal_error, "task ended by a fatal error: space lock lost"},
                    FailureCase{"StdException", throw_runtime_error,
                                "task ended by an unexpected exception: cursor went backwards"},
                    FailureCase{"NonException", throw_non_exception, "task ended by an unknown exception"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, AnAbortIsNotReportedAsAFailure) {
  testing::internal::CaptureStderr();
  JoinedTask task(spawn(runtime_.executor(), park()));
  task.abort();
  const bool finished = eventually([&] { return task.is_finished(); });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_EQ(log, "");
}

TEST(RuntimeLifetimeTest, AThrowingHandlerDoesNotCostAWorker) {
  Runtime runtime(1, 1);
  testing::internal::CaptureStderr();
  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("stray handler"); });
  EXPECT_EQ(run_on(runtime.executor(), answer()), 42);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("a handler threw: stray handler"));
}

TEST(RuntimeLifetimeTest, DestroyingTheRuntimeDestroysSuspendedFrames) {
  auto probe = std::make_shared<Probe>();
  {
    Runtime runtime(2, 1);
    spawn(runtime.executor(), park_with(probe)).detach();
    ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  }
  EXPECT_TRUE(probe->frame_destroyed);
  EXPECT_FALSE(probe->completed);
}

// ---- blocking ------------------------------------------------------------------------------

struct JobSide {
  bool on_pool = false;
  bool on_io_thread = true;
};

struct BlockingPlacement {
  JobSide job;
  bool resumed_on_strand = false;
};

Async<BlockingPlacement> observe_blocking(Runtime* runtime, Executor strand) {
  auto job = [runtime] {
    return JobSide{runtime->blocking_pool().get_executor().running_in_this_thread(), on_io_thread(*runtime)};
  };
  BlockingPlacement placement;
  placement.job = co_await blocking(runtime->blocking_pool(), std::move(job));
  placement.resumed_on_strand = on_strand(strand) && on_io_thread(*runtime);
  co_return placement;
}

TEST_F(RuntimeTest, BlockingRunsOnThePoolAndResumesOnTheTasksStrand) {
  const Executor strand = runtime_.make_strand();
  const auto placement = run_on(strand, observe_blocking(&runtime_, strand));
  EXPECT_TRUE(placement.job.on_pool);
  EXPECT_FALSE(placement.job.on_io_thread);
  EXPECT_TRUE(placement.resumed_on_strand);
}

Async<std::unique_ptr<std::string>> blocking_value(boost::asio::thread_pool* pool, std::string text) {
  auto job = [text] { return std::make_unique<std::string>(text + "!"); };
  co_return co_await blocking(*pool, std::move(job));
}

Async<void> blocking_throw(boost::asio::thread_pool* pool) {
  auto job = []() -> int { throw std::runtime_error("disk on fire"); };
  const int never = co_await blocking(*pool, std::move(job));
  static_cast<void>(never);
}

TEST_F(RuntimeTest, BlockingReturnsTheValueAndRethrowsTheException) {
  const auto value = run_on(runtime_.make_strand(), blocking_value(&runtime_.blocking_pool(), "done"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "done!");

  try {
    run_on(runtime_.make_strand(), blocking_throw(&runtime_.blocking_pool()));
    ADD_FAILURE() << "expected the job's exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

Async<bool> blocking_on_shared() {
  auto job = [] { return Runtime::shared().blocking_pool().get_executor().running_in_this_thread(); };
  co_return co_await blocking(std::move(job));
}

TEST(SharedRuntimeTest, IsOneRuntimeAndBlockingDefaultsToItsPool) {
  EXPECT_EQ(&Runtime::shared(), &Runtime::shared());
  EXPECT_TRUE(run_on(Runtime::shared().make_strand(), blocking_on_shared()));
}

struct DetachedJob {
  std::shared_future<void> released;
  std::shared_ptr<int> inputs;
  std::shared_ptr<std::atomic<bool>> ended;
};

Async<void> await_detachable_job(boost::asio::thread_pool* pool, DetachedJob parts, std::shared_ptr<Probe> probe) {
  FrameGuard guard(probe);
  auto job = [parts] {
    parts.released.wait();
    *parts.ended = true;
    return *parts.inputs;
  };
  probe->started = true;
  const int value = co_await blocking(*pool, std::move(job));
  probe->completed = value == 7;
}

TEST_F(RuntimeTest, AnAbortedBlockingJobFinishesDetachedOwningItsInputs) {
  std::promise<void> release;
  auto inputs = std::make_shared<int>(7);
  const std::weak_ptr<int> inputs_alive = inputs;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<Probe>();
  JoinedTask task(spawn(runtime_.executor(),
                    await_detachable_job(&runtime_.blocking_pool(),
                                         DetachedJob{release.get_future().share(), std::move(inputs), ended}, probe)));
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(probe->frame_destroyed);
  EXPECT_FALSE(*ended);
  EXPECT_FALSE(inputs_alive.expired());  // the job, not the gone coroutine, holds them

  release.set_value();
  EXPECT_TRUE(eventually([&] { return inputs_alive.expired(); }));
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(probe->completed);
}

// ---- Notifier ------------------------------------------------------------------------------

Async<void> count_wake_ups(Notifier* notifier, std::shared_ptr<std::atomic<int>> woken) {
  for (;;) {
    co_await notifier->wait();
    ++*woken;
  }
}

TEST_F(RuntimeTest, NotifierStoresOneWakeUp) {
  Notifier notifier(runtime_.executor());
  notifier.notify();
  notifier.notify();
  auto woken = std::make_shared<std::atomic<int>>(0);
  JoinedTask task(spawn(runtime_.executor(), count_wake_ups(&notifier, woken)));
  ASSERT_TRUE(eventually([&] { return *woken == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*woken, 1);  // the second notify() was not stored on top of the first
  notifier.notify();
  EXPECT_TRUE(eventually([&] { return *woken == 2; }));
}

Async<bool> wait_and_check_strand(Notifier* notifier, std::shared_ptr<Probe> probe) {
  probe->started = true;
  co_await notifier->wait();
  co_return on_strand(co_await boost::asio::this_coro::executor);
}

TEST_F(RuntimeTest, NotifyFromAnotherThreadWakesTheWaiterOnItsStrand) {
  Notifier notifier(runtime_.executor());
  auto probe = std::make_shared<Probe>();
  auto resumed = boost::asio::co_spawn(runtime_.make_strand(), wait_and_check_strand(&notifier, probe),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  std::thread([&] { notifier.notify(); }).join();
  ASSERT_EQ(resumed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(resumed.get());
}

// ---- Channel -------------------------------------------------------------------------------

struct Received {
  std::vector<int> values;
  bool always_on_strand = true;
};

Async<Received> receive_all(Channel<int>* channel) {
  Received received;
  const auto own = co_await boost::asio::this_coro::executor;
  for (;;) {
    const auto value = co_await channel->receive();
    received.always_on_strand = received.always_on_strand && on_strand(own);
    if (!value) break;
    received.values.push_back(*value);
  }
  co_return received;
}

TEST_F(RuntimeTest, ChannelKeepsOrderAcrossThreads) {
  Channel<int> channel(runtime_.executor());
  auto received = boost::asio::co_spawn(runtime_.make_strand(), receive_all(&channel), boost::asio::use_future);
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(channel.try_send(i));
      if (i % 100 == 0) std::this_thread::sleep_for(200us);
    }
    channel.close();
  });
  producer.join();
  ASSERT_EQ(received.wait_for(kHangGuard), std::future_status::ready);
  const auto result = received.get();
  std::vector<int> expected(2000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(result.values, expected);
  EXPECT_TRUE(result.always_on_strand);
}

TEST_F(RuntimeTest, ChannelCapacityBoundsTrySend) {
  Channel<int> bounded(runtime_.executor(), 2);
  EXPECT_TRUE(bounded.try_send(1));
  EXPECT_TRUE(bounded.try_send(2));
  EXPECT_FALSE(bounded.try_send(3));
  EXPECT_EQ(bounded.size(), 2u);
  EXPECT_EQ(bounded.try_receive(), 1);
  EXPECT_TRUE(bounded.try_send(3));
  EXPECT_FALSE(bounded.try_send(4));
  bounded.close();
  const auto rest = run_on(runtime_.make_strand(), receive_all(&bounded));
  EXPECT_EQ(rest.values, (std::vector<int>{2, 3}));

  Channel<int> unbounded(runtime_.executor());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(unbounded.try_send(i));
  EXPECT_EQ(unbounded.size(), 10000u);
}

TEST_F(RuntimeTest, ClosedChannelDrainsThenEnds) {
  Channel<std::string> channel(runtime_.executor());
  ASSERT_TRUE(channel.try_send("a"));
  ASSERT_TRUE(channel.try_send("b"));
  channel.close();
  EXPECT_FALSE(channel.try_send("c"));
  EXPECT_EQ(channel.try_receive(), "a");
  EXPECT_EQ(run_on(runtime_.make_strand(), channel.receive()), "b");
  EXPECT_EQ(run_on(runtime_.make_strand(), channel.receive()), std::nullopt);
  EXPECT_EQ(run_on(runtime_.make_strand(), channel.receive()), std::nullopt);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST_F(RuntimeTest, ClosingWakesEveryPendingReceiver) {
  Channel<int> channel(runtime_.executor());
  auto first = boost::asio::co_spawn(runtime_.make_strand(), receive_all(&channel), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_.make_strand(), receive_all(&channel), boost::asio::use_future);
  std::this_thread::sleep_for(10ms);
  channel.close();
  ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(first.get().values.empty());
  EXPECT_TRUE(second.get().values.empty());
}

Async<void> receive_one(Channel<int>* channel, std::shared_ptr<std::atomic<int>> got, std::shared_ptr<Probe> probe) {
  probe->started = true;
  const auto value = co_await channel->receive();
  if (value) *got = *value;
  co_await sleep_for(1h);
}

TEST_F(RuntimeTest, AnAbortedReceiverLeavesTheNextValueQueued) {
  Channel<int> channel(runtime_.executor());
  auto got = std::make_shared<std::atomic<int>>(-1);
  auto probe = std::make_shared<Probe>();
  JoinedTask receiver(spawn(runtime_.executor(), receive_one(&channel, got, probe)));
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  receiver.abort();
  ASSERT_TRUE(eventually([&] { return receiver.is_finished(); }));

  ASSERT_TRUE(channel.try_send(42));
  EXPECT_EQ(*got, -1);
  EXPECT_EQ(run_on(runtime_.make_strand(), channel.receive()), 42);
}

// The value and the abort race; whichever wins, the value ends up in exactly one place.
TEST_F(RuntimeTest, AValueRacingAnAbortIsNeverLost) {
  for (int round = 0; round < 200; ++round) {
    Channel<int> channel(runtime_.executor());
    auto got = std::make_shared<std::atomic<int>>(-1);
    auto probe = std::make_shared<Probe>();
    JoinedTask receiver(spawn(runtime_.executor(), receive_one(&channel, got, probe)));
    ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
    std::thread sender([&] { channel.try_send(round); });
    receiver.abort();
    sender.join();
    ASSERT_TRUE(eventually([&] { return receiver.is_finished(); }));
    const bool taken_by_receiver = *got == round;
    const bool still_queued = channel.try_receive() == round;
    ASSERT_NE(taken_by_receiver, still_queued) << "round " << round;
  }
}

// The abort is queued before the wake-up: the receiver resumes already cancelled and must not
// take the value. With a second receiver waiting, the value goes to it.
TEST_F(RuntimeTest, AReceiverWokenAfterItsAbortPassesTheValueOn) {
  const Executor strand = runtime_.make_strand();
  Channel<int> channel(runtime_.executor());
  auto got_first = std::make_shared<std::atomic<int>>(-1);
  auto got_second = std::make_shared<std::atomic<int>>(-1);
  auto first_probe = std::make_shared<Probe>();
  auto second_probe = std::make_shared<Probe>();
  JoinedTask first(spawn(strand, receive_one(&channel, got_first, first_probe)));
  ASSERT_TRUE(eventually([&] { return first_probe->started.load(); }));
  JoinedTask second(spawn(strand, receive_one(&channel, got_second, second_probe)));
  ASSERT_TRUE(eventually([&] { return second_probe->started.load(); }));
  {
    StrandBlocker blocker(strand);
    first.abort();
    ASSERT_TRUE(channel.try_send(5));  // wakes the first receiver, which is queued first
  }
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
  EXPECT_TRUE(eventually([&] { return *got_second == 5; }));
  EXPECT_EQ(*got_first, -1);
  EXPECT_EQ(channel.size(), 0u);
}

TEST_F(RuntimeTest, AWaiterWokenAfterItsAbortHandsTheWakeUpBack) {
  const Executor strand = runtime_.make_strand();
  Notifier notifier(runtime_.executor());
  auto probe = std::make_shared<Probe>();
  JoinedTask waiter(spawn(strand, wait_then_complete(&notifier, probe)));
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  {
    StrandBlocker blocker(strand);
    waiter.abort();
    notifier.notify();
  }
  ASSERT_TRUE(eventually([&] { return waiter.is_finished(); }));
  EXPECT_FALSE(probe->completed);
  auto next = boost::asio::co_spawn(runtime_.make_strand(), notifier.wait(), boost::asio::use_future);
  EXPECT_EQ(next.wait_for(kHangGuard), std::future_status::ready);
}

// ---- Ticker --------------------------------------------------------------------------------

struct TickTimes {
  Clock::time_point start;
  Clock::time_point first;
  Clock::time_point overdue;
  Clock::time_point following;
};

Async<TickTimes> tick_through_a_stall(Executor executor, Clock::duration period) {
  Ticker ticker(executor, period);
  TickTimes times;
  times.start = Clock::now();
  co_await ticker.tick();
  times.first = Clock::now();
  co_await sleep_for(period * 7 / 2);
  co_await ticker.tick();
  times.overdue = Clock::now();
  co_await ticker.tick();
  times.following = Clock::now();
  co_return times;
}

TEST_F(RuntimeTest, TickerTicksAtOnceThenSkipsMissedTicks) {
  constexpr auto kPeriod = 300ms;
  const Executor strand = runtime_.make_strand();
  const auto times = run_on(strand, tick_through_a_stall(strand, kPeriod));
  EXPECT_LT(times.first - times.start, 50ms);
  EXPECT_LT(times.overdue - times.first, kPeriod * 7 / 2 + 50ms);
  // No burst: the three missed ticks became the overdue one, and the next is on the 4th period.
  EXPECT_GE(times.following, times.start + 4 * kPeriod);
  EXPECT_LT(times.following, times.start + 4 * kPeriod + kPeriod / 4);
}

Async<Clock::duration> tick_after_reset(Executor executor, Clock::duration period) {
  Ticker ticker(executor, period);
  co_await ticker.tick();
  co_await sleep_for(period / 2);
  const auto reset_at = Clock::now();
  ticker.reset();
  co_await ticker.tick();
  co_return Clock::now() - reset_at;
}

Async<void> tick_twice(Ticker* ticker, std::shared_ptr<std::atomic<int>> ticks) {
  co_await ticker->tick();
  ++*ticks;
  co_await ticker->tick();
  ++*ticks;
}

TEST_F(RuntimeTest, TickerResetPushesTheNextTickOnePeriodOut) {
  constexpr auto kPeriod = 200ms;
  const Executor strand = runtime_.make_strand();
  EXPECT_GE(run_on(strand, tick_after_reset(strand, kPeriod)), kPeriod);

  // A tick already waiting moves too, and is not ended by the move.
  Ticker ticker(strand, kPeriod);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  JoinedTask task(spawn(strand, tick_twice(&ticker, ticks)));
  ASSERT_TRUE(eventually([&] { return *ticks == 1; }));
  std::this_thread::sleep_for(kPeriod / 2);
  std::promise<Clock::time_point> reset;
  boost::asio::post(strand, [&] {
    reset.set_value(Clock::now());
    ticker.reset();
  });
  const auto reset_at = reset.get_future().get();
  ASSERT_TRUE(eventually([&] { return *ticks == 2; }));
  EXPECT_GE(Clock::now() - reset_at, kPeriod);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
}

}  // namespace
}  // namespace platform::runtime
