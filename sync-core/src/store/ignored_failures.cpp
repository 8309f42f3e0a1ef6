#include "ignored_failures.hpp"

#include <optional>
#include <utility>

namespace sync_core::db::detail {

void IgnoredFailures::record(spdlog::logger& log, std::string_view operation, const platform::Error& error,
                             std::chrono::steady_clock::time_point now) {
  std::optional<std::uint64_t> unlogged_before;
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(operation);
    if (it == seen_.end()) {
      seen_.emplace(std::string(operation), Seen{now, 0});
      unlogged_before = 0;
    } else if (now - it->second.logged_at >= interval_) {
      unlogged_before = std::exchange(it->second.unlogged, 0);
      it->second.logged_at = now;
    } else {
      ++it->second.unlogged;
    }
  }
  // Logged outside the lock: the sink takes its own.
  if (!unlogged_before) return;
  if (*unlogged_before == 0) {
    log.warn("{} falhou, ignorado: {:#}", operation, error);
  } else {
    log.warn("{} falhou, ignorado: {:#} (+{} falhas não registadas desde a última linha)", operation, error,
             *unlogged_before);
  }
}

}  // namespace sync_core::db::detail
