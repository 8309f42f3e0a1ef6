#pragma once
// Host events on their way to the windows' pages. Each event is queued for every window whose
// page listens to it; once per turn of the GUI loop, and no more often than once per frame, each
// window's queue is handed to its page in one script that dispatches the events in the order they
// were queued, payloads unchanged. One script per turn instead of one per event lets the page apply
// a burst of progress events in one task, and keeps the web process's queue of pending scripts short.
//
// Whether a page may hear host events is decided again when the batch leaves, from the page the
// window shows then: a window that moved to a remote page in between gets nothing.
//
// GUI thread only (the thread that runs `context`).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "access/access_control.hpp"

namespace halvex_desktop::shell {

// What the batches need of the windows.
class EventPages {
 public:
  virtual ~EventPages() = default;
  // The labels of the open windows.
  virtual std::vector<std::string> labels() const = 0;
  // The address of the window's current page; nullopt when no such window is open.
  virtual std::optional<std::string> current_page(const std::string& label) const = 0;
  // Whether the window's current page subscribed to `event`.
  virtual bool listens(const std::string& label, const std::string& event) const = 0;
  // Runs `script` in the window's page.
  virtual void evaluate(const std::string& label, const std::string& script) = 0;
};

class HostEventBatches {
 public:
  static constexpr std::chrono::milliseconds kFrame{16};

  // `pages` and `access` must outlive this object. `context`: the GUI thread's main context
  // (nullptr = the default one).
  HostEventBatches(EventPages& pages, const access::AccessControl& access, GMainContext* context = nullptr,
                   std::chrono::milliseconds frame = kFrame);
  ~HostEventBatches();
  HostEventBatches(const HostEventBatches&) = delete;
  HostEventBatches& operator=(const HostEventBatches&) = delete;

  // Queues the event for every window whose page listens to it now; `payload_json` is JSON text.
  void emit(const std::string& event, const std::string& payload_json);
  // Forgets what is queued for the window: its page is gone or was replaced.
  void forget(const std::string& label);
  // Hands every window's queue over now.
  void flush();

  // The script that dispatches `events` ({name, payload JSON}) in a page, in order.
  static std::string dispatch_script(const std::vector<std::pair<std::string, std::string>>& events);

 private:
  static gboolean on_due(gpointer self);
  void arm();

  EventPages& pages_;
  const access::AccessControl& access_;
  GMainContext* context_;
  std::chrono::milliseconds frame_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> queued_;
  GSource* armed_ = nullptr;
  gint64 last_flush_us_ = 0;  // monotonic time of the last hand-over; 0: none yet
};

}  // namespace halvex_desktop::shell
