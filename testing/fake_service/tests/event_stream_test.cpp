// The event stream: its head, the id/data lines of pushed and commit events, replay after a
// reconnect, heartbeats, and the ways a stream ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

using platform::json::Json;
using namespace std::chrono_literals;

class EventStreamTest : public ServiceTest {
 protected:
  // Opens a stream on the test space, with the valid token unless told otherwise. A refusal such
  // as 401 still counts as a readable answer, so the caller checks the status.
  std::unique_ptr<StreamReader> connect(std::string query = "", std::optional<std::string> token = kToken) {
    RawRequest request;
    request.target = space_url("/events" + query);
    request.token = std::move(token);
    auto reader = std::make_unique<StreamReader>(service_->port(), request);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which doesn't compile in a
    // function that returns one.
    EXPECT_FALSE(reader->error()) << reader->error().message();
    return reader;
  }
};

TEST_F(EventStreamTest, PushedEventsArriveAsIdAndDataLines) {
  const auto stream = connect();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->header("Transfer-Encoding"), "chunked");
  // A stream opened without `since` gets no earlier events, so the subscription must be in place
  // before the first push. Other tests here wait for the same reason.
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));

  // push_event returns the id the event was given, counted from 1.
  EXPECT_EQ(service_->push_event(kSpace, "bye"), 1);
  EXPECT_EQ(service_->push_event(kSpace, "heartbeat", Json{{"note", "x"}}), 2);
  ASSERT_TRUE(stream->wait_for("id: 2\n"));
  ASSERT_TRUE(stream->wait_for("\n\n"));
  EXPECT_EQ(stream->text().substr(0, stream->text().rfind("\n\n") + 2),
            "id: 1\ndata: {\"type\":\"bye\"}\n\n"
            "id: 2\ndata: {\"type\":\"heartbeat\",\"note\":\"x\"}\n\n");
}

// Three commits give three events, with versions 1 to 3. A rename is a single event under the new
// path with `rename_from`, not a delete followed by a create.
TEST_F(EventStreamTest, EveryCommitPushesAChangeEvent) {
  const auto stream = connect();
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  seed("a.md", "one");
  ASSERT_TRUE(service_->rename_file(kSpace, "a.md", "b.md"));
  ASSERT_TRUE(service_->delete_file(kSpace, "b.md"));
  ASSERT_TRUE(stream->wait_for("id: 3\n"));
  // Only the delete event ends in `true}`, so this waits until the last event has arrived in full
  // and the exact comparison below can hold.
  ASSERT_TRUE(stream->wait_for("true}\n\n"));
  EXPECT_EQ(stream->text(),
            "id: 1\ndata: {\"type\":\"change\",\"path\":\"a.md\",\"version\":\"1\",\"deleted\":false}\n\n"
            "id: 2\ndata: {\"type\":\"change\",\"path\":\"b.md\",\"version\":\"2\",\"deleted\":false,\"rename_from\":\"a.md\"}\n\n"
            "id: 3\ndata: {\"type\":\"change\",\"path\":\"b.md\",\"version\":\"3\",\"deleted\":true}\n\n");
}

TEST_F(EventStreamTest, AnUploadCommittedOverHttpReachesTheStream) {
  const auto stream = connect();
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  // Goes through the client's three steps, prepare, upload and commit, instead of the direct calls
  // that other tests use to change files.
  const Json prepared = post(files_url("/prepare-put"), prepare_body("x.md", "hi", std::nullopt)).json();
  const std::string token = prepared["upload_token"];
  ASSERT_EQ(put(files_url("/uploads/" + token), "hi").status, 200);
  ASSERT_EQ(post(files_url("/commit-put"), platform::json::compact(Json{{"upload_token", token}})).status, 200);
  EXPECT_TRUE(stream->wait_for(R"("path":"x.md","version":"1")"));
}

