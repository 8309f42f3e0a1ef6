#include "watch_loop.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace platform::watch::detail {

namespace {

// Marks the wake-up descriptor among epoll's events; clients get ids from 1 on.
constexpr WatchLoop::Id kWakeId = 0;

}  // namespace

Result<WatchLoop*> WatchLoop::get() {
  static std::mutex creating;
  // Never destroyed: its thread runs until the process ends, and a watcher may be destroyed late.
  static WatchLoop* loop = nullptr;
  std::lock_guard lock(creating);
  if (loop == nullptr) {
    std::unique_ptr<WatchLoop> fresh(new WatchLoop);
    HX_TRY_VOID(fresh->open());
    loop = fresh.release();
  }
  return loop;
}

Status WatchLoop::open() {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return fail_errno(errno, "epoll_create1 for the file watcher thread");
  epoll_ = files::UniqueFd(epoll);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail_errno(errno, "eventfd for the file watcher thread");
  wake_ = files::UniqueFd(wake);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) < 0) {
    return fail_errno(errno, "epoll_ctl for the file watcher thread");
  }
  try {
    std::thread thread([this] { run(); });
    // Named from here, so that it carries its name as soon as the first watcher is started.
    pthread_setname_np(thread.native_handle(), "hx-watch");
    thread_id_ = thread.get_id();
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_error_code(e.code()).add_context("starting the file watcher thread"));
  }
  return {};
}

Result<WatchLoop::Id> WatchLoop::add(std::shared_ptr<LoopClient> client) {
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return fail(Error(*broken_).add_context("the file watcher thread has stopped"));
    id = next_id_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, client->fd(), &event) < 0) {
      return fail_errno(errno, "epoll_ctl adding a watcher to the file watcher thread");
    }
    clients_.emplace(id, Registration{std::move(client)});
  }
  // Its begin() is due now.
  wake();
  return id;
}

void WatchLoop::remove(Id id) {
  std::shared_ptr<LoopClient> taken;
  std::unique_lock lock(mutex_);
  taken = take_locked(id);
  if (std::this_thread::get_id() != thread_id_) idle_.wait(lock, [&] { return active_ != id; });
  lock.unlock();
  // `taken` goes here, outside the lock; the caller still holds the client, so it is not the last.
}

void WatchLoop::wake() {
  const std::uint64_t one = 1;
  // Only fails when the counter is full, which means a wake-up is pending anyway.
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

std::shared_ptr<LoopClient> WatchLoop::take_locked(Id id) {
  const auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  std::shared_ptr<LoopClient> client = std::move(it->second.client);
  clients_.erase(it);
  // Fails only when the descriptor is already closed, which takes it out of the set just the same.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, client->fd(), nullptr);
  return client;
}

void WatchLoop::run() {
  std::array<epoll_event, 64> ready{};
  std::vector<std::pair<Id, std::uint32_t>> due;
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), ready.data(), static_cast<int>(ready.size()), timeout_ms());
    if (count < 0) {
      if (errno == EINTR) continue;
      fail_all(Error::from_errno(errno).add_context("epoll_wait"));
      return;
    }
    const auto events = std::span(ready).first(static_cast<std::size_t>(count));
    for (const epoll_event& event : events) {
      if (event.data.u64 != kWakeId) continue;
      std::uint64_t ignored = 0;
      [[maybe_unused]] const auto read = ::read(wake_.get(), &ignored, sizeof ignored);
    }

    // Each client once a round, in the order they were added: its descriptor is ready, it has not
    // begun, or its deadline has passed. More than `ready` holds come in the next round: epoll is
    // level-triggered.
    due.clear();
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (const auto& [id, registration] : clients_) {
        const auto event = std::find_if(events.begin(), events.end(),
                                        [id = id](const epoll_event& e) { return e.data.u64 == id; });
        const std::uint32_t flags = event == events.end() ? 0 : event->events;
        const auto deadline = registration.client->deadline();
        if (flags != 0 || !registration.begun || (deadline && *deadline <= now)) due.emplace_back(id, flags);
      }
    }
    for (const auto& [id, flags] : due) {
      call(id, [flags = flags](LoopClient& client) { return client.step(flags); });
    }
  }
}

int WatchLoop::timeout_ms() {
  std::lock_guard lock(mutex_);
  std::optional<Clock::time_point> soonest;
  for (const auto& [id, registration] : clients_) {
    if (!registration.begun) return 0;
    const auto deadline = registration.client->deadline();
    if (deadline && (!soonest || *deadline < *soonest)) soonest = deadline;
  }
  if (!soonest) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*soonest - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
}

void WatchLoop::call(Id id, const std::function<bool(LoopClient&)>& what) {
  std::shared_ptr<LoopClient> client;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(id);
    if (it == clients_.end()) return;  // removed meanwhile, perhaps by an earlier call of this round
    client = it->second.client;
    first = !it->second.begun;
    it->second.begun = true;
    active_ = id;
  }
  if (first) client->begin();
  const bool keep = what(*client);
  // The last reference when the client was removed from inside this call.
  client.reset();
  std::shared_ptr<LoopClient> dropped;
  {
    std::lock_guard lock(mutex_);
    active_ = 0;
    if (!keep) dropped = take_locked(id);
  }
  idle_.notify_all();
}

// The loop cannot go on: every watcher hears that its events are lost from now on, and no watcher
// can be added any more.
void WatchLoop::fail_all(const Error& error) {
  std::vector<Id> ids;
  {
    std::lock_guard lock(mutex_);
    broken_ = error;
    for (const auto& [id, registration] : clients_) ids.push_back(id);
  }
  for (const Id id : ids) {
    call(id, [&](LoopClient& client) {
      client.loop_failed(error);
      return false;
    });
  }
}

}  // namespace platform::watch::detail
