#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/duration.h"

namespace echovane {
namespace {

using namespace std::chrono;

TEST(Duration, InputCountsAreCappedAtACentury) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kCentury = static_cast<std::uint64_t>(kLongestDuration.count());
  struct Case {
    std::uint64_t in;
    seconds expected;
  };
  // Around 2^63 / 10^9 seconds the nanosecond count of the steady clock overflows, around
  // 2^63 the signed second count does.
  const Case cases[] = {
      {0, 0s},
      {1, 1s},
      {kCentury - 1, kLongestDuration - 1s},
      {kCentury, kLongestDuration},
      {kCentury + 1, kLongestDuration},
      {9'223'372'036, kLongestDuration},
      {9'223'372'037, kLongestDuration},
      {std::uint64_t{1} << 63, kLongestDuration},
      {kMax, kLongestDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(duration_from_seconds(c.in), c.expected);
    // Every capped value still fits the steady clock with room for the time since boot.
    EXPECT_LT(duration_from_seconds(c.in), duration_cast<seconds>(steady_clock::duration::max()) / 2);
  }
  EXPECT_EQ(duration_from_milliseconds(1500), 1500ms);
  EXPECT_EQ(duration_from_milliseconds(kMax), duration_cast<milliseconds>(kLongestDuration));
}

}  // namespace
}  // namespace echovane
