#pragma once
// Tells the page when a started space's files changed, so its tree follows the engine. Two
// sources: the progress records that say so (marked by the forwarder), and the space's state
// database, whose every commit moves its change stamp (an upload, a local edit the engine noticed,
// a delete or a move, none of which need a record of their own). One event per interval at most.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "host/sync/events.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::sync_manager {

// Set by the forwarder; taken by the watch at its next look.
class FilesChangedMark {
 public:
  void mark() noexcept { marked_.store(true, std::memory_order_relaxed); }
  bool take() noexcept { return marked_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> marked_{false};
};

// The {"space_id"} payload of "sync:files_changed".
std::string files_changed_payload(std::string_view space_id);

// Every `interval`, emits "sync:files_changed" for `space_id` when the mark was set or the state
// database of `engine_space_id` was committed to since the last look. Runs until aborted.
platform::runtime::Async<void> watch_files_changes(std::shared_ptr<events::HostSink> sink, std::string space_id,
                                                   std::string engine_space_id, std::shared_ptr<FilesChangedMark> mark,
                                                   std::chrono::milliseconds interval);

}  // namespace halvex_desktop::sync_manager
