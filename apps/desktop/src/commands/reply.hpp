#pragma once
// What a command body answers.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::commands {

// The JSON reply, or the one string a failing command answers.
using Reply = std::expected<platform::json::Json, std::string>;

// Where a command moves its blocking work: the given pool, or the shared runtime's.
inline boost::asio::thread_pool& pool_or_shared(boost::asio::thread_pool* pool) {
  return pool != nullptr ? *pool : platform::runtime::Runtime::shared().blocking_pool();
}

}  // namespace halvex_desktop::commands
