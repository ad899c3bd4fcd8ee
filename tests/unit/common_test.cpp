#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/utf8.h"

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

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain-tag_1", "plain-tag_1"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // é, two bytes
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},            // €, three bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // emoji, four bytes
      {"x\xff", "x" + r},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\x80", r + r + r},          // overlong NUL
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"ab\xE2\x82", "ab" + r},             // truncated at the end: one replacement
      {"\xE2\x82x\xF0\x9F\x98", r + "x" + r},
      {"\x80\xBF", r + r},  // lone continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(repair_utf8(c.in), c.out);
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(valid_utf8(repair_utf8(c.in)));
  }
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},               // é
      {"\xe2\x82\xac", true},           // €
      {"\xf0\x9f\x98\x80", true},       // emoji
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80", false},                  // stray continuation
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace echovane
