// The session clock: a calibrated TSC difference must agree with CLOCK_MONOTONIC.
#include <gtest/gtest.h>
#include <time.h>

#include "common/session_clock.h"

namespace echovane::client {
namespace {

void busy_wait_ns(std::uint64_t ns) {
  const std::uint64_t end = monotonic_ns() + ns;
  while (monotonic_ns() < end) {
  }
}

// Readings taken over ~50 ms convert to the same duration the monotonic clock saw, within a
// generous 2 % (the calibration itself is far better; the bound only absorbs scheduling).
void expect_agrees_with_monotonic(const SessionClock& clock) {
  const std::uint64_t m0 = monotonic_ns();
  const std::uint64_t c0 = clock.now();
  busy_wait_ns(50'000'000);
  const std::uint64_t c1 = clock.now();
  const std::uint64_t m1 = monotonic_ns();
  ASSERT_GT(c1, c0) << clock.source_name();
  const double measured = static_cast<double>(clock.to_ns(c1 - c0));
  const double reference = static_cast<double>(m1 - m0);
  EXPECT_NEAR(measured, reference, reference * 0.02) << clock.source_name();
}

TEST(SessionClock, MonotonicIsNanoseconds) {
  const SessionClock clock = SessionClock::monotonic();
  EXPECT_EQ(clock.source(), SessionClock::Source::Monotonic);
  EXPECT_EQ(clock.to_ns(123456789), 123456789u);
  expect_agrees_with_monotonic(clock);
}

TEST(SessionClock, CalibratedTscAgreesWithMonotonic) {
  if (!SessionClock::tsc_usable()) GTEST_SKIP() << "no invariant TSC with RDTSCP on this processor";
  const SessionClock clock = SessionClock::calibrate_tsc(20);
  EXPECT_EQ(clock.source(), SessionClock::Source::Tsc);
  expect_agrees_with_monotonic(clock);
}

TEST(SessionClock, ProcessClockIsChosenOnceAndUsesTheTscWhereUsable) {
  const SessionClock& a = SessionClock::process();
  const SessionClock& b = SessionClock::process();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.source() == SessionClock::Source::Tsc, SessionClock::tsc_usable());
  expect_agrees_with_monotonic(a);
}

}  // namespace
}  // namespace echovane::client
