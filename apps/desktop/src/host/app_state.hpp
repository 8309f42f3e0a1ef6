#pragma once
// The one state object of the desktop process: built once before the shell, shared by pointer with
// the shell, the commands, the window and tray handlers and the host's background tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "host/handover_controls.hpp"
#include "host/session.hpp"
#include "host/sync_manager.hpp"
#include "platform/http.hpp"

namespace halvex_desktop {

using sync_manager::SyncManager;

// The signed-in user, or none. Readers take a copy and work on it while the session may change;
// sign-in and sign-out replace it whole. The lock is held only for the copy or the replacement,
// never across a suspension, so no runtime worker ever waits on it for longer than that.
class SessionLock {
 public:
  explicit SessionLock(std::optional<session::AuthSession> initial = std::nullopt) : session_(std::move(initial)) {}
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  std::optional<session::AuthSession> read() const {
    std::shared_lock lock(mutex_);
    return session_;
  }
  void replace(std::optional<session::AuthSession> next) {
    std::unique_lock lock(mutex_);
    session_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<session::AuthSession> session_;
};

class AppState {
 public:
  // Restores the session from disk (the legacy layout migrated first): an unreadable or bad file
  // is logged and leaves the process signed out with the file kept. Builds the shared HTTP client
  // with the desktop's user agent. Never fails. The sync manager is built by the caller, which
  // owns its wiring, and is handed in here.
  // `controls` reach the daemon's unit (its empty operations become the real ones).
  static std::shared_ptr<AppState> create(std::shared_ptr<SyncManager> sync, handover::Controls controls = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<platform::http::Client> http;
  const std::shared_ptr<SyncManager> sync;
  SessionLock session;
  // Only ever go from false to true. Set with a sequentially consistent exchange, read with plain
  // loads, from any thread.
  std::atomic<bool> quitting{false};
  std::atomic<bool> background_notice_sent{false};
  std::atomic<bool> tray_available{false};
  // Counts the take-overs of sync from the daemon. A hand-over to the daemon, or the watcher's
  // reaction to the daemon starting, that began before a later take-over must not undo it: each
  // reads the counter first and acts only while it is unchanged.
  std::atomic<std::uint64_t> takeovers{0};
  // Counts the hand-overs of sync to the daemon (a close to the tray, the watcher seeing the daemon
  // start, daemon_enable). An auto-start under way reads it first and starts no further engine
  // once it has moved: the daemon now owns the spaces.
  std::atomic<std::uint64_t> handovers{0};
  const handover::Controls handover_controls;

 private:
  AppState(std::shared_ptr<platform::http::Client> http_client, std::shared_ptr<SyncManager> sync_manager,
           std::optional<session::AuthSession> restored, handover::Controls controls);
};

}  // namespace halvex_desktop
