#include "shell/host_event_batch.hpp"

#include <nlohmann/json.hpp>

namespace halvex_desktop::shell {

HostEventBatches::HostEventBatches(EventPages& pages, const access::AccessControl& access, GMainContext* context,
                                   std::chrono::milliseconds frame)
    : pages_(pages),
      access_(access),
      context_(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      frame_(frame) {}

HostEventBatches::~HostEventBatches() {
  if (armed_ != nullptr) {
    g_source_destroy(armed_);
    g_source_unref(armed_);
  }
  g_main_context_unref(context_);
}

void HostEventBatches::emit(const std::string& event, const std::string& payload_json) {
  bool queued = false;
  for (const std::string& label : pages_.labels()) {
    if (!pages_.listens(label, event)) continue;
    queued_[label].emplace_back(event, payload_json);
    queued = true;
  }
  if (queued) arm();
}

void HostEventBatches::forget(const std::string& label) { queued_.erase(label); }

void HostEventBatches::arm() {
  if (armed_ != nullptr) return;
  // Right away when the last hand-over is a frame old; otherwise when it will be, so that a steady
  // stream of events costs each page at most one script per frame.
  const gint64 frame_us = std::chrono::duration_cast<std::chrono::microseconds>(frame_).count();
  const gint64 since = g_get_monotonic_time() - last_flush_us_;
  if (last_flush_us_ == 0 || since >= frame_us) {
    armed_ = g_idle_source_new();
  } else {
    armed_ = g_timeout_source_new(static_cast<guint>((frame_us - since + 999) / 1000));
  }
  g_source_set_priority(armed_, G_PRIORITY_DEFAULT);
  g_source_set_callback(armed_, &HostEventBatches::on_due, this, nullptr);
  g_source_attach(armed_, context_);
}

gboolean HostEventBatches::on_due(gpointer data) {
  auto* self = static_cast<HostEventBatches*>(data);
  g_source_unref(self->armed_);
  self->armed_ = nullptr;
  self->flush();
  return G_SOURCE_REMOVE;
}

void HostEventBatches::flush() {
  if (armed_ != nullptr) {
    g_source_destroy(armed_);
    g_source_unref(armed_);
    armed_ = nullptr;
  }
  last_flush_us_ = g_get_monotonic_time();
  auto batches = std::exchange(queued_, {});
  for (auto& [label, events] : batches) {
    const auto url = pages_.current_page(label);
    if (!url || !access_.receives_host_events(access::Caller{label, *url})) continue;
    // The page may have left a subscription since the event was queued.
    std::erase_if(events, [&](const auto& e) { return !pages_.listens(label, e.first); });
    if (events.empty()) continue;
    pages_.evaluate(label, dispatch_script(events));
  }
}

std::string HostEventBatches::dispatch_script(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string batch = "[";
  bool first = true;
  for (const auto& [event, payload] : events) {
    if (!first) batch += ',';
    first = false;
    batch += '[';
    batch += nlohmann::json(event).dump();
    batch += ',';
    batch += payload;
    batch += ']';
  }
  batch += ']';
  // The batch reaches the page as one string handed to JSON.parse, not as a literal in the script:
  // the web process's script compiler takes several times longer over a large literal (a skeleton
  // of 10,000 entries held the page's thread for 170-290 ms that way, against 30-60 ms parsed as
  // JSON). The string is the batch's JSON text written as a JSON string, which is a valid script
  // string literal whatever the payloads hold.
  std::string script = "window.__HALVEX__ && window.__HALVEX__.__dispatch(JSON.parse(";
  script += nlohmann::json(batch).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  script += "));";
  return script;
}

}  // namespace halvex_desktop::shell
