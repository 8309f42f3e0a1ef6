#include "platform/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"

namespace platform::runtime {
namespace {

// The one place the runtime reports what it cannot hand to anyone else.
void report_failure(std::string_view message) noexcept {
  try {
    fmt::print(stderr, "[platform::runtime] {}\n", message);
  } catch (...) {
    // Nothing sensible is left to do when stderr itself fails.
  }
}

void run_worker(boost::asio::io_context& io) {
  pthread_setname_np(pthread_self(), "hx-runtime");
  // A handler that throws must not take a runtime thread down with it: run() can be resumed.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      report_failure(fmt::format("a handler threw: {}", e.what()));
    } catch (...) {
      report_failure("a handler threw an unknown exception");
    }
  }
}

bool is_strand(const Executor& executor) {
  return executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr ||
         executor.target<boost::asio::strand<Executor>>() != nullptr;
}

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe_task_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    return fmt::format("task ended by a fatal error: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("task ended by an unexpected exception: {}", e.what());
  } catch (...) {
    return "task ended by an unknown exception";
  }
}

// The first await of every task: spawn() returns before any of the task's own code runs, even
// when the caller is already on the task's strand.
Async<void> start_deferred(Async<void> work) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  co_await std::move(work);
}

Async<void> already_finished() { co_return; }

}  // namespace

// ---- Runtime -------------------------------------------------------------------------------

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : io_(static_cast<int>(std::max(1u, worker_threads))),
      keep_running_(io_.get_executor()),
      blocking_(std::max(1u, blocking_threads)) {
  const unsigned count = std::max(1u, worker_threads);
  workers_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back(run_worker, std::ref(io_));
  } catch (...) {
    // The destructor does not run for a half-built runtime, and joinable threads must not be
    // destroyed.
    shut_down();
    throw;
  }
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // Jobs already handed to the pool still run: a detached write must not be dropped half-way
  // through a shutdown. Their completions land in the stopped io_context and are destroyed.
  blocking_.join();
}

namespace {

// What size_shared() asked for, read once when shared() creates the runtime.
struct SharedSizes {
  std::mutex mutex;
  unsigned worker_threads = 0;
  unsigned blocking_threads = 0;
  bool created = false;
};

SharedSizes& shared_sizes() {
  static SharedSizes sizes;
  return sizes;
}

// Engines spend their time waiting on the network and the blocking pool: two I/O threads keep up
// with a first sync as well as eight do, and at idle every extra thread is a wake-up more.
constexpr unsigned kSharedWorkerThreads = 2;

Runtime& create_shared() {
  SharedSizes& sizes = shared_sizes();
  std::lock_guard lock(sizes.mutex);
  sizes.created = true;
  static Runtime runtime(sizes.worker_threads != 0 ? sizes.worker_threads : kSharedWorkerThreads,
                         sizes.blocking_threads != 0 ? sizes.blocking_threads : 8);
  return runtime;
}

}  // namespace

Runtime& Runtime::shared() {
  static Runtime& runtime = create_shared();
  return runtime;
}

bool Runtime::size_shared(unsigned worker_threads, unsigned blocking_threads) {
  SharedSizes& sizes = shared_sizes();
  std::lock_guard lock(sizes.mutex);
  if (sizes.created) return false;
  sizes.worker_threads = worker_threads;
  sizes.blocking_threads = blocking_threads;
  return true;
}

Executor Runtime::executor() { return io_.get_executor(); }

Executor Runtime::make_strand() { return boost::asio::make_strand(io_.get_executor()); }

boost::asio::thread_pool& Runtime::blocking_pool() { return blocking_; }

// ---- Waitable ------------------------------------------------------------------------------

namespace detail {
namespace {

class CancelWait {
 public:
  CancelWait(std::weak_ptr<Waitable> target, std::uint64_t id) : target_(std::move(target)), id_(id) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto target = target_.lock()) target->cancel_wait(id_);
  }

 private:
  std::weak_ptr<Waitable> target_;
  std::uint64_t id_;
};

struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Waitable> target) const {
    target->begin_wait(PendingWait(std::forward<Handler>(handler), target->fallback_executor()));
  }
};

}  // namespace

Waitable::~Waitable() {
  for (auto& entry : waits_) std::move(entry.wait).complete(boost::asio::error::operation_aborted);
}

void Waitable::begin_wait(PendingWait wait) {
  auto slot = wait.slot();
  std::unique_lock lock(mutex_);
  if (consume_ready_locked()) {
    lock.unlock();
    std::move(wait).complete({});
    return;
  }
  const std::uint64_t id = ++next_id_;
  waits_.push_back(Entry{id, std::move(wait)});
  // Installed under the lock so a wake-up cannot slip between queueing and arming.
  if (slot.is_connected()) slot.emplace<CancelWait>(weak_from_this(), id);
}

void Waitable::cancel_wait(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (auto it = waits_.begin(); it != waits_.end(); ++it) {
    if (it->id != id) continue;
    PendingWait wait(std::move(it->wait));
    waits_.erase(it);
    lock.unlock();
    std::move(wait).complete(boost::asio::error::operation_aborted);
    return;
  }
}

void Waitable::wake_one(std::unique_lock<std::mutex> lock) {
  if (waits_.empty()) return;
  PendingWait wait(std::move(waits_.front().wait));
  waits_.pop_front();
  lock.unlock();
  std::move(wait).complete({});
}

void Waitable::wake_all(std::unique_lock<std::mutex> lock, boost::system::error_code ec) {
  std::list<Entry> woken;
  woken.splice(woken.end(), waits_);
  lock.unlock();
  for (auto& entry : woken) std::move(entry.wait).complete(ec);
}

Async<void> wait_on(const std::shared_ptr<Waitable>& target) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateWait{}, boost::asio::use_awaitable, target);
}

// ---- Task ----------------------------------------------------------------------------------

class TaskState final : public Waitable {
 public:
  explicit TaskState(Executor strand) : Waitable(strand), strand_(std::move(strand)) {}

  const Executor& strand() const { return strand_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  void request_abort() {
    abort_requested_.store(true, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<TaskState>(shared_from_this());
    boost::asio::post(strand_, [self] { self->emit_abort(); });
  }

  // On the strand, from the task's completion handler (or its destruction when the runtime goes
  // away with the task suspended).
  void finish(const std::exception_ptr& error) {
    if (error && !(abort_requested_.load(std::memory_order_relaxed) && is_operation_aborted(error))) {
      report_failure(describe_task_failure(error));
    }
    std::unique_lock lock(mutex_);
    finished_.store(true, std::memory_order_release);
    wake_all(std::move(lock));
  }

 protected:
  bool consume_ready_locked() override { return finished(); }

 private:
  // The signal is only touched on the strand; once the task has finished its slot may hold
  // handlers of operations that no longer exist, so it is never emitted again.
  void emit_abort() {
    if (!finished()) signal_.emit(boost::asio::cancellation_type::terminal);
  }

  Executor strand_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
};

}  // namespace detail

namespace {

class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  TaskCompletion(const TaskCompletion&) = delete;
  TaskCompletion& operator=(const TaskCompletion&) = delete;
  // Destroyed without being called: the runtime is shutting down with the task suspended.
  ~TaskCompletion() {
    if (state_) state_->finish(nullptr);
  }

