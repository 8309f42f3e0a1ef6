#include "fake_service/event_hub.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fake_service {

namespace json = platform::json;
using json::Json;

namespace {

constexpr std::string_view kHeartbeat = "data: {\"type\":\"heartbeat\"}\n\n";

std::string event_text(std::optional<std::uint64_t> id, const Json& data) {
  std::string text;
  if (id) text = fmt::format("id: {}\n", *id);
  text += fmt::format("data: {}\n\n", json::compact(data));
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

class EventSubscriber;

struct EventHub::Shared {
  struct Channel {
    std::uint64_t next_id = 1;
    std::deque<std::pair<std::uint64_t, std::string>> history;  // (id, chunk text)
    std::vector<std::shared_ptr<EventSubscriber>> subscribers;
  };

  explicit Shared(EventHubOptions o) : options(o) {}

  const EventHubOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable streams_changed;
  std::map<std::string, Channel, std::less<>> channels;

  void unsubscribe(const EventSubscriber* subscriber);
};

// One connected stream. Its queue has its own lock, so the connection's pulls never wait for the
// hub; the hub's lock may be held while a subscriber's is taken, never the other way round.
class EventSubscriber final : public http::BodyStream {
 public:
  EventSubscriber(std::weak_ptr<EventHub::Shared> hub, std::chrono::milliseconds heartbeat)
      : hub_(std::move(hub)), heartbeat_(heartbeat) {}

  void enqueue(std::string chunk) {
    std::lock_guard lock(mutex_);
    if (stopped_ || end_ != End::kOpen) return;
    pending_.push_back(std::move(chunk));
    if (wake_) wake_();
  }

  void finish(End end) {
    std::lock_guard lock(mutex_);
    if (end_ == End::kOpen) end_ = end;
    if (wake_) wake_();
  }

  void start(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    if (!stopped_) wake_ = std::move(wake);
  }

  Pull pull() override {
    std::lock_guard lock(mutex_);
    Pull pull;
    pull.chunks.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    pull.end = end_;
    return pull;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wake_ = nullptr;
    }
    if (const auto hub = hub_.lock()) hub->unsubscribe(this);
  }

  std::chrono::milliseconds idle_interval() const override { return heartbeat_; }
  std::string idle_chunk() const override { return std::string(kHeartbeat); }

 private:
  const std::weak_ptr<EventHub::Shared> hub_;
  const std::chrono::milliseconds heartbeat_;
  std::mutex mutex_;
  std::deque<std::string> pending_;
  End end_ = End::kOpen;
  bool stopped_ = false;
  std::function<void()> wake_;
};

void EventHub::Shared::unsubscribe(const EventSubscriber* subscriber) {
  {
    std::lock_guard lock(mutex);
    for (auto& [id, channel] : channels) {
      std::erase_if(channel.subscribers, [&](const auto& s) { return s.get() == subscriber; });
    }
  }
  streams_changed.notify_all();
}

EventHub::EventHub(EventHubOptions options) : shared_(std::make_shared<Shared>(options)) {}

EventHub::~EventHub() {
  // Streams still open end now; their connections notice at their next pull.
  std::vector<std::shared_ptr<EventSubscriber>> open;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, channel] : shared_->channels) {
      open.insert(open.end(), channel.subscribers.begin(), channel.subscribers.end());
      channel.subscribers.clear();
    }
  }
  for (const auto& subscriber : open) subscriber->finish(http::BodyStream::End::kAbort);
}

std::shared_ptr<http::BodyStream> EventHub::subscribe(const std::string& space_id, const std::optional<std::string>& since) {
  auto subscriber = std::make_shared<EventSubscriber>(shared_, shared_->options.heartbeat_interval);
  {
    std::lock_guard lock(shared_->mutex);
    Shared::Channel& channel = shared_->channels[space_id];
    if (since && !since->empty()) {
      const auto anchor = parse_decimal(*since);
      const std::uint64_t oldest = channel.history.empty() ? channel.next_id : channel.history.front().first;
      // Replay only when nothing between the anchor and the retained history was lost.
      if (!anchor || *anchor >= channel.next_id || *anchor + 1 < oldest) {
        subscriber->enqueue(event_text(std::nullopt, Json{{"type", "resync_required"}}));
      } else {
        for (const auto& [id, text] : channel.history) {
          if (id > *anchor) subscriber->enqueue(text);
        }
      }
    }
    channel.subscribers.push_back(subscriber);
  }
  shared_->streams_changed.notify_all();
  return subscriber;
}

std::uint64_t EventHub::publish(const std::string& space_id, std::string_view type, const Json& fields) {
  Json data = Json::object();
  data["type"] = std::string(type);
  for (const auto& item : fields.items()) {
    if (item.key() != "type") data[item.key()] = item.value();
  }
  std::lock_guard lock(shared_->mutex);
  Shared::Channel& channel = shared_->channels[space_id];
  const std::uint64_t id = channel.next_id++;
  std::string text = event_text(id, data);
  for (const auto& subscriber : channel.subscribers) subscriber->enqueue(text);
  channel.history.emplace_back(id, std::move(text));
  while (channel.history.size() > shared_->options.history) channel.history.pop_front();
  return id;
}

void EventHub::publish_raw(const std::string& space_id, std::string text) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& subscriber : shared_->channels[space_id].subscribers) subscriber->enqueue(text);
}

std::size_t EventHub::close_streams(const std::string& space_id, Close how) {
  std::vector<std::shared_ptr<EventSubscriber>> closing;
  {
    std::lock_guard lock(shared_->mutex);
    closing.swap(shared_->channels[space_id].subscribers);
  }
  shared_->streams_changed.notify_all();
  const auto end = how == Close::kGraceful ? http::BodyStream::End::kFinish : http::BodyStream::End::kAbort;
  for (const auto& subscriber : closing) subscriber->finish(end);
  return closing.size();
}

std::size_t EventHub::stream_count(const std::string& space_id) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->channels.find(space_id);
  return it == shared_->channels.end() ? 0 : it->second.subscribers.size();
}

bool EventHub::wait_for_streams(const std::string& space_id, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->streams_changed.wait_for(lock, timeout, [&] {
    const auto it = shared_->channels.find(space_id);
    return (it == shared_->channels.end() ? 0 : it->second.subscribers.size()) >= count;
  });
}

std::uint64_t EventHub::next_event_id(const std::string& space_id) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->channels.find(space_id);
  return it == shared_->channels.end() ? 1 : it->second.next_id;
}

}  // namespace fake_service
