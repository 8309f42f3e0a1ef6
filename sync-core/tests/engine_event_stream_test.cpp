// The event-stream task: its line classes, its close texts, its pause, its line splitter, and the
// task itself against the fake service's event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "fake_service/url.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "sync_core/db.hpp"
#include "sync_core/engine.hpp"

namespace engine_test {
namespace {

namespace db = sync_core::db;
namespace engine = sync_core::engine;
using engine::SseLine;
using engine::SseLineKind;
using engine::SseLineSplitter;
using platform::runtime::Async;
using platform::runtime::Task;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

// ---- Lines

TEST(EngineEventStreamLineTest, ClassifiesEachShapeOfLine) {
  struct Case {
    std::string line;
    SseLine expected;
  };
  const SseLine other{};
  const Case cases[] = {
      {"id: 42", {SseLineKind::kAnchor, "42"}},
      {"id:   42  \r", {SseLineKind::kAnchor, "42"}},
      {"id: 1773483330-7", {SseLineKind::kAnchor, "1773483330-7"}},
      {"id:42", other},       // no blank after the colon
      {"id:    ", other},     // nothing but blanks
      {"id: \r", other},
      {"data: {\"type\":\"change\",\"path\":\"a.md\",\"version\":\"3\"}", {SseLineKind::kChange, ""}},
      {"data: {\"type\":\"bye\"}", {SseLineKind::kBye, ""}},
      {"data: {\"type\":\"resync_required\"}", {SseLineKind::kResyncRequired, ""}},
      {"data: {\"type\":\"heartbeat\"}", {SseLineKind::kHeartbeat, ""}},
      {"data: {\"type\":\"change\"}\r", {SseLineKind::kChange, ""}},  // the CR of a CRLF stream
      {"data:   {\"type\":\"bye\"}  ", {SseLineKind::kBye, ""}},
      {"data: {\"type\":\"Change\"}", other},  // compared exactly
      {"data: {\"type\":\"rename\"}", other},
      {"data: {\"type\":7}", other},
      {"data: {\"type\":null}", other},
      {"data: {\"kind\":\"change\"}", other},
      {"data: [\"change\"]", other},
      {"data: \"change\"", other},
      {"data: {\"type\":\"change\"", other},  // a value split over two lines is not joined
      {"data: change", other},
      {"data:{\"type\":\"change\"}", other},  // no blank after the colon
      {"event: change", other},
      {": keep-alive", other},
      {"", other},
      {"\r", other},
      {" data: {\"type\":\"change\"}", other},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::classify_sse_line(c.line), c.expected) << c.line;
}

TEST(EngineEventStreamLineTest, NormalCloseIsRecognisedByPhraseInAnyCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"error decoding response body", true},
      {"GET http://127.0.0.1/x: Error Decoding Response Body: eof", true},
      {"connection closed before message completed", true},
      {"CONNECTION CLOSED", true},
      {"stream closed because of a broken pipe", true},
      {"hyper: Incomplete Message", true},
      {"tls: unexpected EOF while reading", true},
      {"Broken pipe (os error 32)", false},
      {"the response body was cut short: the connection failed (Recv failure: Connection reset by peer)", false},
      {"connection  closed", false},
      {"", false},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(engine::is_sse_normal_close(text), normal) << text;
}

TEST(EngineEventStreamPauseTest, SpreadsWithinAFifthOfTheBackoffEitherSide) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds backoff;
    std::int64_t low;
    std::int64_t high;
  };
  const Case cases[] = {{milliseconds(1000), 800, 1199}, {milliseconds(30000), 24000, 35999},
                        {milliseconds(4), 3, 4},         {milliseconds(1), 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backoff.count());
    const auto j = static_cast<std::uint64_t>(c.high - c.low + 1) / 2;
    EXPECT_EQ(engine::sse_pause(c.backoff, 0).count(), c.low);
    EXPECT_EQ(engine::sse_pause(c.backoff, 2 * j - 1).count(), c.high);
    EXPECT_EQ(engine::sse_pause(c.backoff, 2 * j).count(), c.low);  // the spread wraps round
    for (std::uint64_t nanos = 0; nanos < 1'000'000'000; nanos += 7'654'321) {
      const auto pause = engine::sse_pause(c.backoff, nanos).count();
      EXPECT_GE(pause, c.low) << nanos;
      EXPECT_LE(pause, c.high) << nanos;
    }
  }
  EXPECT_GE(engine::sse_pause(milliseconds(0), 0).count(), 0);
}

