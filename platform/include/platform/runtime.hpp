#pragma once
// The task runtime: one io_context run by a thread per processor for coroutines, one thread pool for
// work that blocks (files, SQLite, child processes), and the awaitable primitives engines wait on.
//
// Two rules hold for every await in this module:
//   - it is cancellable: when its task is aborted it completes at once with operation_aborted, so an
//     abort unwinds the task within milliseconds and RAII releases what the task held;
//   - it resumes the awaiting coroutine through the coroutine's own executor (its strand), never on
//     the pool thread or on the thread that called notify()/try_send().
//
// Lifetime: tasks, notifiers, channels and tickers must be destroyed before the Runtime whose
// executor they use.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace platform::runtime {

// A coroutine of the shared runtime.
//
// Why every await in this tree is written in two statements,
//
//     auto op = f(args, [captures] { ... });
//     auto value = co_await std::move(op);
//
// and never `co_await f(args, [captures] { ... })`: g++ 12 (checked with Debian's 12.2.0-14)
// miscompiles a capturing lambda made inside a co_await expression. Its captures are destroyed
// once more than they were made: a lambda capturing one Probe object makes 3 copies and runs 4
// destructors, and one capturing a std::string is a double free that ASan reports at -O0 and -O2.
// Made in a statement of its own and moved into the await, the same lambda is destroyed exactly
// as often as it was made. Temporaries with destructors are kept out of co_await expressions by
// the same rule, and coroutine parameters are taken by value (a reference parameter dangles once
// the caller's temporary is gone at the first suspension).
//
// When the project's compiler moves past g++ 12, rebuild this check before dropping the rule:
//
//     template <class F> Async<int> call(F f) { co_return f(); }
//     Async<int> one() { Probe p; int v = co_await call([p] { return 1; }); co_return v; }
//
// counting Probe's constructions and destructions (or with a std::string capture under
// -fsanitize=address); once they match, the two-statement form may go.
template <class T = void>
using Async = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

class Runtime {
 public:
  // Zero threads of either kind counts as one.
  explicit Runtime(unsigned worker_threads = std::max(1u, std::thread::hardware_concurrency()),
                   unsigned blocking_threads = 8);
  // Stops the io_context, joins its threads, then lets the blocking pool finish what it was given
  // (a detached job such as a file write still runs to its end) and joins it. Suspended coroutines
  // are destroyed, which runs the destructors in their frames.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime, created on first use and destroyed at exit: two I/O threads and eight
  // blocking ones unless size_shared() said otherwise.
  static Runtime& shared();
  // The sizes shared() creates the runtime with (zero keeps that default). Only a call before
  // the first use of shared() counts; a later one changes nothing and answers false.
  static bool size_shared(unsigned worker_threads, unsigned blocking_threads);

  Executor executor();
  Executor make_strand();
  boost::asio::thread_pool& blocking_pool();

 private:
  void shut_down();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

namespace detail {

// A suspended await, held by whatever will end it. It keeps the waiter's execution context
// running (tracked work) and resumes the waiter through the waiter's own executor.
template <class Signature>
class PendingHandler;

template <class... Args>
class PendingHandler<void(Args...)> {
 public:
  using Handler = boost::asio::any_completion_handler<void(Args...)>;

