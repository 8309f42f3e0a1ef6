#pragma once
// Wall-clock times as UTC nanoseconds, their text forms, and an injectable clock.
//
// A TimePoint spans roughly the years 1677 to 2262; conversions that would leave that range
// saturate (from_unix_*) or fail (parse_rfc3339) instead of overflowing.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::time {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now_utc();

// The store's one form: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when the
// sub-second part is not zero (the fewest that show every non-zero digit), then "+00:00".
std::string to_rfc3339(TimePoint t);

// RFC 3339 with "Z" or a numeric offset, any number of fraction digits (beyond nanoseconds they are
// truncated), lower-case "t"/"z" accepted; the result is UTC. A leap second (":60") is read as the
// first second of the next minute, since a TimePoint has no room for it.
Result<TimePoint> parse_rfc3339(std::string_view text);

std::string format_utc_z(TimePoint t);        // "YYYY-MM-DDTHH:MM:SSZ", sub-seconds dropped
std::string format_compact_utc(TimePoint t);  // "YYYYMMDDTHHMMSS", sub-seconds dropped

std::int64_t unix_seconds(TimePoint t);  // rounded towards the past
std::int64_t unix_millis(TimePoint t);   // rounded towards the past
TimePoint from_unix_seconds(std::int64_t s);
TimePoint from_unix_millis(std::int64_t ms);

// Wall time (UTC) and monotonic time, injectable so tests can control both.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  static const SystemClock& instance();
};

// A clock that moves only when told. set() moves wall time alone (wall clocks can jump, also
// backwards); advance() moves wall and monotonic time together. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start);

  TimePoint now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  void set(TimePoint t);
  // A negative step is refused for monotonic time (it stays put) but still applied to wall time.
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  TimePoint wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace platform::time
