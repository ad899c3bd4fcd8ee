#include "common/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace echovane {
namespace {

using namespace std::chrono;

// 2026-12-19T04:36:48Z plus `ns` nanoseconds.
WallTime at(std::int64_t ns) {
  // The nine-digit cases need WallTime to tick in nanoseconds; a coarser tick would lose digits in
  // this cast.
  return WallTime(duration_cast<WallTime::duration>(seconds(1797655008) + nanoseconds(ns)));
}

TEST(TimeText, Rfc3339Forms) {
  struct Case {
    WallTime t;
    const char* nanos;
    const char* micros;
  };
  // The last case needs rounding down: -1 ns is second -1 plus 999999999 ns, not second 0 with a
  // negative fraction.
  const Case cases[] = {
      {at(123456789), "2026-12-19T04:36:48.123456789+00:00", "2026-12-19T04:36:48.123456Z"},
      // Fractions are cut, never rounded up into the next second.
      {at(999999999), "2026-12-19T04:36:48.999999999+00:00", "2026-12-19T04:36:48.999999Z"},
      {at(0), "2026-12-19T04:36:48.000000000+00:00", "2026-12-19T04:36:48.000000Z"},
      {at(7), "2026-12-19T04:36:48.000000007+00:00", "2026-12-19T04:36:48.000000Z"},
      {WallTime{}, "1970-01-01T00:00:00.000000000+00:00", "1970-01-01T00:00:00.000000Z"},
      {WallTime{} - nanoseconds(1), "1969-12-31T23:59:59.999999999+00:00", "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(rfc3339_utc_nanos(c.t), c.nanos);
    EXPECT_EQ(rfc3339_utc_micros(c.t), c.micros);
  }
}

// Sets TZ for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ, as localtime_r need not do so itself.
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalZone, LocalTimesFollowTheZone) {
  zone("UTC0");
  EXPECT_EQ(local_time_millis(at(123456789)), "04:36:48.123");
  EXPECT_EQ(local_datetime_millis(at(123456789)), "2026-12-19 04:36:48.123");
  EXPECT_EQ(local_time_millis(at(999999999)), "04:36:48.999");
  // Five hours west crosses back into the previous day.
  zone("EST5");
  // 04:36:48 minus 5 h is 23:36:48, and 5000000 ns is 5 ms, padded to three digits.
  EXPECT_EQ(local_time_millis(at(5000000)), "23:36:48.005");
  EXPECT_EQ(local_datetime_millis(at(5000000)), "2026-12-18 23:36:48.005");
}

TEST(TimeText, UptimeIsWholeMillisecondsAndNeverNegative) {
  const steady_clock::time_point start{seconds(100)};
  EXPECT_EQ(uptime_ms(start, start), 0u);
  // A clock reading before the start gives 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(uptime_ms(start, start - seconds(1)), 0u);
  EXPECT_EQ(uptime_ms(start, start + microseconds(1999)), 1u);
  EXPECT_EQ(uptime_ms(start, start + hours(48)), 172800000u);
}

}  // namespace
}  // namespace echovane
