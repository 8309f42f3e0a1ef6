// The event stream's lines: their classes, the close texts, the reconnect pause and the splitter
// that cuts bytes into whole lines.
#include "sync_core/event_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sync_core::event_stream {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- Lines

TEST(EventStreamLineTest, ClassifiesEachShapeOfLine) {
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
  for (const auto& c : cases) EXPECT_EQ(classify_sse_line(c.line), c.expected) << c.line;
}

TEST(EventStreamLineTest, NormalCloseIsRecognisedByPhraseInAnyCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"error decoding response body", true},
      {"GET http://127.0.0.1/x: Error Decoding Response Body: eof", true},
      {"connection closed before message completed", true},
      {"CONNECTION CLOSED", true},
      {"stream closed because of a broken pipe", true},
      {"hyper: Incomplete Message", true},
      {"tls: unexpected EOF while reading", true},
      {"the response body was cut short: transfer closed with outstanding read data remaining", true},
      {"Transfer Closed With Outstanding Read Data Remaining", true},
      {"transfer closed", false},
      {"Broken pipe (os error 32)", false},
      {"the response body was cut short: the connection failed (Recv failure: Connection reset by peer)", false},
      {"connection  closed", false},
      {"", false},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(is_sse_normal_close(text), normal) << text;
}

TEST(EventStreamPauseTest, SpreadsWithinAFifthOfTheBackoffEitherSide) {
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
    EXPECT_EQ(sse_pause(c.backoff, 0).count(), c.low);
    EXPECT_EQ(sse_pause(c.backoff, 2 * j - 1).count(), c.high);
    EXPECT_EQ(sse_pause(c.backoff, 2 * j).count(), c.low);  // the spread wraps round
    for (std::uint64_t nanos = 0; nanos < 1'000'000'000; nanos += 7'654'321) {
      const auto pause = sse_pause(c.backoff, nanos).count();
      EXPECT_GE(pause, c.low) << nanos;
      EXPECT_LE(pause, c.high) << nanos;
    }
  }
  EXPECT_GE(sse_pause(milliseconds(0), 0).count(), 0);
}

// ---- Splitter

TEST(EventStreamSplitterTest, CutsBytesIntoWholeDecodedLines) {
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

TEST(EventStreamSplitterTest, ClearForgetsThePartialLine) {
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

}  // namespace
}  // namespace sync_core::event_stream
