// The per-flow verdict: the loss and delay conditions at their boundaries, two intervals in a
// row to change state, the once-only "verdict off" report and the texts; the per-session
// figures it reads, and the per-flow and per-port records the reports write. Counts every
// operator new in this test program, to show that a tick allocates nothing once the
// accumulator and the verdict exist.
#include "ringbuffer/flow_verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "client/report.h"
#include "log_capture.h"
#include "report_rig.h"
#include "server/report.h"

namespace echovane::ringbuffer {
namespace {

// The client's report (client/report.h) that feeds the verdict and writes the flow records.
using namespace echovane::client;

constexpr std::uint64_t kUs = 1'000;

// A flow that sent 100 with no loss, averaging `avg_us` with its fastest 40 µs under that.
FlowSample slow(std::uint64_t avg_us) { return FlowSample{100, 0, avg_us * kUs, (avg_us - 40) * kUs}; }
// A flow that sent 100 and whose replies are all still out (its loss shows a window later).
constexpr FlowSample kUnanswered{100, 0, 0, 0};

// `n` flows that each sent `sent` (100) with no loss and a 100 µs round trip, the fastest 60 µs.
std::vector<FlowSample> clean(std::size_t n, std::uint64_t sent = 100) {
  return std::vector<FlowSample>(n, FlowSample{sent, 0, 100 * kUs, 60 * kUs});
}

std::vector<FlowSample> with(std::vector<FlowSample> base, std::size_t flow, FlowSample s) {
  base[flow] = s;
  return base;
}

// `n` flows like `first`, then flows like `rest` up to `total`.
std::vector<FlowSample> split(std::size_t n, FlowSample first, std::size_t total, FlowSample rest) {
  std::vector<FlowSample> v(total, rest);
  std::fill_n(v.begin(), n, first);
  return v;
}

constexpr FlowSample kBlackHole{100, 100, 0, 0};

// Which flows meet a condition in one interval, seen as the first half of a degrading pair:
// the same interval twice in a row makes exactly those flows degraded.
struct ConditionCase {
  const char* name;
  std::vector<FlowSample> interval;
  std::vector<std::size_t> flagged;
};

std::vector<std::size_t> first_n(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(FlowVerdict, ConditionBoundaries) {
  const std::vector<ConditionCase> cases = {
      {"no loss, same round trip", clean(5), {}},
      // Against healthy flows that lost none of a thousand Tracers, ten times one Tracer in
      // their window is the 1 % floor itself.
      {"exactly 1% against healthy 0", with(clean(5, 1000), 0, {1000, 10, 100 * kUs, 60 * kUs}), {0}},
      {"just under 1% against healthy 0", with(clean(5, 1000), 0, {1001, 10, 100 * kUs, 60 * kUs}), {}},
      // A run's first intervals: none lost of the healthy flows' 200 Tracers says under about
      // 0.5 %, and one lost of 100 is not ten times that.
      {"1 of 100 against none of 200", with(clean(5), 0, {100, 1, 100 * kUs, 60 * kUs}), {}},
      // Others lose 0.2%: 2% is exactly ten times the healthy flows', 1.9% is not.
      {"exactly ten times the healthy flows'",
       {{1000, 20, 100 * kUs}, {1000, 2, 100 * kUs}, {1000, 2, 100 * kUs}, {1000, 2, 100 * kUs}},
       {0}},
      {"under ten times the healthy flows'",
       {{1000, 19, 100 * kUs}, {1000, 2, 100 * kUs}, {1000, 2, 100 * kUs}, {1000, 2, 100 * kUs}},
       {}},
      // Everyone losing alike is the network, not one path.
      {"all flows lose 50%", std::vector<FlowSample>(4, FlowSample{100, 50, 100 * kUs}), {}},
      {"more lost than sent counts as 100%", with(clean(4), 0, {10, 25, 0, 0}), {0}},
      {"100% loss but under 10 sent is not judged", with(clean(4), 0, {9, 9, 0, 0}), {}},
      // A bad path carrying most of the flows: the healthy flows are the best tenth, so the
      // bad path's flows stand out whatever their share while a tenth cross a good path.
      {"12 of 16 flows black-holed", split(12, kBlackHole, 16, slow(100)), first_n(12)},
      {"28 of 32 flows lose 5%", split(28, {1000, 50, 100 * kUs, 60 * kUs}, 32, clean(1, 1000)[0]), first_n(28)},
      {"30 of 32 black-holed: under a tenth healthy", split(30, kBlackHole, 32, slow(100)), {}},
      // 20 flows, so the healthy loss is the second lowest: flow 1's lucky 0% is not the
      // reference, the 0.5% of the rest is, and 4% is under ten times that.
      {"one lucky flow is not the reference",
       with(split(1, FlowSample{100, 4, 100 * kUs, 60 * kUs}, 20, FlowSample{200, 1, 100 * kUs, 60 * kUs}), 1,
            slow(100)),
       {}},
      // Healthy 100 µs: the limit is 1.5 × 100 + 200 = 350 µs, to be exceeded; for the fastest
      // round trips, healthy 60 µs, it is 290 µs.
      {"round trip at the limit", with(clean(5), 0, slow(350)), {}},
      {"round trip 1 ns over the limit", with(clean(5), 0, {100, 0, 350 * kUs + 1, 310 * kUs}), {0}},
      {"fastest round trip at its limit", with(clean(5), 0, {100, 0, 1'000 * kUs, 290 * kUs}), {}},
      {"fastest round trip 1 ns over its limit", with(clean(5), 0, {100, 0, 1'000 * kUs, 290 * kUs + 1}), {0}},
      // A stall on a busy host: a few late samples lift the average, the fastest stays put.
      {"stall lifts only the average", with(clean(16), 0, {100, 0, 3'000 * kUs, 60 * kUs}), {}},
      {"1 ms delay on loopback", with(clean(16), 0, slow(1'060)), {0}},
      {"half the flows delayed", {slow(600), slow(600), slow(100), slow(100)}, {0, 1}},
      {"delayed but under 10 sent is not judged", with(clean(5), 0, {9, 0, 5'000 * kUs, 4'960 * kUs}), {}},
      // Flows whose replies are all still out (their loss is counted a window span later)
      // have no round trip; counted as 0 they would pull the healthy round trip down to 0.
      {"healthy round trip over the flows with a sample",
       {slow(700), kUnanswered, kUnanswered, kUnanswered, slow(400), slow(400)},
       {}},
      {"fewer than three samples give no healthy round trip",
       {slow(900), kUnanswered, kUnanswered, kUnanswered, slow(100)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowVerdict v(c.interval.size());
    EXPECT_TRUE(v.judge(c.interval).changes.empty());
    const VerdictTick t = v.judge(c.interval);
    EXPECT_EQ(t.changes.size(), c.flagged.size());
    for (std::size_t i = 0; i < c.interval.size(); ++i) {
      EXPECT_EQ(v.degraded(i), std::find(c.flagged.begin(), c.flagged.end(), i) != c.flagged.end()) << "flow " << i;
    }
  }
}

TEST(FlowVerdict, DegradesAndRecoversAfterTwoIntervalsInARow) {
  const auto bad = with(clean(16), 5, {100, 100, 0, 0});
  const auto good = clean(16);
  struct Step {
    const std::vector<FlowSample>* interval;
    std::optional<FlowChange::Kind> change;  // of flow 5
    bool degraded;                           // flow 5's flag in this tick's record
  };
  // One bad interval alone, or bad intervals broken by a good one, change nothing; a lone
  // good interval in a degraded run does not recover it.
  const std::vector<Step> steps = {
      {&bad, {}, false},
      {&good, {}, false},
      {&bad, {}, false},
      {&bad, FlowChange::Degraded, true},
      {&bad, {}, true},
      {&good, {}, true},
      {&bad, {}, true},
      {&good, {}, true},
      {&good, FlowChange::Recovered, false},
      {&good, {}, false},
  };
  FlowVerdict v(16);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k + 1));
    const VerdictTick t = v.judge(*steps[k].interval);
    EXPECT_FALSE(t.verdict_off);
    ASSERT_EQ(t.changes.size(), steps[k].change ? 1u : 0u);
    if (steps[k].change) {
      EXPECT_EQ(t.changes[0].kind, *steps[k].change);
      EXPECT_EQ(t.changes[0].flow, 5u);
    }
    EXPECT_EQ(v.degraded(5), steps[k].degraded);
  }
}

TEST(FlowVerdict, ReasonIsTheDecidingIntervalsFiguresLossFirst) {
  FlowVerdict v(4);
  v.judge(with(clean(4), 2, {100, 10, 100 * kUs, 60 * kUs}));
  const VerdictTick t = v.judge(with(clean(4), 2, {200, 40, 5'000 * kUs, 4'000 * kUs}));
  ASSERT_EQ(t.changes.size(), 1u);
  EXPECT_EQ(t.changes[0],
            (FlowChange{FlowChange::Degraded, 2, FlowReason{.kind = FlowReason::Loss, .loss_ppb = 200'000'000}}));
  EXPECT_EQ(reason_text(t.changes[0].reason), "loss 20.0% against 0.0% for the healthy flows");

  FlowVerdict d(4);
  d.judge(with(clean(4), 1, slow(1'250)));
  const VerdictTick u = d.judge(with(clean(4), 1, slow(1'300)));
  ASSERT_EQ(u.changes.size(), 1u);
  EXPECT_EQ(reason_text(u.changes[0].reason), "rtt 1.30ms against 100.00µs for the healthy flows");
  // With percentiles the samples carry p50s, and the reason says so.
  FlowVerdict p(4, RttFigure::P50);
  p.judge(with(clean(4), 1, slow(1'250)));
  const VerdictTick w = p.judge(with(clean(4), 1, slow(1'300)));
  ASSERT_EQ(w.changes.size(), 1u);
  EXPECT_EQ(reason_text(w.changes[0].reason), "p50 1.30ms against 100.00µs for the healthy flows");
}

// A degraded flow whose fault changes (some loss, nearly all lost, delay), shown for two
// intervals in a row, says so once; one interval of another fault says nothing.
TEST(FlowVerdict, AReasonChangeOfADegradedFlowIsReportedOnce) {
  const auto lossy = with(clean(16), 5, {100, 5, 100 * kUs, 60 * kUs});
  const auto lossier = with(clean(16), 5, {100, 20, 100 * kUs, 60 * kUs});
  const auto hole = with(clean(16), 5, kBlackHole);
  const auto nearly = with(clean(16), 5, {100, 90, 100 * kUs, 60 * kUs});  // a hole's edge: replies, 90% lost
  const auto delayed = with(clean(16), 5, slow(2'000));
  const auto good = clean(16);
  struct Step {
    const std::vector<FlowSample>* interval;
    std::optional<FlowChange::Kind> change;  // of flow 5
    const char* reason = "";                 // of that change
  };
  // 5 % of 100 after a clean stretch: the flow's window reaches 1 % at the second interval.
  const std::vector<Step> steps = {
      {&lossy, {}},
      {&lossy, {}},
      {&lossy, FlowChange::Degraded, "loss 5.0% against 0.0% for the healthy flows"},
      {&lossier, {}},  // more of the same fault
      {&hole, {}},
      {&lossy, {}},
      {&hole, {}},
      {&hole, FlowChange::StillDegraded, "loss 100.0% against 0.0% for the healthy flows"},
      {&nearly, {}},  // the same fault
      {&delayed, {}},
      {&delayed, FlowChange::StillDegraded, "rtt 2.00ms against 100.00µs for the healthy flows"},
      {&lossy, {}},
      {&good, {}},
      {&lossy, {}},
      {&lossy, FlowChange::StillDegraded, "loss 5.0% against 0.0% for the healthy flows"},
      {&good, {}},
      {&good, FlowChange::Recovered},
  };
  // A run that has been clean for a while: the healthy flows' windows hold a thousand Tracers.
  FlowVerdict v(16);
  for (int k = 0; k < 10; ++k) v.judge(good);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k + 1));
    const VerdictTick t = v.judge(*steps[k].interval);
    ASSERT_EQ(t.changes.size(), steps[k].change ? 1u : 0u);
    if (!steps[k].change) continue;
    EXPECT_EQ(t.changes[0].kind, *steps[k].change);
    EXPECT_EQ(t.changes[0].flow, 5u);
    if (*steps[k].change != FlowChange::Recovered) {
      EXPECT_EQ(reason_text(t.changes[0].reason), steps[k].reason);
    }
  }
}

// When the healthy flows lose at least 1 %, every path loses and none is singled out: no flow
// becomes degraded, a flow degraded before stays so, and the state is reported when it has
// held for two intervals in a row and when it has ended for two in a row. A thousand Tracers
// an interval: each window is the interval alone.
TEST(FlowVerdict, EveryFlowLosingIsReportedOnceAndFlagsNone) {
  const auto all = std::vector<FlowSample>(32, FlowSample{1000, 500, 100 * kUs, 60 * kUs});
  const FlowSample black_hole{1000, 1000, 0, 0};
  const auto hole = with(clean(32, 1000), 3, black_hole);
  const auto all_and_hole = with(all, 3, black_hole);
  const auto clean32 = clean(32, 1000);
  struct Step {
    const std::vector<FlowSample>* interval;
    std::optional<std::uint64_t> every;  // every_flow_degraded reported, with this loss
    bool ended;
    std::size_t changes;  // flow 3's, the only flow that ever changes
    bool degraded;        // flow 3
  };
  const std::vector<Step> steps = {
      {&all, {}, false, 0, false},    {&hole, {}, false, 0, false},  // one interval is not a state
      {&all, {}, false, 0, false},    {&all, 500'000'000, false, 0, false},
      {&all, {}, false, 0, false},    {&all_and_hole, {}, false, 0, false},
      {&hole, {}, false, 0, false},   {&hole, {}, true, 1, true},
      {&all, {}, false, 0, true},     {&all_and_hole, 500'000'000, false, 0, true},  // the flag stays
      {&clean32, {}, false, 0, true}, {&all, {}, false, 0, true},                    // and the row to recover restarts
      {&clean32, {}, false, 0, true}, {&clean32, {}, true, 1, false},
  };
  FlowVerdict v(32);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k + 1));
    const VerdictTick t = v.judge(*steps[k].interval);
    EXPECT_EQ(t.every_flow_degraded, steps[k].every);
    EXPECT_EQ(t.every_flow_degraded_ended, steps[k].ended);
    ASSERT_EQ(t.changes.size(), steps[k].changes);
    for (const FlowChange& c : t.changes) EXPECT_EQ(c.flow, 3u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(v.degraded(i), i == 3 && steps[k].degraded) << "flow " << i;
  }
  EXPECT_EQ(every_flow_degraded_message(52'345'678), "every flow is degraded: loss 5.2%");
  EXPECT_EQ(every_flow_degraded_ended_message(), "every flow is degraded: ended");
}

// At 100 Tracers an interval a window is ten intervals: two intervals in which every flow loses
// half make the state at the second, and it ends once the windows no longer hold them.
TEST(FlowVerdict, EveryFlowLosingLastsWhileTheWindowsHoldTheLoss) {
  const auto half = std::vector<FlowSample>(32, FlowSample{100, 50, 100 * kUs, 60 * kUs});
  FlowVerdict v(32);
  for (int k = 0; k < 20; ++k) v.judge(clean(32));
  EXPECT_FALSE(v.judge(half).every_flow_degraded);
  EXPECT_EQ(v.judge(half).every_flow_degraded, std::optional<std::uint64_t>{100'000'000});  // 100 of 1000
  for (int k = 1; k <= 11; ++k) {
    SCOPED_TRACE("clean interval " + std::to_string(k));
    const VerdictTick t = v.judge(clean(32));
    EXPECT_FALSE(t.every_flow_degraded);
    EXPECT_EQ(t.every_flow_degraded_ended, k == 11);
  }
}

// Loss spread evenly over every path, as when all flows share a congested uplink. At 64 or 128
// Tracers an interval a flow's count is noisy: in most intervals a tenth of 32 flows lose none,
// and against one interval's best flows any flow that lost one or two stood out. Against the
// healthy flows' windows, 2 % is every flow degraded (the state holds, no flow is flagged) and
// 1 % flags nearly nothing, from a run's start or once the loss begins while the windows hold
// clean Tracers. Seeded: the same run every time.
TEST(FlowVerdict, EvenRandomLossOnEveryPathFlagsNoFlow) {
  struct Case {
    std::uint64_t rate;
    double loss;
    int clean;   // intervals without loss first: the loss begins in a running measurement
    bool every;  // the state in which every flow loses holds
  };
  constexpr int kIntervals = 300;
  constexpr std::size_t kFlows = 32;
  const std::vector<Case> cases = {{64, 0.02, 0, true},   {128, 0.02, 0, true}, {64, 0.01, 0, false},
                                   {128, 0.01, 0, false}, {64, 0.02, 20, true}, {128, 0.01, 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} a second, {}% lost after {} clean", c.rate, c.loss * 100, c.clean));
    std::mt19937_64 rng(22);
    std::binomial_distribution<std::uint64_t> lost(c.rate, c.loss);
    FlowVerdict v(kFlows);
    std::vector<FlowSample> interval(kFlows);
    int reported = 0, in_state = 0;
    bool state = false;
    std::size_t flagged = 0;  // flow-intervals
    for (int t = 0; t < c.clean; ++t) v.judge(clean(kFlows, c.rate));
    for (int t = 0; t < kIntervals; ++t) {
      for (FlowSample& f : interval) f = FlowSample{c.rate, lost(rng), 100 * kUs, 60 * kUs};
      const VerdictTick tick = v.judge(interval);
      reported += tick.every_flow_degraded.has_value();
      state = (state || tick.every_flow_degraded) && !tick.every_flow_degraded_ended;
      in_state += state;
      for (std::size_t i = 0; i < kFlows; ++i) flagged += v.degraded(i);
    }
    if (c.every) {
      EXPECT_GE(reported, 1);
      EXPECT_GE(in_state, kIntervals * 9 / 10);
      EXPECT_EQ(flagged, 0u);
    } else {
      EXPECT_EQ(reported, 0);
      EXPECT_LE(flagged, kIntervals * kFlows / 200);  // at most 0.5 % of flow-intervals
    }
  }
}

// A bad path carrying half the flows or most of them, black-holed or losing 5 %: its flows are
// flagged within four intervals of the first loss and none of the others, whether the windows
// hold a clean stretch before or the run has just begun.
TEST(FlowVerdict, ABadPathCarryingMostFlowsIsFlaggedWithinFourIntervals) {
  for (std::size_t bad : {16u, 20u, 28u}) {
    for (const FlowSample& fault : {kBlackHole, FlowSample{100, 5, 100 * kUs, 60 * kUs}}) {
      for (int history : {0, 20}) {
        SCOPED_TRACE(
            fmt::format("{} of 32 lose {} of {} after {} clean intervals", bad, fault.lost, fault.sent, history));
        FlowVerdict v(32);
        for (int k = 0; k < history; ++k) v.judge(clean(32));
        const auto interval = split(bad, fault, 32, slow(100));
        for (int k = 0; k < 4; ++k) EXPECT_FALSE(v.judge(interval).every_flow_degraded);
        for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(v.degraded(i), i < bad) << "flow " << i;
      }
    }
  }
}

TEST(FlowVerdict, FewerThanThreeFlowsSendingTurnTheVerdictOffOnce) {
  FlowVerdict v(3);
  const std::vector<FlowSample> two = {{100, 100, 0, 0}, slow(100), {5, 0, 100 * kUs, 60 * kUs}};
  const VerdictTick first = v.judge(two);
  ASSERT_TRUE(first.verdict_off);
  EXPECT_EQ(*first.verdict_off, 2u);
  EXPECT_EQ(verdict_off_message(*first.verdict_off), "per-flow verdict off: 2 flows, 3 needed");
  for (int k = 0; k < 3; ++k) {
    const VerdictTick t = v.judge(two);
    EXPECT_FALSE(t.verdict_off);
    EXPECT_TRUE(t.changes.empty());
    EXPECT_FALSE(v.degraded(0));
  }
  // Samples for flows the verdict was not made for are ignored; missing ones sent nothing.
  FlowVerdict one(1);
  EXPECT_EQ(one.judge(clean(5)).verdict_off, std::optional<std::size_t>{1});
  FlowVerdict none(4);
  EXPECT_EQ(none.judge({}).verdict_off, std::optional<std::size_t>{0});
}

TEST(FlowVerdict, AnIntervalWithoutVerdictKeepsTheFlagButBreaksTheRow) {
  const auto bad = with(clean(3), 0, {100, 100, 0, 0});
  const std::vector<FlowSample> quiet = {{100, 100, 0, 0}, {}, {}};
  FlowVerdict v(3);
  v.judge(bad);
  v.judge(quiet);
  EXPECT_TRUE(v.judge(bad).changes.empty());
  EXPECT_EQ(v.judge(bad).changes.size(), 1u);
  v.judge(clean(3));
  EXPECT_TRUE(v.judge(quiet).changes.empty());
  EXPECT_TRUE(v.degraded(0));
  EXPECT_TRUE(v.judge(clean(3)).changes.empty());
  EXPECT_EQ(v.judge(clean(3)).changes.size(), 1u);
  EXPECT_FALSE(v.degraded(0));
}

TEST(FlowVerdict, Texts) {
  const FlowReason all{.kind = FlowReason::Loss, .loss_ppb = kRatioOne, .healthy_loss_ppb = 1'234'567};
  EXPECT_EQ(degraded_message(3, 40123, 9002, all),
            "path of flow 3 (40123->9002) degraded: loss 100.0% against 0.1% for the healthy flows");
  EXPECT_EQ(still_degraded_message(3, 40123, 9002, all),
            "path of flow 3 (40123->9002) still degraded: loss 100.0% against 0.1% for the healthy flows");
  EXPECT_EQ(reason_text({.kind = FlowReason::Loss, .loss_ppb = loss_ppb(1, 20), .healthy_loss_ppb = loss_ppb(1, 200)}),
            "loss 5.0% against 0.5% for the healthy flows");
  EXPECT_EQ(reason_text({.kind = FlowReason::Delay, .rtt_ns = 1'061'200, .healthy_rtt_ns = 61'200}),
            "rtt 1.06ms against 61.20µs for the healthy flows");
  EXPECT_EQ(recovered_message(16, 51000, 9015), "path of flow 16 (51000->9015) recovered");
}

TEST(FlowVerdict, HealthyValueAndRatio) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint64_t healthy;
  };
  // The k-th lowest, k a tenth of the count and at least 1.
  std::vector<std::uint64_t> twenty, thirty_two;
  for (std::uint64_t i = 20; i >= 1; --i) twenty.push_back(i * 10);
  for (std::uint64_t i = 0; i < 32; ++i) thirty_two.push_back((i * 7) % 32);
  for (const Case& c :
       std::vector<Case>{{{}, 0}, {{7}, 7}, {{9, 1, 5}, 1}, {{4, 3, 3, 8}, 3}, {twenty, 20}, {thirty_two, 2}}) {
    std::vector<std::uint64_t> v = c.values;
    EXPECT_EQ(healthy_of(v), c.healthy);
  }
  EXPECT_EQ(loss_ppb(0, 0), 0u);
  EXPECT_EQ(loss_ppb(1, 3), 333'333'333u);
  EXPECT_EQ(loss_ppb(~0ULL - 1, ~0ULL), 999'999'999u);
  EXPECT_EQ(loss_ppb(7, 3), kRatioOne);
}

// Three sessions with known counters: the accumulator keeps each session's own figures beside
// the sums.
TEST(IntervalAccumulator, PerSessionFiguresBesideTheSums) {
  std::vector<std::shared_ptr<ClientSessionCounters>> flows;
  for (int i = 0; i < 3; ++i) flows.push_back(std::make_shared<ClientSessionCounters>());
  const auto drive = [&flows](std::uint64_t base) {
    for (std::size_t i = 0; i < flows.size(); ++i) {
      ClientSessionCounters& c = *flows[i];
      bump(c.sent, base * (i + 1));
      bump(c.received, base * (i + 1) - i);
      bump(c.lost, i);
      bump(c.icmp_host_unreachable, i == 2 ? 1 : 0);
      bump(c.sums.rtt_count, 2);
      bump(c.sums.rtt_sum_ns, 2 * 1000 * (i + 1));
      lower_to(c.extremes.interval_rtt_min_ns, 900 * (i + 1));
      raise_to(c.extremes.interval_rtt_max_ns, 1100 * (i + 1));
    }
  };
  IntervalAccumulator acc(flows, {});
  drive(10);
  (void)acc.take();
  drive(100);
  const IntervalFigures t = acc.take();
  EXPECT_EQ(t.cumulative.sent, 660u);
  EXPECT_EQ(t.delta.sent, 600u);
  EXPECT_EQ(t.delta.lost, 3u);
  EXPECT_EQ(t.rtt, (RttFigures{2000, 900, 3300}));

  ASSERT_EQ(acc.flows().size(), 3u);
  const FlowFigures& f = acc.flows()[2];
  EXPECT_EQ(f.cumulative.sent, 330u);
  EXPECT_EQ(f.delta.sent, 300u);
  EXPECT_EQ(f.delta.lost, 2u);
  EXPECT_EQ(f.delta.icmp_host_unreachable, 1u);
  EXPECT_EQ(f.rtt, (RttFigures{3000, 2700, 3300}));
  EXPECT_EQ(acc.samples()[2], (FlowSample{300, 2, 3000, 2700}));
  EXPECT_EQ(acc.samples()[0], (FlowSample{100, 0, 1000, 900}));
  // The extremes were taken out: an interval without samples shows none.
  (void)acc.take();
  EXPECT_EQ(acc.flows()[2].rtt, RttFigures{});
  EXPECT_EQ(acc.samples()[2], FlowSample{});
}

TEST(IntervalAccumulator, FlowFinalFiguresAndLineRule) {
  ClientSessionCounters c;
  EXPECT_EQ(flow_final_figures(c).rtt, RttFigures{});
  bump(c.sent, 10);
  bump(c.sums.rtt_count, 4);
  bump(c.sums.rtt_sum_ns, 4000);
  lower_to(c.extremes.run_rtt_min_ns, 500);
  raise_to(c.extremes.run_rtt_max_ns, 2500);
  const FinalFigures f = flow_final_figures(c);
  EXPECT_EQ(f.totals.sent, 10u);
  EXPECT_EQ(f.rtt, (RttFigures{1000, 500, 2500}));

  EXPECT_FALSE(flow_line_due(ClientTotals{.sent = 5, .received = 4, .duplicated = 1, .reordered = 1}, false));
  EXPECT_TRUE(flow_line_due(ClientTotals{}, true));
  for (auto field : {&ClientTotals::lost, &ClientTotals::too_low, &ClientTotals::too_high,
                     &ClientTotals::icmp_port_unreachable, &ClientTotals::icmp_host_unreachable,
                     &ClientTotals::icmp_network_unreachable, &ClientTotals::send_error, &ClientTotals::recv_error}) {
    ClientTotals d;
    d.*field = 1;
    EXPECT_TRUE(flow_line_due(d, false));
  }
}

// A thousand flows, one of them degrading: once made, the accumulator and the verdict
// allocate nothing per tick.
TEST(IntervalAccumulator, TicksAllocateNothing) {
  std::vector<std::shared_ptr<ClientSessionCounters>> s;
  for (int i = 0; i < 1000; ++i) s.push_back(std::make_shared<ClientSessionCounters>());
  IntervalAccumulator acc(s, {});
  FlowVerdict verdict(s.size());
  (void)verdict.judge(acc.samples());
  const std::uint64_t before = echovane::testing::allocations.load();
  for (int tick = 0; tick < 5; ++tick) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bump(s[i]->sent, 100);
      bump(s[i]->lost, i == 7 ? 100 : 0);
    }
    (void)acc.take();
    (void)verdict.judge(acc.samples());
  }
  EXPECT_EQ(echovane::testing::allocations.load(), before);
  EXPECT_TRUE(verdict.degraded(7));
}

// Three sessions through the client's report with per-flow records: session 2 loses every
// Tracer and the others are clean.
class PerFlowReport : public echovane::testing::LogCapture {
 protected:
  std::vector<std::shared_ptr<ClientSessionCounters>> sessions = {std::make_shared<ClientSessionCounters>(),
                                                                  std::make_shared<ClientSessionCounters>(),
                                                                  std::make_shared<ClientSessionCounters>()};
  ClientReport report{sessions,
                      {},
                      std::string("lab"),
                      {},
                      {},
                      {{40001, 9000, "198.18.0.1:40001", "198.18.1.1:9000"},
                       {40002, 9001, "198.18.0.1:40002", "198.18.1.1:9001"},
                       {40003, 9000, "198.18.0.1:40003", "198.18.1.1:9000"}}};

  std::vector<echovane::testing::Rendered> tick(report::Event event) {
    if (event == report::Event::Stat) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        bump(sessions[i]->sent, 20);
        bump(i == 1 ? sessions[i]->lost : sessions[i]->received, 20);
        if (i != 1) {
          bump(sessions[i]->sums.rtt_count, 20);
          bump(sessions[i]->sums.rtt_sum_ns, 20 * 80'000);
        }
      }
    }
    return echovane::testing::take_and_render(report, event);
  }
};

TEST_F(PerFlowReport, FlowRecordsLinesAndVerdict) {
  (void)tick(report::Event::Stat);
  const auto second = tick(report::Event::Stat);
  ASSERT_EQ(second.size(), 2u);
  const echovane::testing::Rendered& flows = second[1];
  ASSERT_EQ(flows.json.size(), 3u);
  EXPECT_EQ(flows.json[1],
            "{\"degraded\":1,\"duplicated\":0,\"event\":\"flow\",\"icmp_host_unreachable\":0,"
            "\"icmp_network_unreachable\":0,\"icmp_port_unreachable\":0,\"local_addr\":\"198.18.0.1:40002\","
            "\"local_port\":40002,\"lost\":40,\"port\":9001,\"received\":0,\"recv_error\":0,"
            "\"remote_addr\":\"198.18.1.1:9001\",\"reordered\":0,\"rtt_avg_ns\":0,\"rtt_max_ns\":0,"
            "\"rtt_min_ns\":0,\"send_error\":0,\"sent\":40,\"session\":2,\"tag\":\"lab\","
            "\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\",\"too_high\":0,\"too_low\":0,\"uptime_ms\":1500}");
  EXPECT_NE(flows.json[0].find("\"degraded\":0,"), std::string::npos);
  EXPECT_NE(flows.json[2].find("\"rtt_avg_ns\":80000,"), std::string::npos);
  // Only the losing session has a line, with the interval's figures and no tag.
  ASSERT_EQ(flows.text.size(), 1u);
  EXPECT_NE(flows.text[0].find("  flow 2 40002->9001: rtt_avg=0 rtt_max=0 rtt_min=0 sent=20 received=0 lost=20 "
                               "reordered=0 duplicated=0\n"),
            std::string::npos)
      << flows.text[0];
  EXPECT_EQ(flows.text[0].find("[lab]"), std::string::npos);
  const std::string err = cap_.take();
  EXPECT_NE(err.find("WARN echovane::client: path of flow 2 (40002->9001) degraded: loss 100.0% against 0.0% "
                     "for the healthy flows"),
            std::string::npos)
      << err;

  const auto final = tick(report::Event::Final);
  ASSERT_EQ(final.size(), 2u);
  ASSERT_EQ(final[1].json.size(), 3u);
  EXPECT_NE(final[1].json[0].find("\"event\":\"flow_final\""), std::string::npos);
  EXPECT_NE(final[1].json[0].find("\"sent\":40,"), std::string::npos);
  ASSERT_EQ(final[1].text.size(), 3u);
  EXPECT_NE(final[1].text[2].find(" final flow 3 40003->9000: rtt_avg=80.00µs rtt_max=0 rtt_min=0 sent=40 "
                                  "received=40 lost=0"),
            std::string::npos)
      << final[1].text[2];
}

// With percentiles, each flow record carries its own session's distribution, and the delay
// condition reads a flow's p50: session 2's replies all take 1 ms while its average (as the
// counters say) matches the others', so only the p50 can flag it.
TEST_F(PerFlowReport, PercentilesPerFlowAndTheVerdictJudgesP50) {
  DistributionList dists;
  std::vector<std::shared_ptr<SessionDistribution>> live;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    live.push_back(std::make_shared<SessionDistribution>());
    dists.push_back(live.back());
  }
  ClientReport r{
      sessions, {}, std::nullopt, DistributionReport{dists, false}, {}, {{40001, 9000}, {40002, 9001}, {40003, 9000}}};
  const std::uint64_t slow = 1'000'000, fast = 80'000;
  const auto tick = [&](report::Event event) {
    if (event == report::Event::Stat) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        const std::uint64_t rtt = i == 1 ? slow : fast;
        bump(sessions[i]->sent, 20);
        bump(sessions[i]->received, 20);
        bump(sessions[i]->sums.rtt_count, 20);
        bump(sessions[i]->sums.rtt_sum_ns, 20 * fast);
        sessions[i]->extremes.interval_rtt_min_ns.store(rtt);
        sessions[i]->extremes.interval_rtt_max_ns.store(rtt);
        for (int n = 0; n < 20; ++n) live[i]->rtt.record(rtt);
      }
    }
    return echovane::testing::take_and_render(r, event);
  };
  const std::uint64_t slow_p50 = hist_representative_ns(hist_bucket(slow));
  const std::uint64_t fast_p50 = hist_representative_ns(hist_bucket(fast));
  (void)tick(report::Event::Stat);
  EXPECT_EQ(cap_.take().find("degraded"), std::string::npos);
  const auto second = tick(report::Event::Stat);
  ASSERT_EQ(second.size(), 2u);
  const echovane::testing::Rendered& flows = second[1];
  ASSERT_EQ(flows.json.size(), 3u);
  // The interval's figures of that session only: 20 samples, none of the others'.
  EXPECT_NE(flows.json[1].find(fmt::format("\"rtt_p50_ns\":{},\"rtt_p90_ns\":{},", slow_p50, slow_p50)),
            std::string::npos)
      << flows.json[1];
  EXPECT_NE(flows.json[1].find("\"degraded\":1,"), std::string::npos) << flows.json[1];
  EXPECT_NE(flows.json[0].find(fmt::format("\"rtt_p50_ns\":{},", fast_p50)), std::string::npos) << flows.json[0];
  EXPECT_NE(flows.json[0].find("\"ipdv_p50_ns\":0,\"ipdv_p99_ns\":0,\"jitter_ns\":0,"), std::string::npos);
  ASSERT_EQ(flows.text.size(), 1u);
  EXPECT_NE(flows.text[0].find(fmt::format("  flow 2 40002->9001: rtt_avg=80.00µs rtt_max=1.00ms rtt_min=1.00ms "
                                           "rtt_p50={} ",
                                           report::round_trip_text(slow_p50))),
            std::string::npos)
      << flows.text[0];
  EXPECT_NE(
      cap_.take().find(fmt::format("path of flow 2 (40002->9001) degraded: p50 {} against {} for the healthy flows",
                                   report::round_trip_text(slow_p50), report::round_trip_text(fast_p50))),
      std::string::npos);

  // The final flow records cover the session's whole run: 40 samples.
  const auto final = tick(report::Event::Final);
  ASSERT_EQ(final.size(), 2u);
  ASSERT_EQ(final[1].json.size(), 3u);
  EXPECT_NE(final[1].json[1].find(fmt::format("\"rtt_p999_ns\":{},", slow_p50)), std::string::npos);
  EXPECT_NE(final[1].text[1].find(fmt::format(" rtt_min=0 rtt_p50={} ", report::round_trip_text(slow_p50))),
            std::string::npos)
      << final[1].text[1];
}

TEST(ClientReport, WithoutPerFlowWritesOnlyItsOwnRecord) {
  auto c = std::make_shared<ClientSessionCounters>();
  ClientReport r({c}, {}, std::nullopt);
  report::Snapshot s;
  r.take_interval(s);
  EXPECT_EQ(r.write(s).size(), 1u);
}

}  // namespace
}  // namespace echovane::ringbuffer

namespace echovane::server {
namespace {

std::vector<echovane::testing::Rendered> port_tick(ServerReport& r, report::Event event) {
  return echovane::testing::take_and_render(r, event, 2000);
}

// Three ports: the first idle, the second answering, the third receiving junk.
TEST(ServerReport, PortRecordsForPortsThatReceivedAndLinesForTroubledOnes) {
  std::vector<std::shared_ptr<ServerSessionCounters>> s;
  for (int i = 0; i < 3; ++i) s.push_back(std::make_shared<ServerSessionCounters>());
  ServerReport report(s, std::nullopt, {}, {9000, 9001, 9002});
  bump(s[1]->packets_received);
  bump(s[1]->packets_sent);
  bump(s[2]->packets_received);
  bump(s[2]->invalid_key);
  const auto tick = port_tick(report, report::Event::Stat);
  ASSERT_EQ(tick.size(), 2u);
  ASSERT_EQ(tick[1].json.size(), 2u);
  EXPECT_EQ(tick[1].json[1],
            "{\"decode_error\":0,\"event\":\"port\",\"invalid_key\":1,\"packets_received\":1,\"packets_sent\":0,"
            "\"port\":9002,\"recv_error\":0,\"send_error\":0,\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\","
            "\"uptime_ms\":2000}");
  EXPECT_NE(tick[1].json[0].find("\"port\":9001,"), std::string::npos);
  ASSERT_EQ(tick[1].text.size(), 1u);
  EXPECT_NE(tick[1].text[0].find("  port 9002: packets_received=1 packets_sent=0 invalid_key=1\n"), std::string::npos)
      << tick[1].text[0];
  // An interval in which nothing arrives gives no port record; the final one lists every port
  // that received anything during the run.
  EXPECT_TRUE(port_tick(report, report::Event::Stat)[1].json.empty());
  const auto final = port_tick(report, report::Event::Final);
  ASSERT_EQ(final[1].json.size(), 2u);
  EXPECT_NE(final[1].json[0].find("\"event\":\"port_final\""), std::string::npos);
  EXPECT_TRUE(final[1].text.empty());
  EXPECT_TRUE(port_record_due(CounterValues{.recv_error = 1}));
  for (auto field : {&CounterValues::decode_error, &CounterValues::recv_error, &CounterValues::send_error}) {
    CounterValues d;
    d.*field = 1;
    EXPECT_TRUE(port_line_due(d));
  }
}

}  // namespace
}  // namespace echovane::server
