#pragma once
// The one state object of the desktop process: built once before the shell, shared by pointer with
// the shell, the commands, the window and tray handlers and the host's background tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <vector>

#include "host/daemon/daemon_unit.hpp"
#include "host/settings/session.hpp"
#include "host/sync/sync_manager.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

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

// The host's tasks that outlive the call that started them: the start-up take-over, the auto-starts,
// the daemon watch, the hand-overs, the ways out and the signal watch. Aborted together when the
// application ends.
class HostTasks {
 public:
  // Runs `work` on the shared runtime and keeps it until it ends (or abort_all()); the handles of
  // tasks that have ended are dropped here.
  void spawn(platform::runtime::Async<void> work);
  void abort_all();

 private:
  std::mutex mutex_;
  std::vector<platform::runtime::Task> tasks_;
};

// What the state is built from; every part left empty is the real one.
struct AppParts {
  sync_manager::EngineFactory engine_factory;
  daemon::DaemonUnit daemon_unit;
  sync_manager::HostTimings timings;
};

class AppState {
 public:
  // Restores the session from disk (the legacy layout migrated first): an unreadable or bad file
  // is logged and leaves the process signed out with the file kept. Builds the shared HTTP client
  // with the desktop's user agent, and the sync manager over the same daemon unit. Never fails.
  static std::shared_ptr<AppState> create(AppParts parts = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<platform::http::Client> http;
  // The one way to the daemon's unit; the sync manager's engines recover a busy lock through it.
  const std::shared_ptr<const daemon::DaemonUnit> daemon_unit;
  const sync_manager::HostTimings timings;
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
  HostTasks tasks;

 private:
  AppState(std::shared_ptr<platform::http::Client> http_client, AppParts parts,
           std::optional<session::AuthSession> restored);
};

}  // namespace halvex_desktop
