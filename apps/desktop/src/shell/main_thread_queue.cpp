#include "shell/main_thread_queue.hpp"

#include <utility>

namespace halvex_desktop::shell {

MainThreadQueue::MainThreadQueue(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

MainThreadQueue::~MainThreadQueue() {
  std::lock_guard lock(mutex_);
  if (armed_ != nullptr) {
    g_source_destroy(armed_);
    g_source_unref(armed_);
    armed_ = nullptr;
  }
  g_main_context_unref(context_);
}

void MainThreadQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (armed_ != nullptr) return;
  armed_ = g_idle_source_new();
  g_source_set_priority(armed_, G_PRIORITY_DEFAULT);
  g_source_set_callback(armed_, &MainThreadQueue::on_idle, this, nullptr);
  g_source_attach(armed_, context_);
}

void MainThreadQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
  }
  for (auto& job : batch) job();
}

gboolean MainThreadQueue::on_idle(gpointer data) {
  auto* self = static_cast<MainThreadQueue*>(data);
  {
    std::lock_guard lock(self->mutex_);
    // Disarm first: a job posted while this batch runs arms a fresh source.
    g_source_unref(self->armed_);
    self->armed_ = nullptr;
  }
  self->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace halvex_desktop::shell
