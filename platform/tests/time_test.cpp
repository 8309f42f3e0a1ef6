/*
 * Exercises conversions between a nanosecond-resolution TimePoint and text or Unix counts, then
 * the clocks that supply such values. One table drives three formatters and feeds the RFC 3339
 * text back through the parser, so that format has to survive a round trip, while separate lists
 * cover input spellings that collapse to one instant and input that must be rejected. The clock
 * tests compare wall and steady readings as differences, since the steady clock's starting value
 * is left unspecified.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform::time {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Takes raw nanoseconds with no scaling or clamping, so expected values don't depend on the
// from_unix_* functions under test. For example, at(1'500) is one and a half microseconds after
// the epoch.
TimePoint at(std::int64_t unix_nanos) { return TimePoint{nanoseconds{unix_nanos}}; }

// 2024-02-29T12:34:56 UTC, a leap day.
constexpr std::int64_t kLeapDaySeconds = 1'709'210'096;

struct FormatCase {
  const char* name;
  TimePoint t;
  const char* rfc3339;
  const char* utc_z;
  const char* compact;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as FormatCase. Failure output then shows the row's name instead of a dump of the
// struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, FormatsAndReadsBack) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(to_rfc3339(c.t), c.rfc3339);
  EXPECT_EQ(format_utc_z(c.t), c.utc_z);
  EXPECT_EQ(format_compact_utc(c.t), c.compact);
  const auto back = parse_rfc3339(c.rfc3339);
  // Stops the row before the dereference below when parsing failed. The streamed error is
  // evaluated only on failure, so error() is not called on a successful result.
  ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
  EXPECT_EQ(*back, c.t);
}

// The RFC 3339 column carries no fraction, or three, six or nine digits, whichever is the shortest
// that loses nothing: 120 ms gives .120, but 1,500 ns is not a whole number of microseconds and
// needs .000001500. The other two columns drop the fraction by flooring. Row names become test
// name suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Time, FormatTable,
    ::testing::Values(
        FormatCase{"epoch", at(0), "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z", "19700101T000000"},
        FormatCase{"millis", at(120'000'000), "1970-01-01T00:00:00.120+00:00", "1970-01-01T00:00:00Z",
                   "19700101T000000"},
        FormatCase{"one_nano", at(1), "1970-01-01T00:00:00.000000001+00:00", "1970-01-01T00:00:00Z",
                   "19700101T000000"},
        FormatCase{"micro_and_a_half", at(1'500), "1970-01-01T00:00:00.000001500+00:00", "1970-01-01T00:00:00Z",
                   "19700101T000000"},
        FormatCase{"micros", at(2'000'001'000), "1970-01-01T00:00:02.000001+00:00", "1970-01-01T00:00:02Z",
                   "19700101T000002"},
        FormatCase{"leap_day", from_unix_seconds(kLeapDaySeconds) + 999ms, "2024-02-29T12:34:56.999+00:00",
                   "2024-02-29T12:34:56Z", "20240229T123456"},
        // Half a second before the epoch: floor division puts it in 1969, not at 00:00:00.
        FormatCase{"before_epoch", at(-500'000'000), "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59Z",
                   "19691231T235959"},
        FormatCase{"long_before_epoch", from_unix_seconds(-14'182'940) + 1ns, "1969-07-20T20:17:40.000000001+00:00",
                   "1969-07-20T20:17:40Z", "19690720T201740"},
        FormatCase{"end_of_century_year", from_unix_seconds(951'782'400), "2000-02-29T00:00:00+00:00",
                   "2000-02-29T00:00:00Z", "20000229T000000"},
        FormatCase{"earliest", TimePoint::min(), "1677-09-21T00:12:43.145224192+00:00", "1677-09-21T00:12:43Z",
                   "16770921T001243"},
        FormatCase{"latest", TimePoint::max(), "2262-04-11T23:47:16.854775807+00:00", "2262-04-11T23:47:16Z",
                   "22620411T234716"}),
    [](const auto& info) { return std::string(info.param.name); });

// Kept apart from FormatCase because many spellings map to one instant, so the text here need not
// match what formatting would produce.
struct ParseCase {
  const char* text;
  TimePoint expected;
};

TEST(TimeParse, OffsetsFractionsAndCaseAreNormalised) {
  const TimePoint leap_day = from_unix_seconds(kLeapDaySeconds);
  // The local time minus its offset gives UTC: 07:04:56-05:30 becomes 07:04:56 + 5:30 = 12:34:56,
  // and 00:34:56+12:00 on 1 March falls back to 29 February. Fraction digits past the ninth are
  // cut, not rounded, so .1234567899999 yields 123,456,789 ns. Before the epoch the fraction still
  // counts forward, making 23:59:59.75 a quarter second short of zero.
  const std::vector<ParseCase> cases = {
      {"2024-02-29T12:34:56Z", leap_day},
      {"2024-02-29t12:34:56z", leap_day},
      {"2024-02-29T14:34:56+02:00", leap_day},
      {"2024-02-29T07:04:56-05:30", leap_day},
      {"2024-03-01T00:34:56+12:00", leap_day},
      {"2024-02-28T23:34:56-13:00", leap_day},
      {"2024-02-29T12:34:56-00:00", leap_day},
      {"2024-02-29T12:34:56.5Z", leap_day + 500ms},
      {"2024-02-29T12:34:56.000000001Z", leap_day + 1ns},
      {"2024-02-29T12:34:56.1234567899999Z", leap_day + 123'456'789ns},
      {"2024-02-29T12:34:56.120+00:00", leap_day + 120ms},
      {"1969-12-31T23:59:59.75Z", at(-250'000'000)},
      {"1970-01-01T01:00:00+01:00", at(0)},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", from_unix_seconds(1'483'228'800)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << fmt::format("{:#}", parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.text << " read as " << to_rfc3339(*parsed);
  }
}

TEST(TimeParse, BadInputIsRefusedWithReason) {
  // Each reason is a fragment of the expected message. Day limits depend on both month and year,
  // so 29 February is refused for 2023 though 2024 accepts it. Second 61 is the first one refused,
  // because 60 is allowed as a leap second. The last two rows are well-formed dates that fall
  // outside what signed 64-bit nanoseconds can hold, roughly September 1677 to April 2262.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2024-02-29T12:34:56", "missing offset"},
      {"2024-13-01T00:00:00Z", "month 13 out of range"},
      {"2024-00-01T00:00:00Z", "month 0 out of range"},
      {"2023-02-29T00:00:00Z", "day 29 out of range for 2023-02"},
      {"2024-04-31T00:00:00Z", "day 31 out of range"},
      {"2024-01-01T24:00:00Z", "hour 24 out of range"},
      {"2024-01-01T00:60:00Z", "minute 60 out of range"},
      {"2024-01-01T00:00:61Z", "second 61 out of range"},
      {"2024-01-01 00:00:00Z", "expected `T`"},
      {"2024-01-01T00:00:00.Z", "expected digits after `.`"},
      {"2024-01-01T00:00:00+0100", "expected an offset"},
      {"2024-01-01T00:00:00+24:00", "offset out of range"},
      {"2024-01-01T00:00:00Z ", "unexpected text"},
      {"2024-01-01T00:00:00ZZ", "unexpected text"},
      {"24-01-01T00:00:00Z", "expected a date"},
      {"2024-1-01T00:00:00Z", "expected a date"},
      {"2024-01-01T0:00:00Z", "expected a time"},
      {"garbage", "expected a date"},
      {"", "expected a date"},
      {"9999-12-31T23:59:59Z", "outside the representable range"},
      {"1677-01-01T00:00:00Z", "outside the representable range"},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_rfc3339(text);
    // Returns from the test if the parse succeeded, since error() below needs a failed result. The
    // dereference in the message runs only in that successful case.
    ASSERT_FALSE(parsed) << text << " read as " << to_rfc3339(*parsed);
    const std::string message = fmt::format("{:#}", parsed.error());
    EXPECT_NE(message.find(reason), std::string::npos) << text << ": " << message;
    // The message must also quote the whole input in backticks, so a caller can tell which text
    // was rejected.
    EXPECT_NE(message.find(fmt::format("`{}`", text)), std::string::npos) << message;
  }
}

TEST(TimeUnix, FloorsTowardsThePastAndSaturates) {
  // Negative values separate flooring from C++ integer division, which truncates toward zero: -1
  // ns must give second -1, not 0, and one nanosecond below -1 s must give -2. Exact multiples
  // stay put.
  EXPECT_EQ(unix_seconds(at(1'999'999'999)), 1);
  EXPECT_EQ(unix_seconds(at(-1)), -1);
  EXPECT_EQ(unix_seconds(at(-1'000'000'000)), -1);
  EXPECT_EQ(unix_seconds(at(-1'000'000'001)), -2);
  EXPECT_EQ(unix_millis(at(1'999'999)), 1);
  EXPECT_EQ(unix_millis(at(-1)), -1);
  EXPECT_EQ(unix_millis(at(-2'000'000)), -2);
  // The minimum is about -9,223,372,036.85 s, so flooring gives a count one lower than truncation
  // would.
  EXPECT_EQ(unix_seconds(TimePoint::min()), -9'223'372'037);

  EXPECT_EQ(from_unix_seconds(-3), at(-3'000'000'000));
  EXPECT_EQ(from_unix_millis(1'700'000'000'123), at(1'700'000'000'123'000'000));
  EXPECT_EQ(unix_millis(from_unix_millis(-1'234)), -1'234);
  // Scaling these inputs to nanoseconds would overflow 64 bits, so the result is pinned to the
  // nearest end of the range. The millisecond case needs no extreme input: -9.3e12 ms is -9.3e18
  // ns, already below the minimum of about -9.22e18.
  EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::max()), TimePoint::max());
  EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::min()), TimePoint::min());
  EXPECT_EQ(from_unix_millis(-9'300'000'000'000), TimePoint::min());
}

TEST(TimeClock, SystemClockTracksRealTime) {
  // Must be sampled before the SystemClock reading, because the comparisons below treat it as the
  // lower bound.
  const auto before = now_utc();
  const auto wall = SystemClock::instance().now();
  EXPECT_GE(wall, before);
  // Sanity: after 2024 and within a day of the library's own reading.
  EXPECT_GT(unix_seconds(wall), kLeapDaySeconds);
  EXPECT_LT(wall - before, std::chrono::hours(24));
  const auto s1 = SystemClock::instance().steady_now();
  EXPECT_GE(SystemClock::instance().steady_now(), s1);
}

TEST(TimeClock, ManualClockMovesOnlyWhenTold) {
  const TimePoint start = from_unix_seconds(kLeapDaySeconds);
  ManualClock clock(start);
  // Reads go through the Clock interface while changes go through the ManualClock object, which
  // checks that code holding only a const Clock& sees each adjustment.
  const Clock& as_clock = clock;
  const auto steady_start = as_clock.steady_now();
  EXPECT_EQ(as_clock.now(), start);

  clock.advance(90s);
  EXPECT_EQ(as_clock.now(), start + 90s);
  EXPECT_EQ(as_clock.steady_now() - steady_start, 90s);

  // A wall clock jump, even backwards, leaves monotonic time alone.
  clock.set(start - 1h);
  EXPECT_EQ(as_clock.now(), start - 1h);
  EXPECT_EQ(as_clock.steady_now() - steady_start, 90s);

  // A negative step moves the wall clock back but adds nothing to steady time, which therefore
  // stays at the 90 s gained earlier. The wall clock ends at start - 3,605 s.
  clock.advance(-5s);
  EXPECT_EQ(as_clock.now(), start - 1h - 5s);
  EXPECT_EQ(as_clock.steady_now() - steady_start, 90s);
}

TEST(TimeClock, ManualClockIsSafeAcrossThreads) {
  ManualClock clock(at(0));
  const auto steady_start = clock.steady_now();
  constexpr int kThreads = 4;
  constexpr int kSteps = 1000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads share one clock by reference and mix writes with reads, so unsynchronised
    // updates could lose steps and leave the final total short.
    threads.emplace_back([&] {
      for (int s = 0; s < kSteps; ++s) {
        clock.advance(1ms);
        (void)clock.now();
      }
    });
  }
  // Joining comes before the final readings so that every step is counted, and before the clock
  // leaves scope while threads still refer to it. The expected total is 4 × 1,000 steps of 1 ms,
  // or 4 s, on both the wall and steady readings.
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now(), at(0) + std::chrono::milliseconds(kThreads * kSteps));
  EXPECT_EQ(clock.steady_now() - steady_start, std::chrono::milliseconds(kThreads * kSteps));
}

}  // namespace
}  // namespace platform::time