  // Runs inside the task's last frame. The state (whose signal owns the coroutine's cancellation
  // state) is released in a later handler, after that frame is gone.
  void operator()(std::exception_ptr error) {
    auto state = std::move(state_);
    state->finish(error);
    const Executor strand = state->strand();
    boost::asio::post(strand, [released = std::move(state)] {});
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace

Task::~Task() {
  if (!detached_) abort();
}

Task::Task(Task&& other) noexcept
    : state_(std::move(other.state_)), detached_(std::exchange(other.detached_, false)) {}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (!detached_) abort();
    state_ = std::move(other.state_);
    detached_ = std::exchange(other.detached_, false);
  }
  return *this;
}

void Task::abort() {
  if (state_) state_->request_abort();
}

bool Task::is_finished() const { return !state_ || state_->finished(); }

void Task::detach() { detached_ = true; }

Async<void> Task::wait() {
  if (!state_) return already_finished();
  return detail::wait_on(state_);
}

namespace detail {

Async<void> abort_and_join(std::vector<Task>& tasks) {
  for (Task& task : tasks) task.abort();
  for (Task& task : tasks) {
    auto waiting = task.wait();
    co_await std::move(waiting);
  }
  tasks.clear();
}

}  // namespace detail

Task spawn(Executor executor, Async<void> work) {
  Executor strand = is_strand(executor) ? std::move(executor) : boost::asio::make_strand(executor);
  auto state = std::make_shared<detail::TaskState>(strand);
  boost::asio::co_spawn(strand, start_deferred(std::move(work)),
                        boost::asio::bind_cancellation_slot(state->slot(), TaskCompletion(state)));
  return Task(std::move(state));
}

// ---- sleep_for -----------------------------------------------------------------------------

Async<void> sleep_for(std::chrono::steady_clock::duration duration) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- Notifier ------------------------------------------------------------------------------

namespace detail {

class NotifierState final : public Waitable {
 public:
  using Waitable::Waitable;

  void notify() {
    std::unique_lock lock(mutex_);
    // A waiter takes the wake-up directly; only without one is it stored.
    if (has_waits_locked()) {
      wake_one(std::move(lock));
    } else {
      stored_ = true;
    }
  }

  void shut_down() { wake_all(std::unique_lock(mutex_), boost::asio::error::operation_aborted); }

 protected:
  bool consume_ready_locked() override { return std::exchange(stored_, false); }

 private:
  bool stored_ = false;
};

}  // namespace detail

Notifier::Notifier(Executor executor) : state_(std::make_shared<detail::NotifierState>(std::move(executor))) {}

Notifier::~Notifier() { state_->shut_down(); }

void Notifier::notify() { state_->notify(); }

namespace detail {
namespace {

Async<void> wait_for_notify(std::shared_ptr<NotifierState> state) {
  const std::shared_ptr<Waitable> waitable = state;
  co_await wait_on(waitable);
  // Woken, but aborted before resuming: the wake-up goes back for the next waiter.
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    state->notify();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace detail

Async<void> Notifier::wait() { return detail::wait_for_notify(state_); }

// ---- Ticker --------------------------------------------------------------------------------

namespace detail {

// Shared with a suspended tick() so that destroying the Ticker never pulls the timer out from
// under it.
struct TickerState {
  TickerState(const Executor& executor, Ticker::Clock::duration period_value)
      : period(std::max(period_value, Ticker::Clock::duration(1))), timer(executor) {}

  const Ticker::Clock::duration period;
  boost::asio::steady_timer timer;
  Ticker::Clock::time_point next;
  bool started = false;
};

namespace {

Async<void> tick_on(std::shared_ptr<TickerState> state) {
  using Clock = Ticker::Clock;
  if (!state->started) {
    state->started = true;
    state->next = Clock::now() + state->period;
    co_return;
  }
  // A reset() while waiting moves `next`; the wait then ends at the old deadline and goes on.
  while (Clock::now() < state->next) {
    state->timer.expires_at(state->next);
    co_await state->timer.async_wait(boost::asio::use_awaitable);
  }
  // Missed ticks collapse into this one; the next falls on the first multiple after now.
  const auto overdue = Clock::now() - state->next;
  state->next += state->period * (overdue / state->period + 1);
}

}  // namespace
}  // namespace detail

Ticker::Ticker(Executor executor, Clock::duration period)
    : state_(std::make_shared<detail::TickerState>(executor, period)) {}

// A tick() still waiting ends with operation_aborted.
Ticker::~Ticker() { state_->timer.cancel(); }

Async<void> Ticker::tick() { return detail::tick_on(state_); }

void Ticker::reset() {
  state_->started = true;
  state_->next = Clock::now() + state_->period;
}

}  // namespace platform::runtime
