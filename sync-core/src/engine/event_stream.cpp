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

#include "engine_core.hpp"
#include "engine_internal.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "sync_core/event_stream.hpp"

namespace sync_core::engine {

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
  // The stream carried a change or stayed open for sse_steady_after: the service's request to
  // reconnect is an ordinary one then, not one it makes on every connection.
  bool settled = false;
};

bool stream_settled(bool changed, std::chrono::steady_clock::time_point opened_at,
                    std::chrono::milliseconds steady_after) {
  return changed || std::chrono::steady_clock::now() - opened_at >= steady_after;
}

// What the lines of one chunk said.
struct LinesSeen {
  bool reconnect = false;  // bye or resync_required
  bool change = false;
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

// Acts on the lines of one chunk, in order.
Async<LinesSeen> handle_lines(std::shared_ptr<EngineCore> engine, std::shared_ptr<StreamLink> link,
                              std::vector<std::string> lines) {
  LinesSeen seen;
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
        seen.change = true;
        link->remote_change.notify();
        break;
      case SseLineKind::kBye:
        detail::log().info("[halvex] {} 👋 SSE bye do servidor — reconectar", engine->label());
        seen.reconnect = true;
        break;
      case SseLineKind::kResyncRequired: {
        detail::log().warn("[halvex] {} 🌀 SSE resync_required — full reconcile no próximo poll", engine->label());
        seen.reconnect = true;
        // Both before the wake-up: the pass it starts must already read the feed from the start.
        auto resetting = engine->in_store([cursor = engine->feed_cursor()](const db::StateDb& store) {
          cursor->reset(store);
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
  co_return seen;
}

// One attempt: the request, then the body until it ends, fails, falls silent or the service asks
// for a new connection. The response is dropped (the transfer ended) when this returns.
Async<Attempt> follow_stream(std::shared_ptr<EngineCore> engine, std::shared_ptr<Client> client,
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
  const auto opened_at = std::chrono::steady_clock::now();
  bool changed = false;
  const std::chrono::milliseconds steady_after = engine->timings().sse_steady_after;

  const std::chrono::milliseconds limit = engine->timings().sse_chunk_limit;
  SseLineSplitter splitter;
  for (;;) {
    auto reading = detail::within(response.next_chunk(), limit);
    std::optional<Result<std::optional<std::string>>> chunk = co_await std::move(reading);
    if (!chunk) {
      detail::log().warn("[halvex] {} ⚠️ SSE watchdog ({}s sem heartbeat) — força reconnect", label,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      co_return Attempt{ConnectionEnd::kPause, true, stream_settled(changed, opened_at, steady_after)};
    }
    if (!*chunk) {
      const std::string text = fmt::format("{:#}", chunk->error());
      if (is_sse_normal_close(text)) {
        detail::log().info("[halvex] {} 🔄 SSE stream fechado ({}) — reconectar", label, text);
      } else {
        detail::log().warn("[halvex] {} SSE stream error: {}", label, text);
      }
      co_return Attempt{ConnectionEnd::kPause, true, stream_settled(changed, opened_at, steady_after)};
    }
    if (!**chunk) {  // the body ended
      co_return Attempt{ConnectionEnd::kPause, true, stream_settled(changed, opened_at, steady_after)};
    }

    const std::uint64_t dropped_before = splitter.dropped_lines();
    std::vector<std::string> lines = splitter.feed(***chunk);
    // The line itself is not quoted: it is whatever the other end sent, and it is large.
    for (std::uint64_t n = dropped_before; n < splitter.dropped_lines(); ++n) {
      detail::log().warn("[halvex] {} ⚠️ SSE linha com mais de {} bytes descartada", label,
                         SseLineSplitter::kDefaultLineLimit);
    }
    auto handling = handle_lines(engine, link, std::move(lines));
    const LinesSeen seen = co_await std::move(handling);
    changed = changed || seen.change;
    if (seen.reconnect) {
      co_return Attempt{ConnectionEnd::kReconnectNow, true, stream_settled(changed, opened_at, steady_after)};
    }
  }
}

}  // namespace

Async<void> EngineCore::sse_loop(std::shared_ptr<StreamLink> link) {
  return kept_alive(shared_from_this(), follow_event_stream(std::move(link)));
}

Async<void> EngineCore::follow_event_stream(std::shared_ptr<StreamLink> link) {
  const DisconnectOnExit disconnect_on_exit(link);
  std::shared_ptr<Client> client;
  if (auto made = make_stream_client()) {
    client = std::move(*made);
  } else {
    detail::log().warn("[halvex] {} ⚠️ não foi possível criar cliente SSE ({}) — a cair para o cliente partilhado",
                       label_, made.error());
    client = client_;
  }

  const EngineTimings& timings = options_.timings;
  std::chrono::milliseconds backoff = timings.sse_backoff_first;
  // Streams in a row that the service ended at once. A service that says "bye" or
  // "resync_required" on every connection would otherwise get a new connection, and the loop a
  // feed read, as fast as they can be made.
  unsigned quick_ends = 0;
  for (;;) {
    link->connected.store(false);
    auto reading = in_store([](const db::StateDb& store) { return db::get_sse_anchor(store); });
    const std::string anchor = co_await std::move(reading);

    Attempt attempt;
    if (auto authorization = api::bearer_header(token_)) {
      Request request;
      request.method = "GET";
      request.url = api::sse_url_with_since(config_, anchor);
      request.headers.push_back(std::move(*authorization));
      request.timeout = timings.sse_request_timeout;
      auto following = follow_stream(shared_from_this(), client, link, std::move(request));
      attempt = co_await std::move(following);
    } else {
      detail::log().warn("[halvex] {} SSE erro de conexão: {:#}", label_, authorization.error());
    }

    if (attempt.end == ConnectionEnd::kAuthRefused) {
      mark_auth_failed("sse_loop");
      co_return;
    }
    link->connected.store(false);
    // The loop falls back to its own polling while the stream is down.
    link->remote_change.notify();
    if (attempt.end == ConnectionEnd::kReconnectNow) {
      quick_ends = attempt.settled ? 0 : quick_ends + 1;
      // The first one is taken at its word.
      if (quick_ends <= 1) {
        backoff = timings.sse_backoff_first;
        continue;
      }
      const std::chrono::milliseconds pause = sse_pause(backoff, wall_clock_nanos(clock()));
      detail::log().info(
          "[halvex] {} ⏳ SSE terminado pelo serviço logo ao ligar ({} vezes seguidas) — nova ligação em {}ms", label_,
          quick_ends, pause.count());
      auto pausing = platform::runtime::sleep_for(pause);
      co_await std::move(pausing);
      backoff = std::min(backoff * 2, timings.sse_backoff_max);
      continue;
    }
    if (attempt.settled) quick_ends = 0;
    if (attempt.streamed) backoff = timings.sse_backoff_first;
    auto pausing = platform::runtime::sleep_for(sse_pause(backoff, wall_clock_nanos(clock())));
    co_await std::move(pausing);
    backoff = std::min(backoff * 2, timings.sse_backoff_max);
  }
}

}  // namespace sync_core::engine
