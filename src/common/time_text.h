#pragma once
// Time stamps as the program prints them: UTC RFC 3339 for records and log lines,
// local time of day for the text statistics lines.
#include <chrono>
#include <string>

namespace echovane {

using WallTime = std::chrono::system_clock::time_point;

// 2026-12-19T04:00:00.123456789+00:00 (snapshot records: nine digits, never "Z").
std::string rfc3339_utc_nanos(WallTime t);
// 2026-12-19T04:36:48.123456Z (log lines: six digits and "Z").
std::string rfc3339_utc_micros(WallTime t);
// 04:36:48.123 in the local time zone (interval text lines).
std::string local_time_millis(WallTime t);
// 2026-12-19 04:36:48.123 in the local time zone (final text lines).
std::string local_datetime_millis(WallTime t);

// Whole milliseconds from `start` to `now` on the monotonic clock, 0 if `now` is earlier.
std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

}  // namespace echovane
