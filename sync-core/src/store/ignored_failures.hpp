#pragma once
// The trace of the store's failures that no caller hears about (a read answered with its empty
// value, a bookkeeping write dropped): one WARN line per operation name per interval, the next
// one telling how many of that operation's failures went unlogged meanwhile. A store busy past
// its timeout for minutes then writes a line a minute per operation, not one per call.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "platform/error.hpp"

namespace sync_core::db::detail {

inline constexpr std::chrono::seconds kIgnoredFailureLogInterval{60};

class IgnoredFailures {
 public:
  explicit IgnoredFailures(std::chrono::steady_clock::duration interval = kIgnoredFailureLogInterval)
      : interval_(interval) {}

  // Logs the failure on `log` unless this operation was logged less than an interval before `now`.
  void record(spdlog::logger& log, std::string_view operation, const platform::Error& error,
              std::chrono::steady_clock::time_point now);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point logged_at;
    std::uint64_t unlogged = 0;
  };
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace sync_core::db::detail
