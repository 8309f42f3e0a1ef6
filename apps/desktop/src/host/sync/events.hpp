#pragma once
// How the host reaches the page and the user. The shell implements it; the host's tasks call it
// from any thread of the runtime, so an implementation queues the work for the GUI thread and
// returns at once. Neither call reports failure: an event the page misses or a notice the desktop
// refuses must not change what the host does next.

#include <array>
#include <string>
#include <string_view>

namespace halvex_desktop::events {

// The events the host sends to the page.
inline constexpr std::string_view kSyncStarted = "sync:started";
inline constexpr std::string_view kSyncStopped = "sync:stopped";
inline constexpr std::string_view kSyncError = "sync:error";
inline constexpr std::string_view kSyncSkeleton = "sync:skeleton";
inline constexpr std::string_view kSyncProgress = "sync:progress";
inline constexpr std::string_view kSyncWarning = "sync:warning";
inline constexpr std::string_view kOutboxChanged = "sync:outbox_changed";
inline constexpr std::string_view kPendingDeletesChanged = "sync:pending_deletes_changed";
inline constexpr std::string_view kAppBackground = "app:background";
// {"space_id"}: the engine wrote, uploaded, removed or moved files of the space (at most about once a
// second per space); the page reads its file listing and conflicts again.
inline constexpr std::string_view kSyncFilesChanged = "sync:files_changed";
// The space's whole run state, sent when its service problem begins or ends.
inline constexpr std::string_view kSyncServiceProblem = "sync:service_problem";
inline constexpr std::array<std::string_view, 11> kHostEvents{
    kSyncStarted, kSyncStopped,   kSyncError,     kSyncSkeleton,          kSyncProgress,     kSyncWarning,
    kOutboxChanged, kPendingDeletesChanged, kAppBackground, kSyncFilesChanged, kSyncServiceProblem,
};

class HostSink {
 public:
  virtual ~HostSink() = default;
  // An event to the local pages: its name (e.g. "sync:started") and the payload, one JSON value.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // A desktop notification with a title and a body.
  virtual void notify(std::string title, std::string body) = 0;
};

}  // namespace halvex_desktop::events
