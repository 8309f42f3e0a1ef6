// The event-stream task: follows the space's event stream, keeps its anchor in the store and wakes
// the live loop whenever something changed remotely or the stream went up or down. Nothing from
// the stream is applied here; the loop's remote pass reads the changes feed for that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "sync_core/engine.hpp"

namespace sync_core::engine {

// ---- Lines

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
  constexpr std::string_view kPhrases[] = {"decoding response body", "connection closed", "stream closed",
                                           "incomplete message", "unexpected eof"};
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

// ---- The task

namespace {

using platform::http::Client;
using platform::http::Request;
using platform::http::StreamingResponse;

// How one connection attempt ended.
enum class ConnectionEnd : std::uint8_t {
  kPause,         // failure, silence or end of the body: back off before the next attempt
  kReconnectNow,  // the service asked for a new connection (bye, resync_required)
  kAuthRefused,   // 401 or 403: the token is no good, the task ends
};

struct Attempt {
  ConnectionEnd end = ConnectionEnd::kPause;
  bool streamed = false;  // a 2xx answer arrived: the back-off starts over
};

// The stream is down whenever the task is not reading a 2xx body, an abort included.
class DisconnectOnExit {
 public:
  explicit DisconnectOnExit(std::shared_ptr<StreamLink> link) : link_(std::move(link)) {}
  ~DisconnectOnExit() { link_->connected.store(false); }
  DisconnectOnExit(const DisconnectOnExit&) = delete;
  DisconnectOnExit& operator=(const DisconnectOnExit&) = delete;

