#pragma once
// A command's blocking work: run on the blocking pool and awaited; a job that cannot complete
// answers the runtime's description of why, like any other failure of the command.

#include <exception>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "commands/reply.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::commands {

// `job` returns a Reply.
template <class Job>
platform::runtime::Async<Reply> reply_from_blocking(boost::asio::thread_pool& pool, Job job) {
  auto running = platform::runtime::blocking(pool, std::move(job));
  try {
    co_return co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    // The command's own task being aborted ends it like any other await would.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format("join: {}", e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("join: {}", e.what()));
  }
}

}  // namespace halvex_desktop::commands
