#pragma once
// The per-space event streams: who is connected, what was sent, and the text of each event.
//
// An event is written as one chunk "id: <n>\ndata: <compact JSON>\n\n" with n counting up per
// space from 1. A client that reconnects with ?since=<n> first gets the retained events after n;
// when n is not a number or lies outside what is retained (the history was pruned, or the
// service restarted and lost it), it gets a "resync_required" event instead. Heartbeats
// ("data: {"type":"heartbeat"}", no id) go out after every idle interval and are not retained.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service/http_types.hpp"
#include "platform/json.hpp"

namespace fake_service {

struct EventHubOptions {
  std::chrono::milliseconds heartbeat_interval{15000};  // zero: no heartbeats
  std::size_t history = 1000;                           // events kept per space for ?since=
};

class EventHub {
 public:
  explicit EventHub(EventHubOptions options);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new stream for a space, already counted as connected and receiving events. `since` is the
  // raw query value, if any.
  std::shared_ptr<http::BodyStream> subscribe(const std::string& space_id, const std::optional<std::string>& since);

  // Sends {"type": type, ...fields} with the next id to every stream of the space and retains it.
  // Answers the id.
  std::uint64_t publish(const std::string& space_id, std::string_view type,
                        const platform::json::Json& fields = platform::json::Json::object());
  // Sends bytes exactly as given (no id, not retained), e.g. half a line.
  void publish_raw(const std::string& space_id, std::string text);

  enum class Close { kGraceful, kAbrupt };  // terminating chunk, or the socket just closes
  // Ends every current stream of the space; answers how many.
  std::size_t close_streams(const std::string& space_id, Close how);

  std::size_t stream_count(const std::string& space_id) const;
  // Waits until the space has at least `count` streams.
  bool wait_for_streams(const std::string& space_id, std::size_t count, std::chrono::milliseconds timeout) const;

  // The id the next event of the space will get.
  std::uint64_t next_event_id(const std::string& space_id) const;

 private:
  friend class EventSubscriber;
  struct Shared;  // what the streams keep alive: channels, their lock, the options
  std::shared_ptr<Shared> shared_;
};

}  // namespace fake_service
