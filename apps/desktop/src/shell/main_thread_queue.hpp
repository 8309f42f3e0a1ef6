#pragma once
// Work for the GUI thread from any thread: one FIFO queue, drained on the GLib main context by a
// single idle source that is armed while the queue holds work. GTK and WebKit are touched only
// from what this queue (or a GTK signal) runs.

#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace halvex_desktop::shell {

class MainThreadQueue {
 public:
  // `context`: the main context of the GUI thread (nullptr = the default one).
  explicit MainThreadQueue(GMainContext* context = nullptr);
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Runs `job` on the GUI thread after every job posted before it. Callable from any thread.
  void post(std::function<void()> job);

  // Runs what is queued now, on the calling (GUI) thread; jobs those post wait for the next drain.
  void drain();

 private:
  static gboolean on_idle(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  GSource* armed_ = nullptr;  // the idle source, while one is attached
};

}  // namespace halvex_desktop::shell
