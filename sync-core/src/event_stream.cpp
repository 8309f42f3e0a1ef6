// The event stream's bytes and lines, apart from any connection.
#include "sync_core/event_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace sync_core::event_stream {

SseLine classify_sse_line(std::string_view line) {
  constexpr std::string_view kIdPrefix = "id: ";
  constexpr std::string_view kDataPrefix = "data: ";
  if (line.starts_with(kIdPrefix)) {
    const std::string_view anchor = platform::unicode::trim(line.substr(kIdPrefix.size()));
    if (anchor.empty()) return {};
    return SseLine{SseLineKind::kAnchor, std::string(anchor)};
  }
  if (!line.starts_with(kDataPrefix)) return {};

  // The strict parser also bounds the nesting depth, which matters for text from the network.
  const auto value = platform::json::parse(platform::unicode::trim(line.substr(kDataPrefix.size())));
  if (!value || !value->is_object()) return {};
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return {};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "change") return SseLine{SseLineKind::kChange, {}};
  if (name == "bye") return SseLine{SseLineKind::kBye, {}};
  if (name == "resync_required") return SseLine{SseLineKind::kResyncRequired, {}};
  if (name == "heartbeat") return SseLine{SseLineKind::kHeartbeat, {}};
  return {};
}

bool is_sse_normal_close(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // The last one is how curl reports a chunked body that ends with the connection, which is how
  // the service ends every stream it closes.
  constexpr std::string_view kPhrases[] = {"decoding response body", "connection closed", "stream closed",
                                           "incomplete message", "unexpected eof",
                                           "transfer closed with outstanding read data remaining"};
  return std::ranges::any_of(kPhrases,
                             [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
}

std::chrono::milliseconds sse_pause(std::chrono::milliseconds backoff, std::uint64_t nanos) {
  const std::int64_t b = std::max<std::int64_t>(backoff.count(), 0);
  const std::int64_t j = std::max<std::int64_t>(b / 5, 1);
  const auto spread = static_cast<std::int64_t>(nanos % static_cast<std::uint64_t>(2 * j));
  return std::chrono::milliseconds(std::max<std::int64_t>(b - j + spread, 0));
}

std::vector<std::string> SseLineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    const std::size_t feed_at = chunk.find('\n');
    const bool ended = feed_at != std::string_view::npos;
    const std::string_view piece = chunk.substr(0, feed_at);
    chunk.remove_prefix(ended ? feed_at + 1 : chunk.size());

    if (skipping_) {
      skipping_ = !ended;
      continue;
    }
    if (pending_.size() + piece.size() > line_limit_) {
      ++dropped_;
      // Give the memory back too: the buffer just grew towards the limit.
      std::string().swap(pending_);
      skipping_ = !ended;
      continue;
    }
    pending_.append(piece);
    if (!ended) break;
    lines.push_back(platform::unicode::decode_lossy(pending_));
    pending_.clear();
  }
  return lines;
}

void SseLineSplitter::clear() {
  pending_.clear();
  skipping_ = false;
}

}  // namespace sync_core::event_stream
