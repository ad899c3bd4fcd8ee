#pragma once
// Durations taken from input (options, configuration) become clock durations here, and only
// here. The steady clock counts nanoseconds in a signed 64-bit number (about 292 years), so a
// larger count would wrap to a negative or tiny duration and turn a timer into a busy loop;
// every such duration is capped at a century, which no run reaches.
#include <chrono>
#include <cstdint>

namespace echovane {

// The longest duration any timer is given: 100 years of 365 days.
inline constexpr std::chrono::seconds kLongestDuration{100LL * 365 * 24 * 3600};

// `secs` seconds, at most kLongestDuration.
std::chrono::seconds duration_from_seconds(std::uint64_t secs) noexcept;
// `ms` milliseconds, at most kLongestDuration.
std::chrono::milliseconds duration_from_milliseconds(std::uint64_t ms) noexcept;

}  // namespace echovane
