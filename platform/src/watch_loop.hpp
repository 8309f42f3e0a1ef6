#pragma once
// The one thread that runs every watcher of the process: an epoll over each watcher's inotify
// descriptor and one eventfd that wakes it when a watcher comes or goes. Ten watched folders cost
// one thread, not ten.
//
// The thread starts with the first watcher and then stays for the life of the process. Stopping it
// with the last watcher would race with a watcher started right after (a folder dropped and
// another added), and an idle loop blocks in epoll_wait with no timeout: no CPU, no wake-ups.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace platform::watch::detail {

using Clock = std::chrono::steady_clock;

// One watcher as the loop drives it. Every call is made on the loop thread, one at a time across
// all clients.
class LoopClient {
 public:
  virtual ~LoopClient() = default;

  // The descriptor whose readiness calls step().
  virtual int fd() const = 0;
  // The first call, before any step().
  virtual void begin() = 0;
  // `events`: what epoll reported for fd(), 0 when called for the deadline. false: this client
  // can go no further, and the loop drops it.
  virtual bool step(std::uint32_t events) = 0;
  // When step() must run though nothing is ready; nullopt for never.
  virtual std::optional<Clock::time_point> deadline() const = 0;
  // The loop itself cannot go on: the client's last call.
  virtual void loop_failed(Error error) = 0;
};

class WatchLoop {
 public:
  using Id = std::uint64_t;

  // The process's loop, its thread started on first use.
  static Result<WatchLoop*> get();

  // From now on the loop drives `client`, starting with begin(). Callable from any thread,
  // the loop's own included.
  Result<Id> add(std::shared_ptr<LoopClient> client);
  // No call into the client starts once remove() returns, and a call running on another thread has
  // returned. On the loop thread (from inside a client's call) it only takes the client off: the
  // call in progress is the caller's own. Idempotent. The loop keeps no reference to the client
  // afterwards, except for the one call in progress when removed from inside it.
  void remove(Id id);

 private:
  struct Registration {
    std::shared_ptr<LoopClient> client;
    bool begun = false;
  };

  WatchLoop() = default;
  Status open();
  void run();
  void wake();
  int timeout_ms();
  // Runs `what` on the client (its begin() first if due), marked as in progress so that remove()
  // waits for it; `what` returning false drops the client.
  void call(Id id, const std::function<bool(LoopClient&)>& what);
  void fail_all(const Error& error);
  // Takes the client out of the loop; the caller releases it outside the lock.
  std::shared_ptr<LoopClient> take_locked(Id id);

  files::UniqueFd epoll_;
  files::UniqueFd wake_;
  std::thread::id thread_id_;

  std::mutex mutex_;
  std::condition_variable idle_;  // signalled when the client in progress returns
  std::map<Id, Registration> clients_;  // by id, which is the order they were added
  Id next_id_ = 1;                      // 0 marks the wake-up descriptor in epoll
  Id active_ = 0;                       // the client whose call is running, 0 for none
  std::optional<Error> broken_;         // the loop ended: watchers can no longer be added
};

}  // namespace platform::watch::detail
