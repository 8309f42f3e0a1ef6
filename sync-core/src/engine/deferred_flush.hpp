#pragma once
// Files the remote side wrote without their fsyncs (platform::files::Flush::kLater), made durable
// together: one syncfs(2) of the sync folder's file system costs about what two fsyncs of one file
// do, where a page of the feed writes hundreds of files. One per engine: an engine flushes before
// it commits its own states, never waiting on another's. Thread-safe: the writes are noted from
// the engine's strand, the flush runs on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"

namespace sync_core::engine::detail {

class DeferredFlush {
 public:
  // A write has been renamed into place without its fsyncs.
  void note_written() { pending_.fetch_add(1); }
  bool pending() const { return pending_.load() > 0; }
  // Makes every write noted so far durable (a syncfs of the file system holding `folder`); on
  // failure they stay noted, and the error is answered.
  platform::Status flush(const std::filesystem::path& folder);

  // The syncfs calls made so far and the time they took, for the pass's figures.
  std::uint64_t syncs() const { return syncs_.load(); }
  std::chrono::nanoseconds sync_time() const { return std::chrono::nanoseconds(sync_ns_.load()); }

 private:
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::int64_t> sync_ns_{0};
};

}  // namespace sync_core::engine::detail