// ---- Splitter

TEST(EngineEventStreamSplitterTest, CutsBytesIntoWholeDecodedLines) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // everything the chunks completed, in order
    std::uint64_t dropped;
  };
  const std::size_t big = SseLineSplitter::kDefaultLineLimit;
  const Case cases[] = {
      {"several lines in one chunk", big, {"id: 1\ndata: {}\n\n"}, {"id: 1", "data: {}", ""}, 0},
      {"a line split across chunks", big, {"id: 4", "2\nda", "ta: x\n"}, {"id: 42", "data: x"}, 0},
      {"a partial line waits for its feed", big, {"id: 1\nid: 2"}, {"id: 1"}, 0},
      {"the CR of a CRLF stays", big, {"id: 1\r\n\r\n"}, {"id: 1\r", "\r"}, 0},
      // "é" is C3 A9; decoding each chunk on its own would give two U+FFFD.
      {"a character split across chunks", big, {"data: caf\xC3", "\xA9\n"}, {"data: café"}, 0},
      {"a four-byte character in single bytes", big, {"\xF0", "\x9F", "\x8C", "\x80", "\n"}, {"\U0001F300"}, 0},
      {"invalid bytes", big, {"a\xFF" "b\xC3\n"}, {"a\uFFFDb\uFFFD"}, 0},
      {"a line at the limit is kept", 8, {"12345678\n"}, {"12345678"}, 0},
      {"an over-long line in one chunk", 8, {"123456789\nok\n"}, {"ok"}, 1},
      {"an over-long line across chunks", 8, {"1234", "5678", "9abc", "def\nok", "\n"}, {"ok"}, 1},
      {"two over-long lines", 4, {"abcde\nfghij\nxy\n"}, {"xy"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseLineSplitter splitter(c.limit);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
    }
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_EQ(splitter.dropped_lines(), c.dropped);
  }
}

TEST(EngineEventStreamSplitterTest, ClearForgetsThePartialLine) {
  SseLineSplitter splitter(8);
  EXPECT_THAT(splitter.feed("id: 1"), IsEmpty());
  splitter.clear();
  EXPECT_THAT(splitter.feed("id: 2\n"), ElementsAreArray({"id: 2"}));

  // Also a line being dropped: after a new connection the bytes are a new line.
  EXPECT_THAT(splitter.feed("123456789"), IsEmpty());
  splitter.clear();
  EXPECT_THAT(splitter.feed("ok\n"), ElementsAreArray({"ok"}));
  EXPECT_EQ(splitter.dropped_lines(), 1u);
}

// ---- The task against the fake service

// Every log line of the engine and of the HTTP layer below it.
class AllLogs : public LogCapture {
 public:
  AllLogs() : LogCapture("sync_core=trace,platform=trace") {}
};

Async<void> count_wakes(std::shared_ptr<engine::StreamLink> link, std::shared_ptr<std::atomic<int>> wakes) {
  for (;;) {
    auto waiting = link->remote_change.wait();
    co_await std::move(waiting);
    wakes->fetch_add(1);
  }
}

class EngineEventStreamTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.timings.sse_backoff_first = 50ms;
    options_.timings.sse_backoff_max = 400ms;
  }

  void TearDown() override {
    stop();
    EngineTest::TearDown();
  }

  // Builds the engine from options_ (and `prepare_store` on its store), then starts the task and
  // a counter of the loop's wake-ups.
  void start(const std::function<void(const db::StateDb&)>& prepare_store = {}) {
    stop();
    make_engine();
    if (prepare_store) prepare_store(store());
    link_ = std::make_shared<engine::StreamLink>(engine_->strand());
    wakes_ = std::make_shared<std::atomic<int>>(0);
    waker_ = platform::runtime::spawn(engine_->strand(), count_wakes(link_, wakes_));
    task_ = platform::runtime::spawn(engine_->strand(), SyncEngine::sse_loop(engine_, link_));
  }

  void stop() {
    task_.abort();
    waker_.abort();
    EXPECT_TRUE(eventually([&] { return task_.is_finished() && waker_.is_finished(); }));
  }

  std::vector<fake_service::RequestRecord> stream_requests() const { return requests_to("events"); }
  bool wait_for_stream_requests(std::size_t count) const {
    return service_->wait_for_requests([&](const auto& records) {
      return std::count_if(records.begin(), records.end(), [](const auto& r) { return r.route == "events"; }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }
  std::optional<std::string> since_of(std::size_t index) const {
    const auto records = stream_requests();
    if (index >= records.size()) return std::string("<no such request>");
    return fake_service::url::query_value(records[index].query_params, "since");
  }
  bool connected() const { return link_->connected.load(); }
  std::string anchor() const { return db::get_sse_anchor(store()); }
  int wakes() const { return wakes_->load(); }

  AllLogs logs_;
  std::shared_ptr<engine::StreamLink> link_;
  std::shared_ptr<std::atomic<int>> wakes_;
  Task waker_;
  Task task_;
};

TEST_F(EngineEventStreamTest, AnchorFromIdLinesIsStoredAndResumedFrom) {
  start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  EXPECT_EQ(since_of(0), std::nullopt);  // nothing stored yet

  service_->push_event(kSpace, "change");
  service_->push_event(kSpace, "change");
  EXPECT_TRUE(eventually([&] { return anchor() == "2"; }));
  // A line whose bytes come in two pieces counts once its feed arrives.
  service_->push_event_text(kSpace, "id: 1");
  service_->push_event_text(kSpace, "\n\n");
  EXPECT_TRUE(eventually([&] { return anchor() == "1"; }));

  ASSERT_EQ(service_->close_event_streams(kSpace, fake_service::EventHub::Close::kGraceful), 1u);
  ASSERT_TRUE(wait_for_stream_requests(2));
  EXPECT_EQ(since_of(1), "1");
  // The service replays what came after the anchor.
  EXPECT_TRUE(eventually([&] { return anchor() == "2"; }));
  EXPECT_TRUE(eventually([&] { return connected(); }));
  // The end of a body is no error.
  EXPECT_THAT(logs_.matching("SSE stream"), IsEmpty());
  EXPECT_THAT(logs_.matching("SSE erro"), IsEmpty());
}

TEST_F(EngineEventStreamTest, ChangeAndConnectionWakeTheLoop) {
  start();
  // The connection itself wakes the loop, to catch up on what happened while it was down.
  ASSERT_TRUE(eventually([&] { return connected() && wakes() >= 1; }));
  const int before = wakes();
  service_->push_event(kSpace, "change", platform::json::Json{{"path", "a.md"}, {"version", "3"}});
  EXPECT_TRUE(eventually([&] { return wakes() > before; }));
  EXPECT_THAT(stream_requests(), SizeIs(1));  // the wake-up was the change, not a reconnect
  EXPECT_TRUE(connected());

  // The end of the connection wakes it too: it falls back to polling.
  const int streaming = wakes();
  service_->close_event_streams(kSpace, fake_service::EventHub::Close::kGraceful);
  EXPECT_TRUE(eventually([&] { return wakes() > streaming; }));
}

TEST_F(EngineEventStreamTest, ByeReconnectsAtOnceAfterTheRestOfItsChunk) {
  // A pause after this would outlast every wait below.
  options_.timings.sse_backoff_first = 30s;
  options_.timings.sse_backoff_max = 30s;
  start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  service_->push_event(kSpace, "change");
  service_->push_event(kSpace, "change");
  ASSERT_TRUE(eventually([&] { return anchor() == "2"; }));

  service_->push_event_text(kSpace, "data: {\"type\":\"bye\"}\n\nid: 1\n\n");
  ASSERT_TRUE(wait_for_stream_requests(2));
  EXPECT_EQ(since_of(1), "1");  // the id line after the bye was still handled
  const auto bye = logs_.matching("👋 SSE bye do servidor — reconectar");
  ASSERT_THAT(bye, SizeIs(1));
  EXPECT_THAT(bye[0], HasSubstr("INFO"));
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(EngineEventStreamTest, ResyncRequiredStartsTheFeedAndTheStreamOver) {
  options_.timings.sse_backoff_first = 30s;
  options_.timings.sse_backoff_max = 30s;
  // The service knows no event 5, so it answers the resumed stream with resync_required.
  start([](const db::StateDb& store) {
    db::set_sse_anchor(store, "5");
    db::set_meta(store, db::kRemoteCursorKey, "c-9");
  });
  ASSERT_TRUE(wait_for_stream_requests(2));
  EXPECT_EQ(since_of(0), "5");
  EXPECT_EQ(since_of(1), std::nullopt);
  EXPECT_EQ(db::get_remote_cursor(store()), "0");
  EXPECT_EQ(anchor(), "0");
  EXPECT_THAT(logs_.matching("🌀 SSE resync_required — full reconcile no próximo poll"), SizeIs(1));
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(EngineEventStreamTest, EachChunkRestartsTheWatchdogAndSilenceTripsIt) {
  options_.timings.sse_chunk_limit = 500ms;
  // Only the first connection succeeds, so the flag stays down after the watchdog.
  service_->add_fault(fake_service::fault::status(500).on_route("events").skipping(1).fire(0));
  start();
  ASSERT_TRUE(eventually([&] { return connected(); }));

  // Twice the limit in all, but never more than a tenth of it without a chunk.
  for (int i = 0; i < 20; ++i) {
    service_->push_event_text(kSpace, "data: {\"type\":\"heartbeat\"}\n\n");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(logs_.matching("SSE watchdog"), IsEmpty());
  EXPECT_THAT(stream_requests(), SizeIs(1));

  EXPECT_TRUE(eventually([&] { return !logs_.matching("SSE watchdog").empty(); }));
  const auto watchdog = logs_.matching("⚠️ SSE watchdog (0s sem heartbeat) — força reconnect");
  ASSERT_THAT(watchdog, SizeIs(1));
  EXPECT_THAT(watchdog[0], HasSubstr("WARN"));
  ASSERT_TRUE(wait_for_stream_requests(2));
  EXPECT_FALSE(connected());
}

TEST_F(EngineEventStreamTest, FailedAnswersBackOffWithGrowingPausesAndAStreamResetsThem) {
  options_.timings.sse_backoff_first = 50ms;
  options_.timings.sse_backoff_max = 3s;
  service_->add_fault(fake_service::fault::status(500).on_route("events").fire(4));
  const auto started = Clock::now();
  start();
  ASSERT_TRUE(wait_for_stream_requests(5));
  // Pauses of 50, 100, 200 and 400 ms, each at least 80 % of that; without the doubling they
  // would add up to 160 ms at most.
  EXPECT_GE(Clock::now() - started, 600ms);
  EXPECT_TRUE(eventually([&] { return connected(); }));
  EXPECT_THAT(logs_.matching("SSE HTTP 500"), SizeIs(4));

  // The stream reset the back-off: the next pause is about 50 ms again, not 800.
  const auto closed = Clock::now();
  service_->close_event_streams(kSpace, fake_service::EventHub::Close::kGraceful);
  ASSERT_TRUE(wait_for_stream_requests(6));
  EXPECT_LT(Clock::now() - closed, 500ms);
}

TEST_F(EngineEventStreamTest, BackOffStopsGrowingAtTheMaximum) {
  options_.timings.sse_backoff_first = 50ms;
  options_.timings.sse_backoff_max = 100ms;
  service_->add_fault(fake_service::fault::status(500).on_route("events").fire(6));
  const auto started = Clock::now();
  start();
  ASSERT_TRUE(wait_for_stream_requests(7));
  // 50 + 5 × 100 ms; doubling on past the maximum would take at least 2.5 s.
  EXPECT_LT(Clock::now() - started, 2000ms);
  EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(EngineEventStreamTest, RefusedTokenMarksTheEngineAndEndsTheTask) {
  for (const unsigned status : {401u, 403u}) {
    SCOPED_TRACE(status);
    service_->clear_faults();
    service_->clear_requests();
    logs_.clear();
    service_->add_fault(fake_service::fault::status(status).on_route("events").fire(0));
    start();
    EXPECT_TRUE(eventually([&] { return task_.is_finished(); }));
    EXPECT_TRUE(engine_->auth_failed());
    const auto refused = logs_.matching("AUTH inválida (sse_loop)");
    ASSERT_THAT(refused, SizeIs(1));
    EXPECT_THAT(refused[0], HasSubstr("ERROR"));
    EXPECT_THAT(stream_requests(), SizeIs(1));
    EXPECT_FALSE(connected());
    EXPECT_THAT(logs_.matching("SSE HTTP"), IsEmpty());
  }
}

TEST_F(EngineEventStreamTest, FailuresAreLoggedWithoutTheToken) {
  service_->add_fault(fake_service::fault::drop_before_response().on_route("events"));
  service_->add_fault(fake_service::fault::status(500).on_route("events"));
  start();
  ASSERT_TRUE(wait_for_stream_requests(3));
  ASSERT_TRUE(eventually([&] { return connected(); }));
  service_->push_event(kSpace, "change");
  service_->close_event_streams(kSpace, fake_service::EventHub::Close::kAbrupt);
  ASSERT_TRUE(wait_for_stream_requests(4));
  ASSERT_TRUE(eventually([&] { return connected(); }));

  EXPECT_THAT(logs_.matching("SSE erro de conexão"), SizeIs(1));
  EXPECT_THAT(logs_.matching("SSE HTTP 500"), SizeIs(1));
  EXPECT_TRUE(eventually([&] { return !logs_.matching("SSE stream").empty(); }));
  const auto lines = logs_.lines();
  ASSERT_THAT(lines, Not(IsEmpty()));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(kToken)));
}

TEST_F(EngineEventStreamTest, AbortEndsTheTaskPromptlyInEveryState) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<bool()> ready;
  };
  const Case cases[] = {
      {"reading the stream", [] {}, [&] { return connected(); }},
      {"pausing after a failure",
       [&] {
         options_.timings.sse_backoff_first = 30s;
         service_->add_fault(fake_service::fault::status(500).on_route("events").fire(0));
       },
       [&] { return !logs_.matching("SSE HTTP 500").empty(); }},
      {"waiting for the answer",
       [&] { service_->add_fault(fake_service::fault::delay(5s).on_route("events").fire(0)); },
       [&] { return !stream_requests().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    service_->clear_requests();
    logs_.clear();
    c.arrange();
    start();
    ASSERT_TRUE(eventually(c.ready));
    const auto aborted = Clock::now();
    task_.abort();
    ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
    EXPECT_LT(Clock::now() - aborted, 2s);
    EXPECT_FALSE(connected());
    // Nothing of the task holds the engine any more.
    EXPECT_TRUE(eventually([&] { return engine_.use_count() == 1; }, 2s));
  }
}

}  // namespace
}  // namespace engine_test