// `since=N` asks for the events with ids above N. With events 1 to 3 in place, `since=1` replays 2
// and 3, `since=3` replays nothing, and `since=9` or text that isn't a number gets a resync
// request, which carries no id.
TEST_F(EventStreamTest, AReconnectWithSinceReplaysWhatCameAfterOrAsksForAResync) {
  const std::string change = "data: {\"type\":\"change\"}\n\n";
  const std::string resync = "data: {\"type\":\"resync_required\"}\n\n";
  const std::string marker = "id: 4\ndata: {\"type\":\"bye\"}\n\n";
  struct Case {
    const char* query;
    std::string before_marker;
  };
  const Case cases[] = {
      {"", ""},
      {"?since=1", "id: 2\n" + change + "id: 3\n" + change},
      {"?since=3", ""},  // up to date
      {"?since=0", "id: 1\n" + change + "id: 2\n" + change + "id: 3\n" + change},
      {"?since=9", resync},  // ahead of the service: its history was lost
      {"?since=abc", resync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case needs a new service so that ids start again at 1 and the marker is event 4.
    restart();
    for (int i = 0; i < 3; ++i) service_->push_event(kSpace, "change");
    const auto stream = connect(c.query);
    ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
    // The marker makes silence testable: once it arrives, anything the reconnect caused must stand
    // before it, so an empty `before_marker` shows that nothing was replayed.
    ASSERT_EQ(service_->push_event(kSpace, "bye"), 4);
    ASSERT_TRUE(stream->wait_for(marker));
    EXPECT_EQ(stream->text(), c.before_marker + marker);
  }
}

// Tests both sides of the limit. `since=1` would need event 2, which is gone, so the client is
// told to resync; `since=2` needs only 3 and 4, which are still held.
TEST_F(EventStreamTest, HistoryBeyondWhatIsRetainedAsksForAResync) {
  // The changed option reaches the service through the restart that follows.
  options_.event_history = 2;
  restart();
  for (int i = 0; i < 4; ++i) service_->push_event(kSpace, "change");  // ids 1..4, 3 and 4 retained
  const auto lost = connect("?since=1");
  ASSERT_TRUE(lost->wait_for("\n\n"));
  EXPECT_EQ(lost->text(), "data: {\"type\":\"resync_required\"}\n\n");
  const auto kept = connect("?since=2");
  ASSERT_TRUE(kept->wait_for("id: 4\n"));
  EXPECT_TRUE(kept->text().starts_with("id: 3\n"));
}

TEST_F(EventStreamTest, AnIdleStreamGetsHeartbeats) {
  options_.heartbeat_interval = 50ms;
  restart();
  const auto stream = connect();
  ASSERT_TRUE(stream->wait_for("data: {\"type\":\"heartbeat\"}\n\ndata: {\"type\":\"heartbeat\"}\n\n"));
  // Without an id, a heartbeat doesn't move the position a client would reconnect from. A
  // heartbeat sent through push_event does get an id, as the first test shows.
  EXPECT_EQ(stream->text().find("id:"), std::string::npos) << "heartbeats carry no id";
}

// The JSON is split in the middle of a key, and the result has no id and no closing blank line:
// this call adds no framing of its own.
TEST_F(EventStreamTest, RawTextIsSentExactlyAsGiven) {
  const auto stream = connect();
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  service_->push_event_text(kSpace, "data: {\"ty");
  service_->push_event_text(kSpace, "pe\":\"change\"}\n");
  ASSERT_TRUE(stream->wait_for("}\n"));
  EXPECT_EQ(stream->text(), "data: {\"type\":\"change\"}\n");
}

// wait_for_end returns an error code. A graceful close leaves it clear, while an abrupt one gives
// partial_message because the terminating chunk never came. Each block drops its stream at the
// end, so each close finds one stream to count.
TEST_F(EventStreamTest, ClosingStreamsEndsThemGracefullyOrAbruptly) {
  {
    const auto stream = connect();
    ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
    EXPECT_EQ(service_->close_event_streams(kSpace, EventHub::Close::kGraceful), 1);
    EXPECT_FALSE(stream->wait_for_end()) << "the chunked body ends properly";
    EXPECT_TRUE(stream->done());
  }
  {
    const auto stream = connect();
    ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
    EXPECT_EQ(service_->close_event_streams(kSpace, EventHub::Close::kAbrupt), 1);
    EXPECT_EQ(stream->wait_for_end(), bhttp::error::partial_message);
    EXPECT_FALSE(stream->done());
  }
  EXPECT_EQ(service_->event_stream_count(kSpace), 0);
}

TEST_F(EventStreamTest, AClientThatHangsUpIsNoLongerCounted) {
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 2));
  first->close();
  // Counted down as soon as the server notices the hang-up; the wait has a generous bound.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service_->event_stream_count(kSpace) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(service_->event_stream_count(kSpace), 1);
  // The remaining stream must still be served after the other has gone. This is the first push of
  // the test, hence id 1.
  service_->push_event(kSpace, "change");
  EXPECT_TRUE(second->wait_for("id: 1\n"));
}

TEST_F(EventStreamTest, AStreamWithoutTheRightTokenIsRefusedBeforeItStarts) {
  const auto stream = connect("", "tok-wrong");
  EXPECT_EQ(stream->status(), 401);
  // The count stays at 0 because authorization is refused before the events handler subscribes to
  // the hub.
  EXPECT_EQ(service_->event_stream_count(kSpace), 0);
}

}  // namespace
}  // namespace fake_service::tests

namespace fake_service::tests {
namespace {

TEST_F(EventStreamTest, StoppingTheServiceEndsOpenStreamsAndHeldRequests) {
  // Ten minutes is far longer than the test should run, so the request is still being held when
  // the service stops.
  service_->add_fault(fault::delay(std::chrono::minutes(10)).on_route("manifest"));
  std::optional<platform::Result<RawResponse>> held;
  // The held request blocks its caller, so it gets a thread and a client of its own. The port is
  // read before the thread starts, and `held` is read only after the join.
  std::thread client([&, port = service_->port()] {
    RawClient own(port);
    held = own.get(files_url("/manifest"), kToken);
  });
  const auto stream = connect();
  ASSERT_TRUE(service_->wait_for_event_streams(kSpace, 1));
  // The request must be in the log before the service goes away; otherwise the client might find a
  // closed port and fail for another reason.
  ASSERT_TRUE(service_->wait_for_requests([](const auto& log) {
    return std::ranges::any_of(log, [](const RequestRecord& r) { return r.route == "manifest"; });
  }));

  // Destroying the service is the stop under test. If it left the held request waiting, the join
  // below would block.
  service_.reset();
  client.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held) << "the held request ends without an answer";
  EXPECT_TRUE(stream->wait_for_end()) << "the stream ends without its terminating chunk";
}

}  // namespace
}  // namespace fake_service::tests
