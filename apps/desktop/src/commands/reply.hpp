#pragma once
// What a command body answers, and the error a bad argument gives before any body runs.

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

// Root cause of an argument that could not be decoded; the error's own text is the JSON reader's
// description of the mismatch, and the dispatcher words the whole refusal around `key`.
struct ArgumentError {
  std::string key;
  bool missing = false;
};

// Where a command moves its blocking work: the given pool, or the shared runtime's.
inline boost::asio::thread_pool& pool_or_shared(boost::asio::thread_pool* pool) {
  return pool != nullptr ? *pool : platform::runtime::Runtime::shared().blocking_pool();
}

}  // namespace halvex_desktop::commands
