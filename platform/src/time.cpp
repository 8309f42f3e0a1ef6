/*
 * Converts nanosecond time points to and from UTC text and whole Unix seconds or milliseconds, and
 * implements a system clock and a manually driven one. On the way out, a time point is split by
 * floor division into calendar fields, which the formatters print. On the way in, a single
 * left-to-right pass over the text checks each field and folds them back into one nanosecond
 * count. Values beyond the 64-bit range are refused when they come from text but clamped when they
 * come from a number.
 */
#include "platform/time.hpp"

#include <optional>

#include <fmt/format.h>

namespace platform::time {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::size_t kMaxInputShown = 64;

// Floor division: C++ division truncates towards zero, which would put times before 1970 in the
// following second (or day).
struct FloorDiv {
  std::int64_t quotient;
  std::int64_t remainder;  // always in [0, divisor)
};

// Requires a positive divisor. For -1 and 1'000'000'000, C++ gives quotient 0 and remainder -1;
// the adjustment turns that into -1 and 999'999'999.
FloorDiv floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t q = value / divisor;
  std::int64_t r = value % divisor;
  if (r < 0) {
    r += divisor;
    --q;
  }
  return {q, r};
}

struct Civil {
  int year;
  unsigned month;
  unsigned day;
  int hour;
  int minute;
  int second;
  std::int64_t nanos;
};

// Done on plain integers rather than with chrono's floor(): near the ends of the nanosecond range
// chrono's intermediate values would overflow.
Civil civil_of(TimePoint t) {
  // One nanosecond before the epoch becomes second -1 with 999'999'999 nanos, then day -1 with
  // second 86'399, so it reads as 1969-12-31T23:59:59.999999999.
  const auto [seconds, nanos] = floor_div(t.time_since_epoch().count(), kNanosPerSecond);
  const auto [days, second_of_day] = floor_div(seconds, kSecondsPerDay);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  // Second 3'661 of the day splits into hour 1, minute 61 % 60 = 1 and second 1.
  return Civil{
      static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()),
      static_cast<int>(second_of_day / 3600),
      static_cast<int>(second_of_day / 60 % 60),
      static_cast<int>(second_of_day % 60),
      nanos,
  };
}

// Multiplies whole units into nanoseconds, saturating at the ends of the range.
TimePoint saturating_from(std::int64_t units, std::int64_t nanos_per_unit) {
  std::int64_t nanos = 0;
  // On overflow the product has wrapped and is unusable, so the sign of `units` picks the end.
  // That sign is enough because both callers pass a positive factor.
  if (__builtin_mul_overflow(units, nanos_per_unit, &nanos)) {
    return units < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint{nanoseconds{nanos}};
}

// Input is echoed in errors; keep it short and printable whatever bytes it holds.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxInputShown)) {
    // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
    // 0x7E), so a multi-byte character shows as one `?` per byte.
    out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  if (text.size() > kMaxInputShown) out += "...";
  return out;
}