  // Takes the handler's executor before type erasure: an erased handler only offers an
  // any_completion_executor, which cannot be posted to, and posting is the only safe way to
  // resume it (see complete()).
  template <class H>
  PendingHandler(H&& handler, const Executor& fallback)
      : executor_(boost::asio::prefer(Executor(boost::asio::get_associated_executor(handler, fallback)),
                                      boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<H>(handler)) {}

  // The slot to arm for this handler. Wrapping the original handler has already put the
  // wrapper's own cancellation state into the original slot, so only this one may be used.
  boost::asio::cancellation_slot slot() const { return handler_.get_cancellation_slot(); }

  // Always posts: the caller may be inside a cancellation signal's emit() or hold a lock, and the
  // resumed coroutine clears the very slot handler that may be running.
  void complete(Args... args) && {
    boost::asio::post(executor_, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  Executor executor_;  // tracked work: the waiter's context keeps running while it waits
  Handler handler_;
};

using PendingWait = PendingHandler<void(boost::system::error_code)>;

// State that coroutines wait on and that any thread may make ready. Each wait ends exactly once:
// by a wake-up (success) or by the cancellation of the waiting task (operation_aborted), whichever
// takes it from the queue first under mutex_.
class Waitable : public std::enable_shared_from_this<Waitable> {
 public:
  explicit Waitable(Executor fallback) : fallback_(std::move(fallback)) {}
  // Waits still queued end with operation_aborted rather than hang.
  virtual ~Waitable();
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  const Executor& fallback_executor() const { return fallback_; }
  // Starts a wait. Called by the initiation of wait_on() on the waiting coroutine's strand.
  void begin_wait(PendingWait wait);
  // Ends the wait `id` with operation_aborted if it is still queued. Called from its
  // cancellation slot.
  void cancel_wait(std::uint64_t id);

 protected:
  // With mutex_ held: whether a new wait ends at once. May consume what made it ready.
  virtual bool consume_ready_locked() = 0;
  // Take waits under `lock`, release it, then complete them.
  void wake_one(std::unique_lock<std::mutex> lock);
  void wake_all(std::unique_lock<std::mutex> lock, boost::system::error_code ec = {});
  bool has_waits_locked() const { return !waits_.empty(); }

  mutable std::mutex mutex_;

 private:
  struct Entry {
    std::uint64_t id;
    PendingWait wait;
  };
  Executor fallback_;
  // A list, not a deque: erasing from a deque move-assigns handlers, and Boost 1.81's
  // any_completion_handler move assignment is broken.
  std::list<Entry> waits_;
  std::uint64_t next_id_ = 0;
};

// Suspends until `target` wakes this wait; throws system_error(operation_aborted) when cancelled.
Async<void> wait_on(const std::shared_ptr<Waitable>& target);

class TaskState;
class NotifierState;
struct TickerState;

}  // namespace detail

// A handle to a spawned coroutine. Destroying the handle aborts the task unless detach() was
// called, so the owner's destruction ends its tasks. A default-constructed or moved-from Task
// holds nothing and counts as finished.
//
// An abort is asynchronous: abort() and the destructor return at once and the task unwinds on its
// strand shortly after. What the task's frame refers to by pointer or reference must outlive that
// unwinding: await wait() before destroying it, or let the task own it.
class Task {
 public:
  Task() = default;
  ~Task();
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Emits terminal cancellation on the task's strand; the await it is suspended in (or its next
  // one) throws operation_aborted. Safe from any thread, any number of times.
  void abort();
  // Whether the coroutine has ended: normally, by an exception, or aborted.
  bool is_finished() const;
  // The task keeps running when this handle is destroyed.
  void detach();
  // Completes once the task has finished. Cancellable.
  Async<void> wait();

 private:
  friend Task spawn(Executor executor, Async<void> work);

  explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
  bool detached_ = false;
};

// Runs `work` as a task. When `executor` is already a strand the task runs on it (so an engine's
// helper tasks share the engine's strand and never race it); otherwise on a new strand of it.
// Nothing of `work` runs before spawn() returns, even when called from the same strand.
// An exception escaping `work` ends the task; all but the operation_aborted of an abort are
// reported on stderr. No exception reaches a runtime thread.
Task spawn(Executor executor, Async<void> work);

namespace detail {
// Aborts every task in `tasks`, completes once all of them have finished and empties it. The
// awaiting coroutine's cancellation must be blocked first (see joining()).
Async<void> abort_and_join(std::vector<Task>& tasks);
// A cancellation filter that lets no abort through.
inline boost::asio::cancellation_type_t block_every_abort(boost::asio::cancellation_type_t) {
  return boost::asio::cancellation_type::none;
}
}  // namespace detail

// Runs `work` and, however it ends (a value, an exception, an abort), aborts and joins `tasks`
// before ending the same way. For a coroutine whose helper tasks, started into `tasks` while it
// runs, must have finished when it has: the join cannot be cut short, so that nothing the tasks
// hold (a file, a lock, what their caller lent them) outlives the caller's unwinding. `tasks`
// belongs to the caller and outlives the await.
template <class T>
Async<T> joining(std::vector<Task>& tasks, Async<T> work) {
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  // Before any other await: one made while an abort is pending would throw at once.
  co_await boost::asio::this_coro::reset_cancellation_state(detail::block_every_abort);
  auto joined = detail::abort_and_join(tasks);
  co_await std::move(joined);
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

namespace detail {

// What a blocking job produced, carried back to the awaiting coroutine.
template <class R>
class BlockingResult {
 public:
  template <class F>
  void produce(F& fn) {
    value_.emplace(std::move(fn)());
  }
  R take() && { return std::move(*value_); }

 private:
  std::optional<R> value_;
};

template <>
class BlockingResult<void> {
 public:
  template <class F>
  void produce(F& fn) {
    std::move(fn)();
  }
  void take() && {}
};

template <class R>
using BlockingSignature = void(std::exception_ptr, BlockingResult<R>);

// Shared by the pool job and the awaiting coroutine's cancellation slot; whichever of the two
// takes the handler first resumes the coroutine, the other finds nothing to do.
template <class R>
class BlockingJob {
 public:
  using Pending = PendingHandler<BlockingSignature<R>>;

  explicit BlockingJob(Pending pending) : pending_(std::in_place, std::move(pending)) {}

  void finish(std::exception_ptr error, BlockingResult<R> result) {
    if (auto pending = take()) std::move(*pending).complete(std::move(error), std::move(result));
  }

  void cancel() {
    if (auto pending = take()) {
      std::move(*pending).complete(
          std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
          BlockingResult<R>());
    }
  }

 private:
  std::optional<Pending> take() {
    std::lock_guard lock(mutex_);
    std::optional<Pending> taken;
    if (pending_) {
      taken.emplace(std::move(*pending_));
      pending_.reset();
    }
    return taken;
  }

  std::mutex mutex_;
  std::optional<Pending> pending_;
};

template <class R>
class CancelBlocking {
 public:
  explicit CancelBlocking(std::weak_ptr<BlockingJob<R>> job) : job_(std::move(job)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto job = job_.lock()) job->cancel();
  }

 private:
  std::weak_ptr<BlockingJob<R>> job_;
};

template <class R>
struct InitiateBlocking {
  boost::asio::thread_pool* pool;

  // Every caller awaits with use_awaitable, whose handler carries the coroutine's executor; the
  // fallback is never used, and is the pool's only so that it names some executor.
  template <class Handler, class F>
  void operator()(Handler&& handler, F fn) const {
    typename BlockingJob<R>::Pending pending(std::forward<Handler>(handler), Executor(pool->get_executor()));
    auto slot = pending.slot();
    auto job = std::make_shared<BlockingJob<R>>(std::move(pending));
    if (slot.is_connected()) slot.template emplace<CancelBlocking<R>>(job);
    // The job owns fn until it has run, whether or not anyone still awaits it.
    boost::asio::post(*pool, [job, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      BlockingResult<R> result;
      try {
        result.produce(fn);
      } catch (...) {
        error = std::current_exception();
      }
      job->finish(std::move(error), std::move(result));
    });
  }
};

template <class R, class F>
Async<BlockingResult<R>> start_blocking(boost::asio::thread_pool& pool, F& fn) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, BlockingSignature<R>>(
      InitiateBlocking<R>{&pool}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs fn() on `pool` and resumes the awaiting coroutine on its own executor with the result;
// an exception from fn is rethrown here. Cancelling the await completes it at once with
// system_error(operation_aborted); the job then finishes detached, owning fn.
template <class F>
Async<std::invoke_result_t<F>> blocking(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "a blocking job returns by value");
  auto result = co_await detail::start_blocking<R>(pool, fn);
  co_return std::move(result).take();
}

// As above, on the shared runtime's pool.
template <class F>
Async<std::invoke_result_t<F>> blocking(F fn) {
  return blocking(Runtime::shared().blocking_pool(), std::move(fn));
}

// Cancellable.
Async<void> sleep_for(std::chrono::steady_clock::duration duration);

// A wake-up that is stored until consumed: notify() from any thread stores at most one; wait()
// consumes it at once or waits for the next notify(). Several waiters are woken one per notify().
// A waiter aborted after it was woken hands the wake-up back. Destroying the notifier ends
// pending waits with operation_aborted.
class Notifier {
 public:
  explicit Notifier(Executor executor);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify();
  Async<void> wait();

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

namespace detail {

template <class T>
class ChannelState final : public Waitable {
 public:
  ChannelState(Executor executor, std::size_t capacity)
      : Waitable(std::move(executor)), capacity_(capacity) {}

  bool try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
    items_.push_back(std::move(value));
    wake_one(std::move(lock));
    return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // What receive() returns now, or nullopt while the channel is open and empty.
  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return std::optional<std::optional<T>>(pop_locked());
    if (closed_) return std::optional<std::optional<T>>(std::optional<T>());
    return std::nullopt;
  }

  // A receiver that was woken but is being cancelled passes the wake-up on, so that the value
  // it leaves queued does not wait for the next send.
  void pass_on_wake_up() {
    std::unique_lock lock(mutex_);
    if (!items_.empty()) wake_one(std::move(lock));
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    wake_all(std::move(lock));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 protected:
  bool consume_ready_locked() override { return !items_.empty() || closed_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A value leaves the queue only inside poll(), after the last await: a receive that is cancelled
// never takes one.
template <class T>
Async<std::optional<T>> receive_from(std::shared_ptr<ChannelState<T>> state) {
  const std::shared_ptr<Waitable> waitable = state;
  for (;;) {
    if (auto ready = state->poll()) co_return std::move(*ready);
    co_await wait_on(waitable);
    // The wake-up may have beaten the task's abort, which then arrived before we resumed. (Read
    // the state here: awaiting a helper coroutine would already throw.)
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      state->pass_on_wake_up();
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

// Suspends until a value is queued or the channel is closed, taking nothing.
template <class T>
Async<void> wait_readable(std::shared_ptr<ChannelState<T>> state) {
  const std::shared_ptr<Waitable> waitable = state;
  co_await wait_on(waitable);
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    state->pass_on_wake_up();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

// A mutex+deque channel. try_send() works from any thread; it fails when the channel is closed or,
// with a capacity, full (capacity 0 = unbounded). receive() returns values in order and nullopt
// once the channel is closed and drained; a cancelled receive leaves every value queued.
// Destroying the channel closes it.
template <class T>
class Channel {
 public:
  explicit Channel(Executor executor, std::size_t capacity = 0)
      : state_(std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity)) {}
  ~Channel() { state_->close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool try_send(T value) { return state_->try_send(value); }
  Async<std::optional<T>> receive() { return detail::receive_from(state_); }
  // Completes once receive() would not wait (a value queued, or closed); takes nothing, so a
  // loop can learn of a value without the risk of dropping it.
  Async<void> wait_readable() { return detail::wait_readable(state_); }
  bool is_closed() const { return state_->is_closed(); }
  std::optional<T> try_receive() { return state_->try_receive(); }
  void close() { state_->close(); }
  std::size_t size() const { return state_->size(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Periodic ticks: the first tick() completes at once, then one per period. Ticks missed while the
// owner was busy are skipped: an overdue tick completes at once and the one after it falls on the
// next multiple of the period, never a burst. Use from one strand.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Executor executor, Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Async<void> tick();
  // The next tick comes one period from now, including a tick() already waiting.
  void reset();

 private:
  std::shared_ptr<detail::TickerState> state_;
};

}  // namespace platform::runtime
