#pragma once
// Helpers shared by the engine's source files and nothing else.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/runtime.hpp"
#include "platform/watch.hpp"
#include "sync_core/api.hpp"
#include "sync_core/paths.hpp"
#include "expected_local.hpp"
#include "sync_core/local_file_ops.hpp"

namespace sync_core::engine::detail {

// The engine's logger ("sync_core::engine").
spdlog::logger& log();

// How paths appear inside error texts (paths::quote).
inline std::string quoted(std::string_view text) { return paths::quote(text); }

// 0666 less the process's umask, read without changing it.
mode_t default_file_mode();

// write_file's work, on the calling thread, through `ops`: parents, temporary file, rename. With
// `expected`, the file is replaced only if it still holds what it names, and an edit that lands in
// the old file while it is being replaced is put back: an edit made since the file was read is
// never written over. With Flush::kLater the file is not flushed (the caller flushes before it
// records the write). Logs its failures.
WriteOutcome write_file_now(LocalFileOps& ops, const std::filesystem::path& path, std::string_view text,
                            const std::optional<ExpectedLocal>& expected = std::nullopt,
                            platform::files::Flush flush = platform::files::Flush::kNow);

// read_local_file's work, on the calling thread (the system's LocalFileOps::read_text).
platform::Result<std::string> read_text_now(const std::filesystem::path& path, std::uint64_t limit);
// The refusal read_text_now answers for a file whose bytes are not valid UTF-8.
inline constexpr std::string_view kNotUtf8 = "não é UTF-8 válido — ignorado";

// A path the watcher reported, with the moment its callback saw the event: a path's quiet time
// runs from its last event, however long the loop took to come round to the queue (a store
// commit or a push in progress must not lengthen it).
struct SeenPath {
  std::string rel;
  std::chrono::steady_clock::time_point seen;
};
using PathChannel = platform::runtime::Channel<SeenPath>;

// The service answered that it has no such path (any more): 404 or 410.
inline bool is_gone(const platform::Error& error) {
  const api::HttpError* http = error.root_as<api::HttpError>();
  return http != nullptr && (http->status == 404 || http->status == 410);
}

// The error text of the pending pulls that a cancelled held delete queues to bring its file back.
inline constexpr std::string_view kRestoreReason = "cancel_pending_delete";

// What a person is told when an earlier text came back from the service over an unchanged file.
inline std::string regression_warning(std::string_view rel, std::string_view copy) {
  return fmt::format(
      "Regressão de conteúdo detectada em '{}'. O conteúdo do serviço foi aplicado e o texto local anterior está em "
      "'{}' para revisão.",
      rel, copy);
}

}  // namespace sync_core::engine::detail

namespace sync_core::engine {

// The folder's watcher and the queue its callback fills: made before the start-up's reconcile walk,
// so that an edit made after the walk has passed its file is still seen, then handed to the live
// loop. The watcher goes first: no callback runs once it is gone.
struct WatchedFolder {
  std::shared_ptr<boost::asio::signal_set> signals;  // SIGINT and SIGTERM; null when they cannot be heard
  std::shared_ptr<detail::PathChannel> paths;
  std::unique_ptr<platform::watch::Watcher> watcher;
  // Wakes the flush tick, which sleeps while nothing waits: the loop notifies it when paths start
  // waiting, the watcher's thread when it flags an overflow (the walk that asks for must not wait
  // for the next edit).
  std::shared_ptr<platform::runtime::Notifier> flush_wake;
};

}  // namespace sync_core::engine

namespace sync_core::engine::detail {

inline void throw_if_aborted(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Runs `count` workers, each made by make_worker(), at the same time on `executor` and waits for
// all of them. An abort of the awaiting task cancels every worker and waits for them before it
// unwinds; a worker's exception is rethrown once all have ended.
template <class MakeWorker>
platform::runtime::Async<void> run_side_by_side(platform::runtime::Executor executor, std::size_t count,
                                                MakeWorker make_worker) {
  namespace asio = boost::asio;
  using Operation = decltype(asio::co_spawn(executor, make_worker(), asio::deferred));
  std::vector<Operation> workers;
  for (std::size_t i = 0; i < count; ++i) workers.push_back(asio::co_spawn(executor, make_worker(), asio::deferred));
  if (workers.empty()) co_return;
  auto group = asio::experimental::make_parallel_group(std::move(workers));
  auto running = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(running);
  (void)order;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  throw_if_aborted(cancellation);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

using paths::is_within;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// `work` raced against a timer on the awaiting coroutine's executor: its result, or nothing when
// `limit` passed first (the work is then cancelled and awaited). An abort of the awaiting task
// cancels both and unwinds; it never passes for a time-out.
template <class T>
platform::runtime::Async<std::optional<T>> within(platform::runtime::Async<T> work,
                                                  std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto racing = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, timer_error] = co_await std::move(racing);
  (void)timer_error;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  throw_if_aborted(cancellation);
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

// `work` raced against SIGINT/SIGTERM on `signals`: its result, or nothing when a signal came
// (the work is then cancelled and awaited; its blocking jobs finish detached). A signal that comes
// once the work is done stays queued on `signals` for its next wait. Null `signals`: just `work`.
template <class T>
platform::runtime::Async<std::optional<T>> unless_signalled(platform::runtime::Async<T> work,
                                                           std::shared_ptr<boost::asio::signal_set> signals) {
  namespace asio = boost::asio;
  if (!signals) {
    T alone = co_await std::move(work);
    co_return std::optional<T>(std::move(alone));
  }
  const auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       signals->async_wait(asio::deferred));
  auto racing = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, signal_error, signal_number] = co_await std::move(racing);
  (void)signal_number;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  throw_if_aborted(cancellation);
  // Both may have completed: a signal taken from the set must not be lost.
  if (order[0] != 0 || !signal_error) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace sync_core::engine::detail
