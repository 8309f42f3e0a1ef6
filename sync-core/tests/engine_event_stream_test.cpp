// The event-stream task against the fake service's event stream.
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
using platform::runtime::Async;
using platform::runtime::Task;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using Clock = std::chrono::steady_clock;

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
    task_ = platform::runtime::spawn(engine_->strand(), engine_->sse_loop(link_));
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

Async<void> poll_on_wake(std::shared_ptr<EngineCore> engine, std::shared_ptr<engine::StreamLink> link) {
  // What the live loop does with a wake-up of the stream: one remote pass.
  for (;;) {
    auto waiting = link->remote_change.wait();
    co_await std::move(waiting);
    auto polling = engine->poll_remote();
    co_await std::move(polling);
  }
}

// A service that ends every stream at once with a request to reconnect. The first such end is
// taken at its word; a run of them backs off with growing pauses, so the connections and the feed
// reads they wake stay few. A stream that carries a change ends the run.
TEST_F(EngineEventStreamTest, AStreamEndedAtOnceOnEveryConnectionBacksOff) {
  for (const char* type : {"bye", "resync_required"}) {
    SCOPED_TRACE(type);
    options_.timings.sse_backoff_first = 100ms;
    options_.timings.sse_backoff_max = 800ms;
    service_->clear_faults();
    service_->clear_requests();
    logs_.clear();
    auto ending = fake_service::fault::status(200).on_route("events").fire(0);
    ending.body = fmt::format("data: {{\"type\":\"{}\"}}\n\n", type);
    ending.content_type = "text/event-stream";
    service_->add_fault(std::move(ending));
    start();
    Task poller = platform::runtime::spawn(engine_->strand(), poll_on_wake(engine_, link_));

    ASSERT_TRUE(wait_for_stream_requests(3));
    // Pauses of about 100, 200, 400 and 800 ms after the second: some five connections in a
    // second and a half, where reconnecting at once makes hundreds.
    std::this_thread::sleep_for(1500ms);
    const std::size_t connections = stream_requests().size();
    const std::size_t feed_reads = requests_to("changes").size();
    EXPECT_LE(connections, 8u);
    EXPECT_LE(feed_reads, 2 * 8u + 1);
    EXPECT_THAT(logs_.matching("⏳ SSE terminado pelo serviço logo ao ligar"), Not(IsEmpty()));

    // The service streams again: a stream with a change in it ends the run, and its bye is
    // followed at once.
    service_->clear_faults();
    // A stream the fault answered just before may still end and pause once: past the longest
    // pause, the engine is on a stream of the healthy service.
    std::this_thread::sleep_for(options_.timings.sse_backoff_max + 200ms);
    ASSERT_TRUE(eventually([&] { return connected(); }, 5s));
    const std::size_t pauses = logs_.matching("⏳ SSE terminado").size();
    const std::size_t before = stream_requests().size();
    service_->push_event(kSpace, "change");
    service_->push_event_text(kSpace, "data: {\"type\":\"bye\"}\n\n");
    ASSERT_TRUE(wait_for_stream_requests(before + 1));
    EXPECT_TRUE(eventually([&] { return connected(); }));
    EXPECT_EQ(logs_.matching("⏳ SSE terminado").size(), pauses);
    poller.abort();
    EXPECT_TRUE(eventually([&] { return poller.is_finished(); }));
  }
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
