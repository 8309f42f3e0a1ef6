#include "deferred_flush.hpp"

#include "platform/files.hpp"

namespace sync_core::engine::detail {

platform::Status DeferredFlush::flush(const std::filesystem::path& folder) {
  // Taken before the flush starts: a write noted meanwhile may have missed it and waits for the
  // next one.
  const std::uint64_t taken = pending_.exchange(0);
  if (taken == 0) return {};
  const auto started = std::chrono::steady_clock::now();
  platform::Status synced = platform::files::sync_file_system(folder);
  syncs_.fetch_add(1);
  sync_ns_.fetch_add((std::chrono::steady_clock::now() - started).count());
  if (!synced) {
    pending_.fetch_add(taken);
    return synced;
  }
  return {};
}

}  // namespace sync_core::engine::detail