 private:
  std::shared_ptr<StreamLink> link_;
};

// The stream gets a client of its own so that a long-lived HTTP/1.1 connection never shares, or
// waits behind, the connections of the other requests; no idle connection is kept, since every
// reconnect should reach the service afresh.
Result<std::shared_ptr<Client>> make_stream_client() {
  platform::http::ClientOptions options;
  options.http1_only = true;
  options.reuse_connections = false;
  try {
    return std::make_shared<Client>(std::move(options));
  } catch (const std::exception& e) {
    return platform::fail(e.what());
  }
}

std::uint64_t wall_clock_nanos(const platform::time::Clock& clock) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t ticks = clock.now().time_since_epoch().count();
  return static_cast<std::uint64_t>(((ticks % kPerSecond) + kPerSecond) % kPerSecond);
}

// Acts on the lines of one chunk, in order; answers whether the service asked to reconnect.
Async<bool> handle_lines(std::shared_ptr<SyncEngine> engine, std::shared_ptr<StreamLink> link,
                         std::vector<std::string> lines) {
  bool reconnect = false;
  for (const std::string& text : lines) {
    SseLine line = classify_sse_line(text);
    switch (line.kind) {
      case SseLineKind::kAnchor: {
        auto writing = engine->in_store([anchor = std::move(line.anchor)](const db::StateDb& store) {
          db::set_sse_anchor(store, anchor);
        });
        co_await std::move(writing);
        break;
      }
      case SseLineKind::kChange:
        link->remote_change.notify();
        break;
      case SseLineKind::kBye:
        detail::log().info("[halvex] {} 👋 SSE bye do servidor — reconectar", engine->label());
        reconnect = true;
        break;
      case SseLineKind::kResyncRequired: {
        detail::log().warn("[halvex] {} 🌀 SSE resync_required — full reconcile no próximo poll", engine->label());
        reconnect = true;
        // Both before the wake-up: the pass it starts must already read the feed from the start.
        auto resetting = engine->in_store([](const db::StateDb& store) {
          db::set_meta(store, db::kRemoteCursorKey, "0");
          db::set_sse_anchor(store, "0");
        });
        co_await std::move(resetting);
        link->remote_change.notify();
        break;
      }
      case SseLineKind::kHeartbeat:
      case SseLineKind::kOther:
        break;
    }
  }
  co_return reconnect;
}

// One attempt: the request, then the body until it ends, fails, falls silent or the service asks
// for a new connection. The response is dropped (the transfer ended) when this returns.
Async<Attempt> follow_stream(std::shared_ptr<SyncEngine> engine, std::shared_ptr<Client> client,
                                   std::shared_ptr<StreamLink> link, Request request) {
  const std::string& label = engine->label();
  auto opening = client->open(std::move(request));
  Result<StreamingResponse> opened = co_await std::move(opening);
  if (!opened) {
    detail::log().warn("[halvex] {} SSE erro de conexão: {:#}", label, opened.error());
    co_return Attempt{};
  }
  StreamingResponse response = std::move(*opened);
  const std::uint16_t status = response.status();
  if (status == 401 || status == 403) co_return Attempt{ConnectionEnd::kAuthRefused, false};
  if (status < 200 || status > 299) {
    detail::log().warn("[halvex] {} SSE HTTP {}", label, status);
    co_return Attempt{};
  }

  link->connected.store(true);
  // The loop catches up at once on whatever happened while the stream was down.
  link->remote_change.notify();

  const std::chrono::milliseconds limit = engine->timings().sse_chunk_limit;
  SseLineSplitter splitter;
  for (;;) {
    auto reading = detail::within(response.next_chunk(), limit);
    std::optional<Result<std::optional<std::string>>> chunk = co_await std::move(reading);
    if (!chunk) {
      detail::log().warn("[halvex] {} ⚠️ SSE watchdog ({}s sem heartbeat) — força reconnect", label,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      co_return Attempt{ConnectionEnd::kPause, true};
    }
    if (!*chunk) {
      const std::string text = fmt::format("{:#}", chunk->error());
      if (is_sse_normal_close(text)) {
        detail::log().info("[halvex] {} 🔄 SSE stream fechado ({}) — reconectar", label, text);
      } else {
        detail::log().warn("[halvex] {} SSE stream error: {}", label, text);
      }
      co_return Attempt{ConnectionEnd::kPause, true};
    }
    if (!**chunk) co_return Attempt{ConnectionEnd::kPause, true};  // the body ended

    const std::uint64_t dropped_before = splitter.dropped_lines();
    std::vector<std::string> lines = splitter.feed(***chunk);
    // The line itself is not quoted: it is whatever the other end sent, and it is large.
    for (std::uint64_t n = dropped_before; n < splitter.dropped_lines(); ++n) {
      detail::log().warn("[halvex] {} ⚠️ SSE linha com mais de {} bytes descartada", label,
                         SseLineSplitter::kDefaultLineLimit);
    }
    auto handling = handle_lines(engine, link, std::move(lines));
    if (co_await std::move(handling)) co_return Attempt{ConnectionEnd::kReconnectNow, true};
  }
}

}  // namespace

Async<void> SyncEngine::sse_loop(std::shared_ptr<SyncEngine> engine, std::shared_ptr<StreamLink> link) {
  const DisconnectOnExit disconnect_on_exit(link);
  std::shared_ptr<Client> client;
  if (auto made = make_stream_client()) {
    client = std::move(*made);
  } else {
    detail::log().warn("[halvex] {} ⚠️ não foi possível criar cliente SSE ({}) — a cair para o cliente partilhado",
                       engine->label_, made.error());
    client = engine->client_;
  }

  const EngineTimings& timings = engine->timings();
  std::chrono::milliseconds backoff = timings.sse_backoff_first;
  for (;;) {
    link->connected.store(false);
    auto reading = engine->in_store([](const db::StateDb& store) { return db::get_sse_anchor(store); });
    const std::string anchor = co_await std::move(reading);

    Attempt attempt;
    if (auto authorization = api::bearer_header(engine->token_)) {
      Request request;
      request.method = "GET";
      request.url = api::sse_url_with_since(engine->config_, anchor);
      request.headers.push_back(std::move(*authorization));
      request.timeout = timings.sse_request_timeout;
      auto following = follow_stream(engine, client, link, std::move(request));
      attempt = co_await std::move(following);
    } else {
      detail::log().warn("[halvex] {} SSE erro de conexão: {:#}", engine->label_, authorization.error());
    }

    if (attempt.end == ConnectionEnd::kAuthRefused) {
      engine->mark_auth_failed("sse_loop");
      co_return;
    }
    link->connected.store(false);
    // The loop falls back to its own polling while the stream is down.
    link->remote_change.notify();
    if (attempt.streamed) backoff = timings.sse_backoff_first;
    if (attempt.end == ConnectionEnd::kReconnectNow) continue;
    auto pausing = platform::runtime::sleep_for(sse_pause(backoff, wall_clock_nanos(engine->clock())));
    co_await std::move(pausing);
    backoff = std::min(backoff * 2, timings.sse_backoff_max);
  }
}

}  // namespace sync_core::engine
