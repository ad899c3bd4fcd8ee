/*
 * Caps unsigned counts at kLongestDuration while they are still unsigned, so that a count above
 * the signed range cannot turn negative in the cast.
 */
#include "common/duration.h"

namespace echovane {

std::chrono::seconds duration_from_seconds(std::uint64_t secs) noexcept {
  const auto longest = static_cast<std::uint64_t>(kLongestDuration.count());
  return std::chrono::seconds(static_cast<std::int64_t>(secs < longest ? secs : longest));
}

std::chrono::milliseconds duration_from_milliseconds(std::uint64_t ms) noexcept {
  // The cap in this unit is 3'153'600'000'000.
  const auto longest = static_cast<std::uint64_t>(std::chrono::milliseconds(kLongestDuration).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < longest ? ms : longest));
}

}  // namespace echovane
