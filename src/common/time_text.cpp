/*
 * Turns instants into printed text. Each wall-clock formatter splits the instant into whole
 * seconds and a nanosecond rest, breaks the seconds down as UTC or local calendar time, and cuts
 * the rest to its own number of digits. The uptime calculation stands apart and uses the steady
 * clock.
 */
#include "common/time_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace echovane {
namespace {

struct Split {
  std::time_t seconds;
  std::int64_t nanos;  // 0 .. 999'999'999
};

// fmt formats whole seconds only, so the fraction is split off here; floor division keeps
// times before 1970 correct too.
Split split(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Integer division rounds toward zero, so -1 ns first gives secs 0 and rest -1; this step turns
  // that into secs -1 and rest 999'999'999.
  if (rest < 0) {
    rest += 1'000'000'000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), rest};
}

std::tm utc(std::time_t s) {
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm;
}

std::tm local(std::time_t s) {
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

}  // namespace

std::string rfc3339_utc_nanos(WallTime t) {
  const Split s = split(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}+00:00", utc(s.seconds), s.nanos);
}

std::string rfc3339_utc_micros(WallTime t) {
  const Split s = split(t);
  // Dividing truncates: 123'456'789 ns prints as .123456, and .999999999 never rounds up into the
  // next second.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", utc(s.seconds), s.nanos / 1000);
}

std::string local_time_millis(WallTime t) {
  const Split s = split(t);
  return fmt::format("{:%H:%M:%S}.{:03}", local(s.seconds), s.nanos / 1'000'000);
}

std::string local_datetime_millis(WallTime t) {
  const Split s = split(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local(s.seconds), s.nanos / 1'000'000);
}

std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace echovane