// A cursor over a borrowed view, which must outlive the reader. `pos_` is not reset, so each
// reader serves one read(). A failed digits() or skip() leaves `pos_` where it was, which lets
// read() try an alternative at the same place.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  Result<TimePoint> read() {
    const auto year = digits(4);
    if (!year || !skip('-')) return refuse("expected a date as YYYY-MM-DD");
    const auto month = digits(2);
    if (!month || !skip('-')) return refuse("expected a date as YYYY-MM-DD");
    const auto day = digits(2);
    if (!day) return refuse("expected a date as YYYY-MM-DD");
    if (*month < 1 || *month > 12) return refuse(fmt::format("month {} out of range", *month));
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() takes leap years into account: 2024-02-29 passes, 2023-02-29 does not.
    if (!date.ok()) return refuse(fmt::format("day {} out of range for {:04}-{:02}", *day, *year, *month));

    if (!skip('T') && !skip('t')) return refuse("expected `T` between date and time");
    const auto hour = digits(2);
    if (!hour || !skip(':')) return refuse("expected a time as HH:MM:SS");
    const auto minute = digits(2);
    if (!minute || !skip(':')) return refuse("expected a time as HH:MM:SS");
    const auto second = digits(2);
    if (!second) return refuse("expected a time as HH:MM:SS");
    if (*hour > 23) return refuse(fmt::format("hour {} out of range", *hour));
    if (*minute > 59) return refuse(fmt::format("minute {} out of range", *minute));
    // 60 is let through for leap seconds. It is simply added below, so 23:59:60Z yields the same
    // instant as 00:00:00Z on the next day.
    if (*second > 60) return refuse(fmt::format("second {} out of range", *second));

    std::int64_t nanos = 0;
    if (skip('.')) {
      std::size_t count = 0;
      std::int64_t scale = kNanosPerSecond;
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        // For `.25` the scale drops to 100'000'000 and then 10'000'000, giving 250'000'000. Digits
        // after the ninth are consumed but not added, so the fraction is cut off rather than
        // rounded.
        if (count < 9) {
          scale /= 10;
          nanos += (text_[pos_] - '0') * scale;
        }
        ++count;
        ++pos_;
      }
      if (count == 0) return refuse("expected digits after `.`");
    }

    std::int64_t offset_seconds = 0;
    if (skip('Z') || skip('z')) {
      offset_seconds = 0;
    } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool negative = text_[pos_] == '-';
      ++pos_;
      const auto offset_hours = digits(2);
      if (!offset_hours || !skip(':')) return refuse("expected an offset as +hh:mm or -hh:mm");
      const auto offset_minutes = digits(2);
      if (!offset_minutes) return refuse("expected an offset as +hh:mm or -hh:mm");
      if (*offset_hours > 23 || *offset_minutes > 59) return refuse("offset out of range");
      // The sign follows the text, and the offset is subtracted later: 10:00:00+02:00 gives 7'200
      // and ends up as 08:00:00 UTC.
      offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (negative ? -1 : 1);
    } else {
      return refuse("missing offset (`Z` or +hh:mm)");
    }
    if (pos_ != text_.size()) return refuse("unexpected text after the offset");

    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    const std::int64_t seconds =
        days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // Before the epoch, borrow one second into the fraction so that the earliest representable
    // instant does not overflow on the way (its whole seconds alone are out of range).
    const bool borrow = seconds < 0 && nanos > 0;
    std::int64_t total = 0;
    // For 1969-12-31T23:59:58.5Z, `seconds` is -2 and `nanos` 500'000'000. Borrowing makes that -1
    // second and -500'000'000, so the total is -1'500'000'000.
    if (__builtin_mul_overflow(seconds + (borrow ? 1 : 0), kNanosPerSecond, &total) ||
        __builtin_add_overflow(total, borrow ? nanos - kNanosPerSecond : nanos, &total)) {
      return refuse("outside the representable range (about 1678 to 2261)");
    }
    return TimePoint{nanoseconds{total}};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<std::int64_t> digits(std::size_t count) {
    // `pos_` never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < count) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // Moves only once all `count` characters have proved to be digits.
    pos_ += count;
    return value;
  }

  bool skip(char expected) {
    if (pos_ < text_.size() && text_[pos_] == expected) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::unexpected<Error> refuse(std::string_view reason) const {
    return fail(fmt::format("invalid RFC 3339 time `{}`: {}", shown(text_), reason));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

TimePoint now_utc() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string to_rfc3339(TimePoint t) {
  const Civil c = civil_of(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Picks the shortest of no, three, six or nine digits that loses nothing: 500'000'000 prints as
  // .500, 250'000 as .000250. Parsing the result therefore gives back the same time point.
  if (c.nanos % kNanosPerMilli == 0) {
    if (c.nanos != 0) out += fmt::format(".{:03}", c.nanos / kNanosPerMilli);
  } else if (c.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", c.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", c.nanos);
  }
  out += "+00:00";
  return out;
}

Result<TimePoint> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

// Drops the fraction, which rounds towards the past even before 1970.
std::string format_utc_z(TimePoint t) {
  const Civil c = civil_of(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Every time point has a four-digit year, so the result is always 15 characters and sorts as text
// in time order. It has no separators or offset, so parse_rfc3339 refuses it.
std::string format_compact_utc(TimePoint t) {
  const Civil c = civil_of(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Rounds down: one nanosecond before the epoch is second -1, not 0.
std::int64_t unix_seconds(TimePoint t) { return floor_div(t.time_since_epoch().count(), kNanosPerSecond).quotient; }

std::int64_t unix_millis(TimePoint t) { return floor_div(t.time_since_epoch().count(), kNanosPerMilli).quotient; }

// The range ends a little after second 9'223'372'036, so 10'000'000'000 returns TimePoint::max().
TimePoint from_unix_seconds(std::int64_t s) { return saturating_from(s, kNanosPerSecond); }

TimePoint from_unix_millis(std::int64_t ms) { return saturating_from(ms, kNanosPerMilli); }

TimePoint SystemClock::now() const { return now_utc(); }

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

// The clock is built on the first call, once even if several threads arrive together.
const SystemClock& SystemClock::instance() {
  // Never destroyed: work that the runtime finishes while the process exits (a blocking job
  // still writing a file) may read the time after static objects are gone.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

// Monotonic time starts at the real steady clock so that code treating a default-constructed
// steady time point as "never" behaves as it does in production.
ManualClock::ManualClock(TimePoint start) : wall_(start), steady_(std::chrono::steady_clock::now()) {}

// Locks separately from steady_now(), so another thread's advance() can fall between the two
// calls.
TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// Moves wall time alone, in either direction, as when a system clock is adjusted; steady time
// stays put.
void ManualClock::set(TimePoint t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  wall_ += step;
  // A negative step takes wall time back but leaves steady time alone, because a monotonic clock
  // must not run backwards.
  if (step > nanoseconds::zero()) steady_ += step;
}

}  // namespace platform::time
