#pragma once
// The space's event stream as bytes and lines: cutting the bytes into whole lines, telling what a
// line says, recognising a stream the server closed, and the pause before reconnecting. Nothing
// here touches the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sync_core::event_stream {

enum class SseLineKind : std::uint8_t { kAnchor, kChange, kBye, kResyncRequired, kHeartbeat, kOther };

struct SseLine {
  SseLineKind kind = SseLineKind::kOther;
  std::string anchor;  // kAnchor: the id, trimmed
  bool operator==(const SseLine&) const = default;
};

// One line of the stream as received (a trailing "\r" stays on it): "id: <anchor>" with a
// non-blank anchor, or "data: <JSON>" whose string member "type" is "change", "bye",
// "resync_required" or "heartbeat"; anything else is kOther.
SseLine classify_sse_line(std::string_view line);

// Whether a stream error's text describes the server closing the stream (ASCII case ignored).
bool is_sse_normal_close(std::string_view text);

// The pause before reconnecting after a failed connection with back-off `backoff`: with j =
// max(backoff/5, 1 ms), (backoff - j) + (nanos mod 2j), where `nanos` is the nanosecond part of
// the wall clock, so that many clients spread out between backoff - j and backoff + j.
std::chrono::milliseconds sse_pause(std::chrono::milliseconds backoff, std::uint64_t nanos);

// Cuts the stream's bytes into lines. Bytes are kept until their line feed arrives and each line
// is decoded whole (U+FFFD for invalid UTF-8), so a character split across chunks stays whole. A
// line longer than the limit is dropped up to its line feed rather than held in memory.
class SseLineSplitter {
 public:
  static constexpr std::size_t kDefaultLineLimit = 1 << 20;

  explicit SseLineSplitter(std::size_t line_limit = kDefaultLineLimit) : line_limit_(line_limit) {}

  // The lines the chunk completed, in order, without their line feeds.
  std::vector<std::string> feed(std::string_view chunk);
  // Forgets a partial line (a new connection starts clean).
  void clear();
  // How many over-long lines were dropped so far.
  std::uint64_t dropped_lines() const { return dropped_; }

 private:
  std::size_t line_limit_;
  std::string pending_;
  bool skipping_ = false;  // inside an over-long line: bytes are dropped until its line feed
  std::uint64_t dropped_ = 0;
};

}  // namespace sync_core::event_stream
