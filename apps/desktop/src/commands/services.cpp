#include "commands/services.hpp"

#include <utility>

#include "host/daemon.hpp"

namespace halvex_desktop::commands {

namespace {

platform::runtime::Async<void> stop_daemon_then_settle(daemon::Options options, boost::asio::thread_pool* pool,
                                                       std::chrono::milliseconds settle) {
  auto stopping = platform::runtime::blocking(pool_or_shared(pool),
                                              [options] { daemon::stop_for_desktop_takeover(options); });
  co_await std::move(stopping);
  auto settling = platform::runtime::sleep_for(settle);
  co_await std::move(settling);
}

}  // namespace

std::function<platform::runtime::Async<void>()> daemon_takeover(daemon::Options options,
                                                                boost::asio::thread_pool* pool,
                                                                std::chrono::milliseconds settle) {
  return [options = std::move(options), pool, settle] { return stop_daemon_then_settle(options, pool, settle); };
}

}  // namespace halvex_desktop::commands
