#pragma once
// Spans of time and rates as people type them ("250ms", "1.5s", "2m", "0.5"), read into
// exact integers: a span in nanoseconds, a rate in thousandths of a Tracer per second. No
// decimal goes through a floating-point number, so "0.1s" is exactly 100 ms and a window of
// "0.3" × 1000 Tracers exactly 300 slots.
//
// Both hold 128 bits because a plain integer keeps the meaning it always had: whole seconds
// (or Tracers per second) up to 2^64 - 1, which a check's message shows exactly as typed.
// Timers take a span through duration_from(), which caps it at kLongestDuration.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uint128.h"

namespace echovane {

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::uint64_t kNanosPerMilli = 1'000'000;

// Built from a count only explicitly: a bare 2 in a braced list is never taken for 2 ns.
struct TimeSpan {
  Uint128 ns = 0;  // nanoseconds, at most (2^64 - 1) × 10^9

  constexpr TimeSpan() noexcept = default;
  explicit constexpr TimeSpan(Uint128 nanoseconds) noexcept : ns(nanoseconds) {}

  static constexpr TimeSpan from_seconds(std::uint64_t s) noexcept { return TimeSpan(Uint128{s} * kNanosPerSecond); }
  static constexpr TimeSpan from_millis(std::uint64_t ms) noexcept { return TimeSpan(Uint128{ms} * kNanosPerMilli); }
  friend constexpr bool operator==(TimeSpan a, TimeSpan b) noexcept { return a.ns == b.ns; }
  friend constexpr std::strong_ordering operator<=>(TimeSpan a, TimeSpan b) noexcept {
    return a.ns < b.ns ? std::strong_ordering::less
                       : (a.ns == b.ns ? std::strong_ordering::equal : std::strong_ordering::greater);
  }
};

struct Rate {
  Uint128 milli = 0;  // Tracers per second × 1000, at most (2^64 - 1) × 1000

  constexpr Rate() noexcept = default;
  explicit constexpr Rate(Uint128 thousandths) noexcept : milli(thousandths) {}

  static constexpr Rate per_second(std::uint64_t n) noexcept { return Rate(Uint128{n} * 1000); }
  friend constexpr bool operator==(Rate a, Rate b) noexcept { return a.milli == b.milli; }
};

// The units a span may be written in besides plain seconds: every span takes ms, s, m and h;
// a span as short as the window's also takes us.
enum class SpanUnits { Standard, WithMicros };

// A span: a decimal number of seconds, or a decimal number directly followed by a unit. The
// number has digits before the point and, if there is one, after it; an optional "+" in
// front; no other leading zero than a lone "0" before the point, no sign, blank, exponent or
// hexadecimal form. It must come to whole nanoseconds and at most (2^64 - 1) s. Nothing when
// the text is not such a span.
std::optional<TimeSpan> parse_time_span(std::string_view text, SpanUnits units) noexcept;

// A rate: a decimal number of Tracers per second as a span's number, with at most three
// decimals that are not zero ("0.125", "2.50"), at most 2^64 - 1.
std::optional<Rate> parse_rate(std::string_view text) noexcept;

// "2", "0.5", "0.0005": the span in seconds, as the parser reads it back, without trailing
// zeros. Whole seconds print exactly as they were typed.
std::string seconds_text(TimeSpan span);
// "5ms", "250us", "1.5s": the span in the largest of us, ms and s that leaves a whole part.
std::string span_text(TimeSpan span);
// "32", "0.5", "0.015": the rate in Tracers per second, without trailing zeros.
std::string rate_text(Rate rate);

// Whether the span (rate) is a whole number of seconds (Tracers per second).
constexpr bool whole_seconds(TimeSpan span) noexcept { return span.ns % kNanosPerSecond == 0; }
constexpr bool whole_rate(Rate rate) noexcept { return rate.milli % 1000 == 0; }

// The span for a timer: at most kLongestDuration.
std::chrono::nanoseconds duration_from(TimeSpan span) noexcept;

// The sequence window's slots for Tracers that count as lost after `timeout`, sent at `rate`:
// ⌈timeout × rate⌉, exactly; 2^128 - 1 when that does not fit.
Uint128 window_slots(TimeSpan timeout, Rate rate) noexcept;

// The digits of `v` in decimal.
std::string decimal_text(Uint128 v);

}  // namespace echovane
