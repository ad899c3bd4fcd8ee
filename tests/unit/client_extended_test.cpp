// The directional loss attribution of a flow: what the server's counts in a flow's replies say
// was lost on the way there and on the way back, held back until the window has counted as many
// losses, and a flow whose count goes backwards or jumps starting afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/extended.h"

namespace echovane::client {
namespace {

struct Step {
  std::uint64_t sequence;
  std::uint64_t count;  // the server's count in the reply
  bool late = false;
};

struct Case {
  const char* name;
  std::vector<Step> replies;
  std::uint64_t lost;  // what the window has counted lost by then
  std::uint64_t forward;
  std::uint64_t reverse;
};

TEST(LossAttribution, SplitsEachGapByTheServersCount) {
  const Case cases[] = {
      {"no loss", {{1, 1}, {2, 2}, {3, 3}}, 0, 0, 0},
      {"requests 2 and 3 never arrived", {{1, 1}, {4, 2}}, 2, 2, 0},
      {"replies 2 and 3 were lost", {{1, 1}, {4, 4}}, 2, 0, 2},
      {"one of each in one gap", {{1, 1}, {4, 3}}, 2, 1, 1},
      {"losses before the first reply", {{3, 2}}, 2, 1, 1},
      {"held back until the window counts them", {{1, 1}, {5, 2}, {9, 6}}, 4, 3, 1},
      // Reordered, then sequence 4 lost: the late reply takes back what its gap counted.
      {"a reply overtaken on the way back", {{1, 1}, {3, 3}, {2, 2, true}, {5, 5}}, 2, 0, 1},
      {"a request overtaken on the way there", {{1, 1}, {3, 2}, {2, 3, true}, {5, 4}}, 2, 1, 0},
      // The server started again: the gap before the reply that shows it is left unexplained.
      {"count went back", {{1, 1}, {2, 2}, {10, 1}, {12, 2}}, 8, 1, 0},
      {"count jumped by more than was sent", {{1, 1}, {5, 900}, {7, 901}}, 4, 1, 0},
      {"count stood still", {{1, 1}, {3, 1}, {5, 2}}, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossAttribution a;
    for (const Step& s : c.replies) a.reply(s.sequence, s.count, s.late);
    const LossAttribution::Moved m = a.settle(c.lost);
    EXPECT_EQ(m.forward, c.forward);
    EXPECT_EQ(m.reverse, c.reverse);
  }
}

TEST(LossAttribution, NeverHandsOutMoreThanTheWindowCounted) {
  LossAttribution a;
  a.reply(1, 1, false);
  a.reply(11, 6, false);  // 5 forward, 4 reverse
  LossAttribution::Moved m = a.settle(3);
  EXPECT_EQ(m.forward + m.reverse, 3u);
  EXPECT_EQ(m.forward, 3u) << "forward first";
  m = a.settle(3);
  EXPECT_EQ(m.forward + m.reverse, 0u) << "nothing twice";
  m = a.settle(20);
  EXPECT_EQ(m.forward, 2u);
  EXPECT_EQ(m.reverse, 4u);
  EXPECT_EQ(a.pending_forward() + a.pending_reverse(), 0u);
}

}  // namespace
}  // namespace echovane::client
