// The sequence window and the client statistics arithmetic and lines, without sockets.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/report.h"
#include "log/log.h"
#include "log_capture.h"
#include "report_rig.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/histogram.h"
#include "ringbuffer/ring_buffer.h"

namespace echovane::ringbuffer {
namespace {

// The client's report (client/report.h), which reads these counters.
using namespace echovane::client;

// The log installed at "info" with standard error captured, so refusals and the rounding
// warning can be checked line by line.
class WindowLog : public testing::LogCapture {};

// The capacity is timeout × rate rounded up to a power of two, so 3 s at 1000 per second needs
// 3000 slots and gets 4096, while 1 × 1024 is already a power of two and stays. Zero factors and
// products that cannot be rounded within 64 bits are refused with one logged error.
TEST_F(WindowLog, CapacityRoundingAndRefusals) {
  struct Case {
    std::uint64_t timeout, rate;
    std::uint64_t capacity;  // 0 = refused
    const char* log_part;    // expected in the log ("" = no line at all)
  };
  // In the refused overflow row, 2^33 × 2^32 is 2^65, which no 64-bit count can hold. In the last
  // row 3 × (2^62 + 1) is still below 2^64 but above 2^63, the largest 64-bit power of two.
  const Case cases[] = {
      // Rounding is the run's to warn of, once for all its sessions.
      {3, 1000, 4096, ""},
      {1, 1024, 1024, ""},
      {1, 1, 1, ""},
      {2, 3, 8, ""},
      {1, 1u << 24, 1u << 24, ""},
      {0, 1000, 0, "ERROR echovane::client: timeout must be greater than zero"},
      // The timeout is checked first.
      {0, 0, 0, "timeout must be greater than zero"},
      {5, 0, 0, "ERROR echovane::client: rate must be greater than zero"},
      {1ull << 33, 1ull << 32, 0,
       "ERROR echovane::client: computed capacity overflow (timeout=8589934592 × rate=4294967296) - capping "
       "to 18446744073709551615"},
      // Fits in 64 bits but has no power of two above it that does.
      {3, (1ull << 62) + 1, 0, "computed capacity overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "timeout=" << c.timeout << " rate=" << c.rate);
    // A refusal comes back as a result that is not ok rather than as an exception, so every row
    // can go through the same call.
    auto w = RingBuffer::create(TimeSpan::from_seconds(c.timeout), Rate::per_second(c.rate),
                                std::make_shared<ClientSessionCounters>());
    // Taking the log also empties it. Each row therefore sees only its own lines, which the count
    // of exactly one newline below depends on.
    const std::string logged = cap_.take();
    if (c.capacity == 0) {
      EXPECT_FALSE(w.ok());
    } else {
      ASSERT_TRUE(w.ok());
      EXPECT_EQ(w->capacity(), c.capacity);
      // Sequences start at 1. Zero is never sent, so a reply carrying it can be told apart from
      // every real one.
      EXPECT_EQ(w->next_sequence(), 1u);
      EXPECT_EQ(w->high_mark(), 1u);
    }
    // An accepted window must log nothing at all, even when its capacity was rounded up.
    if (*c.log_part == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.log_part), std::string::npos) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
  }
}

// The warning is raised by a separate call that takes the session count, not by creating a window,
// so a run with 32 sessions prints one line instead of 32.
TEST_F(WindowLog, RoundingIsWarnedOnceWithTheSessionCount) {
  struct Case {
    std::uint64_t requested, sessions;
    const char* line;  // the end of the one line expected ("" = no line)
  };
  // A warning is due only when rounding changes the value and the result exists: 6 becomes 8 and
  // 2^63 - 1 becomes 2^63, but 1024 and 1 stay as they are. A request of zero is also silent.
  const Case cases[] = {
      {3000, 32,
       "WARN echovane::ringbuffer: ringbuffer capacity rounded up to next power of two for optimal "
       "performance requested_capacity=3000 effective_capacity=4096 sessions=32\n"},
      {6, 1, "requested_capacity=6 effective_capacity=8 sessions=1\n"},
      {(1ull << 63) - 1, 2,
       "requested_capacity=9223372036854775807 effective_capacity=9223372036854775808 sessions=2\n"},
      {1024, 32, ""},
      {1, 1, ""},
      {0, 4, ""},
      // No power of two above it fits in 64 bits: such a window is refused, not rounded.
      {(1ull << 63) + 1, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "requested=" << c.requested);
    warn_rounded_capacity(c.requested, c.sessions);
    const std::string logged = cap_.take();
    if (*c.line == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      // Only the end of the line is compared, so a row may give just the fields that differ, and
      // whatever precedes the expected text does not matter.
      EXPECT_TRUE(logged.ends_with(c.line)) << logged;
    }
  }
}

// A window of capacity 4 with every outcome's counter readable in one place.
struct Window4 {
  // Must stay declared before the window: members are initialised in declaration order, and the
  // window's initialiser reads this pointer.
  std::shared_ptr<ClientSessionCounters> c = std::make_shared<ClientSessionCounters>();
  // 1 s × 4 per second gives exactly 4 slots, with no rounding, so sequence s + 4 reuses the slot
  // of s. The result is moved from, which hands the window itself over to the member.
  RingBuffer w = std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(4), c)).value();

  // Sends first..last inclusive, each read one nanosecond after the previous: with the default,
  // sequence 1 goes out at 101 and 6 at 106. The range must begin at the window's next sequence,
  // because a gap makes record_sent throw.
  void send(std::uint64_t first, std::uint64_t last, std::uint64_t at = 100) {
    for (std::uint64_t s = first; s <= last; ++s) w.record_sent(s, at + s);
  }
  // Reads through the same function the statistics use, so the expectations cover that path as
  // well as the raw counters.
  ClientTotals totals() const { return read_session(*c).totals; }
};

// Loss is decided when a slot is needed again, not by a timer. After six sends into four slots, 3
// to 6 are just as unanswered as 1 and 2 but are not counted, because their slots have not been
// reused.
TEST(RingBuffer, UnansweredTracersAreLostWhenTheirSlotIsReused) {
  Window4 f;
  f.send(1, 6);
  EXPECT_EQ(f.c->sent, 6u);
  EXPECT_EQ(f.c->lost, 2u);  // 1 and 2, overwritten by 5 and 6
  EXPECT_EQ(f.w.next_sequence(), 7u);

  // An answered Tracer is not lost when its slot is reused.
  Window4 g;
  // Sequence 1 is answered before 5 takes over its slot, and 2 to 4 still hold theirs, so nothing
  // is lost.
  g.send(1, 1);
  g.w.record_received(1, 500);
  g.send(2, 5);
  EXPECT_EQ(g.c->lost, 0u);
}

TEST(RingBuffer, ReceptionOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> replies;  // after sends 1..6 (window holds 3..6)
    ClientTotals expected;               // only the receive-side counters matter here
    // Kept apart from the totals because received and sampled differ: a duplicate raises received
    // but must add no round trip.
    std::uint64_t rtt_count;
  };
  // The totals are compared as a whole, so the sent and lost figures that the six sends always
  // produce are filled in here. Counters not named, such as the ICMP ones, stay at their default.
  auto totals = [](std::uint64_t received, std::uint64_t duplicated, std::uint64_t reordered, std::uint64_t too_low,
                   std::uint64_t too_high) {
    ClientTotals t;
    t.sent = 6;
    t.lost = 2;
    t.received = received;
    t.duplicated = duplicated;
    t.reordered = reordered;
    t.too_low = too_low;
    t.too_high = too_high;
    return t;
  };
  // A first reply is reordered when a higher sequence has already been answered: after 6, the
  // replies 3, 4 and 5 each count, while in {4, 3} only the 3 does. Replies outside the window
  // raise too_low or too_high and are not counted as received.
  const Case cases[] = {
      {"older than the window", {1}, totals(0, 0, 0, 1, 0), 0},
      {"oldest still in the window", {3}, totals(1, 0, 0, 0, 0), 1},
      {"never sent", {7}, totals(0, 0, 0, 0, 1), 0},
      {"far beyond", {1000000}, totals(0, 0, 0, 0, 1), 0},
      {"sequence zero", {0}, totals(0, 0, 0, 1, 0), 0},
      {"in order", {3, 4, 5, 6}, totals(4, 0, 0, 0, 0), 4},
      {"4 then 3: only 3 is reordered", {4, 3}, totals(2, 0, 1, 0, 0), 2},
      {"6 then 3, 4, 5: three reordered", {6, 3, 4, 5}, totals(4, 0, 3, 0, 0), 4},
      {"duplicate: received, duplicated, no sample", {4, 4}, totals(2, 1, 0, 0, 0), 1},
      {"late duplicate is not reordered", {4, 5, 4}, totals(3, 1, 0, 0, 0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window4 f;
    f.send(1, 6);
    // Sequence s was sent at 100 + s and is read at 1000 + s, so every first reply inside the
    // window has a round trip of 900 ns and must yield a sample.
    for (std::uint64_t s : c.replies) f.w.record_received(s, 1000 + s);
    EXPECT_EQ(f.totals(), c.expected);
    EXPECT_EQ(f.c->sums.rtt_count, c.rtt_count);
  }
}

// The three round trips are 0, 300 and 100 ns. The first is no sample, which leaves a count of 2,
// a sum of 400, a minimum of 100 and a maximum of 300.
TEST(RingBuffer, RoundTripSamplesAndExtremes) {
  Window4 f;
  // An empty minimum holds kNoSample rather than zero, since a zero would look like a real and
  // unbeatable minimum.
  EXPECT_EQ(f.c->extremes.interval_rtt_min_ns, kNoSample);
  EXPECT_EQ(f.c->extremes.run_rtt_min_ns, kNoSample);
  f.w.record_sent(1, 1000);
  f.w.record_sent(2, 2000);
  f.w.record_sent(3, 3000);
  f.w.record_received(1, 1000);  // same reading as the send: received, no sample
  EXPECT_EQ(f.c->received, 1u);
  EXPECT_EQ(f.c->sums.rtt_count, 0u);
  // Had the zero difference been taken as a sample, the minimum would now be stuck at 0 for the
  // rest of the run.
  EXPECT_EQ(f.c->extremes.run_rtt_min_ns, kNoSample);
  f.w.record_received(2, 2300);
  f.w.record_received(3, 3100);
  EXPECT_EQ(f.c->sums.rtt_count, 2u);
  EXPECT_EQ(f.c->sums.rtt_sum_ns, 400u);
  // Each sample updates the interval and the run extremes together. They agree here because no
  // interval has been taken out in between.
  EXPECT_EQ(f.c->extremes.interval_rtt_min_ns, 100u);
  EXPECT_EQ(f.c->extremes.interval_rtt_max_ns, 300u);
  EXPECT_EQ(f.c->extremes.run_rtt_min_ns, 100u);
  EXPECT_EQ(f.c->extremes.run_rtt_max_ns, 300u);
}

// The difference 4000 - 5000 would wrap to almost 2^64 in unsigned arithmetic and ruin both the
// sum and the maximum. The reply still counts as received.
TEST(RingBuffer, ReceiveReadingBeforeSendGivesNoSample) {
  Window4 f;
  f.w.record_sent(1, 5000);
  f.w.record_received(1, 4000);
  EXPECT_EQ(f.c->received, 1u);
  EXPECT_EQ(f.c->sums.rtt_count, 0u);
}

TEST(RingBuffer, CycleCountsAreScaledToNanoseconds) {
  // 3 cycles per ns: mult = 2^32 / 3, shift 32.
  const TickScale scale{(std::uint64_t{1} << 32) / 3, 32};
  auto c = std::make_shared<ClientSessionCounters>();
  // With a scale given, the window takes raw cycle readings and converts the difference between
  // them.
  auto w = std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(2), c, scale)).value();
  w.record_sent(1, 1'000'000);
  w.record_received(1, 1'000'000 + 3'000'000);  // 3 M cycles = 1 ms
  // The factor is 2^32 / 3 cut down to a whole number, so the result can fall just short of
  // 1,000,000. One nanosecond of tolerance covers that.
  EXPECT_NEAR(static_cast<double>(c->sums.rtt_sum_ns.load()), 1e6, 1.0);
  // Huge differences do not wrap in the product (the factor's own rounding is below 1e-9).
  const double expected = 18446744073709551615.0 / 3;
  // The largest 64-bit difference times a factor of about 2^30 needs some 95 bits, so a 64-bit
  // product would lose its upper part and give a far smaller number.
  EXPECT_NEAR(static_cast<double>(scale.to_ns(~std::uint64_t{0})), expected, expected * 1e-9);
}

// With kernel stamps a sample is the reception stamp minus the transmission stamp; when either
// is missing or they are out of order, both session-clock readings (never one of each), and
// the sample counts in stamp_fallback.
TEST(RingBuffer, KernelStampSamplesAndFallbacks) {
  struct Case {
    const char* name;
    StampSource source;
    std::uint64_t sent_stamp;      // 0 = none recorded
    std::uint64_t received_stamp;  // 0 = none
    // The two clocks are far apart, so the values show which one was used: the stamps give 250 ns
    // and the session clock 1700 - 1000 = 700 ns. Mixing one reading of each would give a figure
    // in the billions.
    std::uint64_t rtt;             // expected sample, ns
    std::uint64_t fallback;
  };
  // Clock readings: sent at 1 000, received at 1 700 (700 ns); stamps around 5e9.
  const Case cases[] = {
      {"both stamps", StampSource::Kernel, 5'000'000'000, 5'000'000'250, 250, 0},
      {"no transmission stamp", StampSource::Kernel, 0, 5'000'000'250, 700, 1},
      {"no reception stamp", StampSource::Kernel, 5'000'000'000, 0, 700, 1},
      {"reception not after transmission", StampSource::Kernel, 5'000'000'000, 5'000'000'000, 700, 1},
      {"clock stepped back", StampSource::Kernel, 5'000'000'000, 4'000'000'000, 700, 1},
      {"user stamps ignore kernel ones", StampSource::User, 5'000'000'000, 5'000'000'250, 700, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = std::make_shared<ClientSessionCounters>();
    // The empty scale leaves clock readings as nanoseconds, and the null pointer means that no
    // distribution is kept. Only the stamp source varies between rows.
    auto w =
        std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(4), k, {}, nullptr, c.source)).value();
    w.record_sent(1, 1000);
    const bool kernel = c.source == StampSource::Kernel;
    // A window on user stamps waits for no transmission stamp, so a caller can use this query to
    // see whether one is still wanted.
    EXPECT_EQ(w.awaits_sent_stamp(1), kernel);
    // Zero stands for a missing stamp, so such rows skip the call. The user-stamp row does make
    // it, which shows that the recorded stamp has no effect there.
    if (c.sent_stamp != 0) w.record_sent_stamp(1, c.sent_stamp);
    EXPECT_EQ(w.awaits_sent_stamp(1), kernel && c.sent_stamp == 0);
    w.record_received(1, 1700, c.received_stamp);
    w.record_received(1, 1900, c.received_stamp + 1);  // a duplicate: no sample, no fallback
    EXPECT_EQ(k->received, 2u);
    EXPECT_EQ(k->sums.rtt_count, 1u);
    EXPECT_EQ(k->sums.rtt_sum_ns, c.rtt);
    EXPECT_EQ(k->stamp_fallback, c.fallback);
  }
}

// The stamp-based round trips must reach the histogram and the delay variation too, not just the
// sum. By the session clock the trips would be 89,800 and 94,900 ns, a variation of 5,100 ns
// instead of 200.
TEST(RingBuffer, KernelStampSamplesFeedTheDistributionAndItsPairs) {
  auto k = std::make_shared<ClientSessionCounters>();
  auto dist = std::make_shared<SessionDistribution>();
  auto w =
      std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(4), k, {}, dist, StampSource::Kernel))
          .value();
  w.record_sent(1, 100);
  w.record_sent(2, 200);
  w.record_sent_stamp(1, 5'000'000'000);
  w.record_sent_stamp(2, 5'000'001'000);
  w.record_received(2, 90'000, 5'000'001'500);  // 500 ns by the stamps, far more by the clock
  w.record_received(1, 95'000, 5'000'000'300);  // 300 ns: the pair's variation is 200 ns
  Histogram rtt;
  // The session's histogram is added into a plain one, since totals and comparisons are made on
  // the plain type.
  dist->rtt.add_to(rtt);
  EXPECT_EQ(rtt.total(), 2u);
  EXPECT_EQ(k->sums.rtt_sum_ns, 800u);
  EXPECT_EQ(dist->ipdv_sum_ns.load(), 200u);
}

// Transmission stamps can arrive late. With two slots, 1 and 3 share one, so a stamp must be
// matched by sequence and not only by slot, or 3 would be given the stamp of 1.
TEST(RingBuffer, TransmissionStampOfAnotherOrAnsweredTracerIsIgnored) {
  auto k = std::make_shared<ClientSessionCounters>();
  auto w =
      std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(2), k, {}, nullptr, StampSource::Kernel))
          .value();
  w.record_sent(1, 100);
  w.record_sent(2, 200);
  w.record_sent(3, 300);          // reuses the slot of 1
  w.record_sent_stamp(1, 9'000);  // 1 is no longer in the window
  EXPECT_TRUE(w.awaits_sent_stamp(3));
  EXPECT_FALSE(w.awaits_sent_stamp(1));
  // No stamp exists on either side, so the sample is taken from the session clock, 250 - 200 = 50
  // ns, and counts as a fallback. The stamp that follows must not change it.
  w.record_received(2, 250, 0);
  w.record_sent_stamp(2, 9'000);  // after its reflection: too late to count
  EXPECT_FALSE(w.awaits_sent_stamp(2));
  EXPECT_EQ(k->sums.rtt_sum_ns, 50u);
  EXPECT_EQ(k->stamp_fallback, 1u);
}

// Sends must be recorded without gaps. Skipping 2 throws before anything is counted, so the sent
// counter still stands at 1 afterwards.
TEST(RingBuffer, SendingOutOfOrderIsAnInternalError) {
  Window4 f;
  f.w.record_sent(1, 10);
  EXPECT_THROW(f.w.record_sent(3, 20), std::logic_error);
  EXPECT_EQ(f.c->sent, 1u);
}

TEST(RingBuffer, DelayVariationOfConsecutivePairsCountedOnceWhenTheLaterReplyArrives) {
  struct Arrival {
    std::uint64_t sequence, rtt;  // read rtt ns after the send (0: a reading that did not advance)
  };
  struct Case {
    const char* name;
    std::uint64_t sent;  // Tracers 1..sent, in a window of 8
    std::vector<Arrival> arrivals;
    // Needs one entry per arrival, as it is indexed alongside them. The values are running totals,
    // not increments.
    std::vector<std::uint64_t> pairs_after;  // pairs counted after each arrival
    std::vector<std::uint64_t> ipdv;         // every |IPDV| counted, ascending
  };
  // Round trips of 100, 130 and 110 ns give the variations |130 - 100| = 30 and |110 - 130| = 20.
  // The same two values must result whatever order the replies come in, since a pair is formed by
  // neighbouring sequences and not by neighbouring arrivals.
  const Case cases[] = {
      {"in order", 3, {{1, 100}, {2, 130}, {3, 110}}, {0, 1, 2}, {20, 30}},
      {"reordered: the later arrival completes the pair", 3, {{2, 130}, {1, 100}, {3, 110}}, {0, 1, 2}, {20, 30}},
      {"the middle one last completes both its pairs", 3, {{1, 100}, {3, 110}, {2, 130}}, {0, 0, 2}, {20, 30}},
      {"equal round trips count as zero", 2, {{1, 100}, {2, 100}}, {0, 1}, {0}},
      {"a lost Tracer breaks its two pairs", 4, {{1, 100}, {2, 120}, {4, 150}}, {0, 1, 1}, {20}},
      {"only consecutive sequences pair", 5, {{1, 100}, {3, 200}, {5, 300}}, {0, 0, 0}, {}},
      {"duplicates count nothing again", 2, {{1, 100}, {2, 130}, {2, 500}, {1, 600}}, {0, 1, 1, 1}, {30}},
      // 9 took the slot of 1, which was never answered.
      {"a neighbour already out of the window", 9, {{2, 100}, {1, 100}}, {0, 0}, {}},
      {"no round-trip sample, no pair", 3, {{1, 100}, {2, 0}, {3, 150}}, {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counters = std::make_shared<ClientSessionCounters>();
    auto dist = std::make_shared<SessionDistribution>();
    auto w = std::move(RingBuffer::create(TimeSpan::from_seconds(1), Rate::per_second(8), counters, {}, dist)).value();
    for (std::uint64_t s = 1; s <= c.sent; ++s) w.record_sent(s, 1000 * s);
    for (std::size_t k = 0; k < c.arrivals.size(); ++k) {
      // Sequence s was sent at 1000 × s, so adding the round trip gives the reading: sequence 3
      // with 110 ns arrives at 3110. A round trip of 0 repeats the send reading and so yields no
      // sample.
      w.record_received(c.arrivals[k].sequence, 1000 * c.arrivals[k].sequence + c.arrivals[k].rtt);
      // add_to accumulates, so each check needs a fresh histogram; reusing one would count earlier
      // pairs again.
      auto h = std::make_unique<Histogram>();
      dist->ipdv.add_to(*h);
      EXPECT_EQ(h->total(), c.pairs_after[k]) << "after arrival " << k;
    }
    auto want = std::make_unique<Histogram>();
    std::uint64_t sum = 0;
    for (const std::uint64_t v : c.ipdv) {
      // The expected values go through the same bucketing as the recorded ones, so the two
      // histograms can be compared for equality without knowing any bucket limits.
      want->add(v);
      sum += v;
    }
    auto got = std::make_unique<Histogram>();
    dist->ipdv.add_to(*got);
    EXPECT_EQ(*got, *want);
    // The sum is kept beside the histogram because buckets hold only approximate values. For the
    // variations 20 and 30 it must be exactly 50.
    EXPECT_EQ(dist->ipdv_sum_ns.load(), sum);
    auto rtt = std::make_unique<Histogram>();
    dist->rtt.add_to(*rtt);
    EXPECT_EQ(rtt->total(), counters->sums.rtt_count.load()) << "one histogram sample per round-trip sample";
  }
}

TEST(ClientSessionCounters, GroupsOnSeparateCacheLines) {
  auto c = std::make_shared<ClientSessionCounters>();
  // The offsets below describe real cache lines only if the object itself begins on a 64-byte
  // boundary, so the allocation is checked first.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.get()) % 64, 0u);
  EXPECT_EQ(offsetof(ClientSessionCounters, sent) / 64, 0u);
  EXPECT_EQ(offsetof(ClientSessionCounters, sums.rtt_sum_ns) / 64, 0u);
  // An exact offset pins the first member of a group to the start of its line, while the divisions
  // by 64 only require a member to lie somewhere within the line. A field added to a group can
  // push later ones over the edge and fail here.
  EXPECT_EQ(offsetof(ClientSessionCounters, extremes.interval_rtt_min_ns), 64u);
  EXPECT_EQ(offsetof(ClientSessionCounters, extremes.run_rtt_max_ns) / 64, 1u);
  EXPECT_EQ(offsetof(ClientSessionCounters, too_low), 128u);
  EXPECT_EQ(offsetof(ClientSessionCounters, recv_error) / 64, 2u);
  EXPECT_EQ(offsetof(ClientSessionCounters, stamp_fallback) / 64, 2u);
}

// --- statistics --------------------------------------------------------------------------

TEST(IntervalAccumulator, CumulativeCountersAndIntervalDifferences) {
  auto a = std::make_shared<ClientSessionCounters>();
  auto b = std::make_shared<ClientSessionCounters>();
  a->sent = 100;
  b->sent = 200;
  // The readings passed in are the baseline for the first difference: the sessions start at 100 +
  // 200 = 300 sent, and 330 at the first take gives a delta of 30. The cumulative figure still
  // includes the baseline.
  IntervalAccumulator acc({a, b}, {read_session(*a), read_session(*b)});
  a->sent += 10;
  b->sent += 20;
  a->icmp_network_unreachable = 3;
  a->sums.rtt_count = 2;
  a->sums.rtt_sum_ns = 3000;
  b->sums.rtt_count = 1;
  b->sums.rtt_sum_ns = 1000;
  a->extremes.interval_rtt_min_ns = 1000;
  a->extremes.interval_rtt_max_ns = 2000;
  b->extremes.interval_rtt_min_ns = 1000;
  b->extremes.interval_rtt_max_ns = 1000;

  IntervalFigures f = acc.take();
  EXPECT_EQ(f.cumulative.sent, 330u);
  EXPECT_EQ(f.delta.sent, 30u);
  EXPECT_EQ(f.delta.icmp_network_unreachable, 3u);
  // The average is weighted by samples: (3000 + 1000) / 3 = 1333 in whole nanoseconds, not the
  // mean of the two session averages, which would be 1250. The extremes are the lowest and highest
  // across both sessions.
  EXPECT_EQ(f.rtt, (RttFigures{1333, 1000, 2000}));
  // Taken out: the next interval starts without samples.
  EXPECT_EQ(a->extremes.interval_rtt_min_ns, kNoSample);
  // Zero is the empty maximum, the counterpart of kNoSample for the minimum. Taking an interval
  // therefore changes the session's counters, and a second take cannot see the same extremes
  // again.
  EXPECT_EQ(a->extremes.interval_rtt_max_ns, 0u);

  // The first take also moved the baseline forward, so with no traffic in between all differences
  // are zero while the cumulative counts stand.
  f = acc.take();
  EXPECT_EQ(f.cumulative.sent, 330u);
  EXPECT_EQ(f.delta, ClientTotals{});
  EXPECT_EQ(f.rtt, (RttFigures{0, 0, 0}));
}

TEST(IntervalAccumulator, CounterBelowItsPreviousValueCountsAsZero) {
  auto a = std::make_shared<ClientSessionCounters>();
  a->lost = 50;
  a->sums.rtt_count = 10;
  a->sums.rtt_sum_ns = 10000;
  IntervalAccumulator acc({a}, {read_session(*a)});
  // 40 - 50 would wrap to nearly 2^64 as an unsigned difference. The delta is held at zero
  // instead, while the cumulative figure follows the counter down.
  a->lost = 40;
  a->sums.rtt_count = 5;
  const IntervalFigures f = acc.take();
  EXPECT_EQ(f.delta.lost, 0u);
  EXPECT_EQ(f.cumulative.lost, 40u);
  // The sample count fell from 10 to 5, so the interval counts as having none, and the average is
  // given as 0 rather than divided by zero.
  EXPECT_EQ(f.rtt.avg_ns, 0u);
}

TEST(FinalFigures, RunTotalsAndRunExtremes) {
  auto a = std::make_shared<ClientSessionCounters>();
  auto b = std::make_shared<ClientSessionCounters>();
  // A session without samples still has kNoSample as its minimum. It must neither disturb the
  // combined extremes nor appear in the output.
  auto idle = std::make_shared<ClientSessionCounters>();
  a->sent = 7;
  b->sent = 5;
  a->sums.rtt_count = 3;
  a->sums.rtt_sum_ns = 900;
  b->sums.rtt_count = 1;
  b->sums.rtt_sum_ns = 500;
  a->extremes.run_rtt_min_ns = 200;
  a->extremes.run_rtt_max_ns = 400;
  b->extremes.run_rtt_min_ns = 500;
  b->extremes.run_rtt_max_ns = 500;
  const FinalFigures f = final_figures({a, b, idle});
  EXPECT_EQ(f.totals.sent, 12u);
  // The average is (900 + 500) / (3 + 1) = 350 ns over the whole run. The minimum comes from one
  // session and the maximum from the other.
  EXPECT_EQ(f.rtt, (RttFigures{350, 200, 500}));
  EXPECT_EQ(final_figures({idle}).rtt, (RttFigures{0, 0, 0}));
}

// The client's records as its report writes them: one session whose counters stand at `c`
// (its baseline all zero), with the interval round trips `rtt`.
struct ReportedSession {
  // Declared before the report because the report's initialiser copies this pointer.
  std::shared_ptr<ClientSessionCounters> counters = std::make_shared<ClientSessionCounters>();
  ClientReport report;
  // With an all-zero baseline the first interval's differences equal the counters themselves, so a
  // test can set absolute values and read them back from a stat record.
  explicit ReportedSession(std::optional<std::string> tag = std::nullopt, ClientStamps stamps = {})
      : report({counters}, {SessionReading{}}, std::move(tag), {}, stamps) {}

  // Stores the values rather than adding them, so a second call replaces the first.
  void set(const ClientTotals& c, const RttFigures& rtt) {
    counters->sent = c.sent;
    counters->received = c.received;
    counters->lost = c.lost;
    counters->duplicated = c.duplicated;
    counters->too_low = c.too_low;
    counters->too_high = c.too_high;
    counters->reordered = c.reordered;
    counters->icmp_port_unreachable = c.icmp_port_unreachable;
    counters->icmp_host_unreachable = c.icmp_host_unreachable;
    counters->icmp_network_unreachable = c.icmp_network_unreachable;
    counters->send_error = c.send_error;
    counters->recv_error = c.recv_error;
    counters->stamp_fallback = c.stamp_fallback;
    // An average of zero stands for no samples. Otherwise two samples with twice the average as
    // their sum divide back exactly: 1520 becomes 3040 over 2.
    counters->sums.rtt_count = rtt.avg_ns == 0 ? 0 : 2;
    counters->sums.rtt_sum_ns = rtt.avg_ns * 2;
    counters->extremes.interval_rtt_min_ns = rtt.min_ns == 0 ? kNoSample : rtt.min_ns;
    counters->extremes.interval_rtt_max_ns = rtt.max_ns;
    // The run extremes are filled like the interval ones because stat records show the interval
    // figures and final records those of the run. One call thus serves both kinds.
    counters->extremes.run_rtt_min_ns = rtt.min_ns == 0 ? kNoSample : rtt.min_ns;
    counters->extremes.run_rtt_max_ns = rtt.max_ns;
  }
  // The records of the next interval (or of the run), at a fixed time and uptime.
  testing::Rendered take(report::Event event) { return testing::take_and_render(report, event).at(0); }
};

TEST(ClientReport, JsonRecordHasSortedKeysTagAndValues) {
  ReportedSession r(std::string("lab"));
  ClientTotals t;
  t.sent = 330;
  t.received = 329;
  t.icmp_port_unreachable = 2;
  r.set(t, {.avg_ns = 1520, .min_ns = 812, .max_ns = 3070});
  // The whole record is compared as text, so key order, number format and the absence of spaces
  // are all fixed. Round trips stay in plain nanoseconds here, unlike in the text lines.
  EXPECT_EQ(r.take(report::Event::Stat).json.at(0),
            "{\"duplicated\":0,\"event\":\"stat\",\"icmp_host_unreachable\":0,\"icmp_network_unreachable\":0,"
            "\"icmp_port_unreachable\":2,\"lost\":0,\"received\":329,\"recv_error\":0,\"reordered\":0,"
            "\"rtt_avg_ns\":1520,\"rtt_max_ns\":3070,\"rtt_min_ns\":812,\"send_error\":0,\"sent\":330,"
            "\"tag\":\"lab\",\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\",\"too_high\":0,"
            "\"too_low\":0,\"uptime_ms\":1500}");

  ReportedSession untagged;
  untagged.set(t, {});
  rapidjson::Document doc;
  // Parsing straight from a temporary string is fine here, because this form of Parse copies the
  // strings it keeps into the document.
  doc.Parse(untagged.take(report::Event::Final).json.at(0).c_str());
  ASSERT_TRUE(doc.IsObject());
  // Without a tag the key is left out altogether, not written as null or as an empty string.
  EXPECT_FALSE(doc.HasMember("tag"));
  EXPECT_STREQ(doc["event"].GetString(), "final");
  EXPECT_EQ(doc["sent"].GetUint64(), 330u);
}

TEST(ClientReport, IntervalLineOptionalPiecesAndIcmpGroup) {
  struct Case {
    const char* name;
    std::optional<std::string> tag;
    ClientTotals d;
    RttFigures rtt;
    const char* body;
  };
  ClientTotals base;
  base.sent = 1000;
  base.received = 998;
  base.reordered = 1;
  // Works on a copy of the base counts, so each row changes only the fields it names and no row
  // affects another.
  auto with = [&base](auto set) {
    ClientTotals t = base;
    set(t);
    return t;
  };
  // The interval line always carries the round trips and the counts from sent to duplicated. The
  // error counters and the ICMP group in parentheses appear only when they are not zero. Durations
  // pick their unit by size, so 1,520,000 ns prints as 1.52ms and 812,400 ns as 812.40µs, while
  // zero has no unit.
  const Case cases[] = {
      {"nothing optional",
       std::nullopt,
       base,
       {0, 0, 0},
       "rtt_avg=0 rtt_max=0 rtt_min=0 sent=1000 received=998 lost=0 reordered=1 duplicated=0"},
      {"tag and one icmp",
       "lab",
       with([](ClientTotals& t) { t.icmp_port_unreachable = 2; }),
       {.avg_ns = 1520000, .min_ns = 812400, .max_ns = 3070000},
       "[lab] rtt_avg=1.52ms rtt_max=3.07ms rtt_min=812.40µs sent=1000 received=998 lost=0 reordered=1 "
       "duplicated=0 (icmp_port_unreachable=2)"},
      {"only network unreachable",
       std::nullopt,
       with([](ClientTotals& t) { t.icmp_network_unreachable = 4; }),
       {0, 0, 0},
       "rtt_avg=0 rtt_max=0 rtt_min=0 sent=1000 received=998 lost=0 reordered=1 duplicated=0 "
       "(icmp_network_unreachable=4)"},
      {"errors in order, then all icmp",
       std::nullopt,
       with([](ClientTotals& t) {
         // Assigned in a mixed order on purpose of the case: the line must follow its own fixed
         // order, with too_low first and recv_error last, then the ICMP counters.
         t.recv_error = 1;
         t.too_low = 2;
         t.send_error = 3;
         t.too_high = 4;
         t.icmp_network_unreachable = 5;
         t.icmp_port_unreachable = 6;
         t.icmp_host_unreachable = 7;
       }),
       {0, 0, 0},
       "rtt_avg=0 rtt_max=0 rtt_min=0 sent=1000 received=998 lost=0 reordered=1 duplicated=0 too_low=2 "
       "too_high=4 send_error=3 recv_error=1 (icmp_port_unreachable=6 icmp_host_unreachable=7 "
       "icmp_network_unreachable=5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedSession r(c.tag);
    r.set(c.d, c.rtt);
    const std::string line = r.take(report::Event::Stat).text.at(0);
    // The first 13 bytes are the line's prefix, which is left out of the comparison; everything
    // after it, including the newline, must match.
    EXPECT_EQ(line.substr(13), std::string(c.body) + "\n") << line;
  }
}

TEST(ClientReport, FinalLineShowsEveryCounter) {
  ReportedSession r;
  ClientTotals t;
  t.sent = 12;
  t.received = 11;
  t.lost = 1;
  r.set(t, {.avg_ns = 1500, .min_ns = 1000, .max_ns = 2000});
  const std::string line = r.take(report::Event::Final).text.at(0);
  // Unlike the interval line, the final one prints zero counters as well and puts the ICMP counts
  // in line without parentheses. Its prefix is longer, 24 bytes.
  EXPECT_EQ(line.substr(24),
            "final: rtt_avg=1.50µs rtt_max=2.00µs rtt_min=1.00µs sent=12 received=11 lost=1 reordered=0 "
            "duplicated=0 too_low=0 too_high=0 send_error=0 recv_error=0 icmp_port_unreachable=0 "
            "icmp_host_unreachable=0 icmp_network_unreachable=0\n")
      << line;
  ReportedSession tagged(std::string("lab"));
  // The 25 characters cover the label with its tag and the start of the figures, enough to show
  // where the tag goes and that no samples print as 0.
  EXPECT_EQ(tagged.take(report::Event::Final).text.at(0).substr(24, 25), "final [lab]: rtt_avg=0 rt");
}

TEST(ClientReport, DistributionFiguresAfterRttMinIntervalBucketsInStatAndRunBucketsInFinal) {
  auto counters = std::make_shared<ClientSessionCounters>();
  auto dist = std::make_shared<SessionDistribution>();
  ClientReport report({counters}, {SessionReading{}}, std::nullopt, DistributionReport{{dist}, true});
  // The order matters: the figures are first taken into the snapshot, which uses up the interval
  // for a stat event, and only then written from it. The fixed wall time is the same instant that
  // the other expected JSON records show.
  const auto take = [&report](report::Event event) {
    report::Snapshot s;
    s.event = event;
    s.wall = WallTime(std::chrono::seconds(1797655008));
    if (event == report::Event::Stat) {
      report.take_interval(s);
    } else {
      report.take_final(s);
    }
    return testing::rendered(report.write(s)).at(0);
  };
  // Nine samples of 1000 ns and one of 2,000,000 ns put the 50th and 90th percentiles in the low
  // bucket and the 99th and 99.9th in the high one.
  for (int i = 0; i < 9; ++i) dist->rtt.record(1000);
  dist->rtt.record(2'000'000);
  dist->ipdv.record(40);
  // The samples bypass the window here, so the sum that it would keep in step with the variation
  // histogram has to be set by hand.
  dist->ipdv_sum_ns = 40;
  const testing::Rendered stat = take(report::Event::Stat);
  rapidjson::Document doc;
  doc.Parse(stat.json.at(0).c_str());
  ASSERT_TRUE(doc.IsObject());
  std::vector<std::string> keys;
  for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const std::uint32_t b1000 = static_cast<std::uint32_t>(hist_bucket(1000));
  // A percentile is reported as the representative value of its bucket and not as the sample
  // itself, which is why 1000 ns shows up as 993.00ns in the text line.
  EXPECT_EQ(doc["rtt_p50_ns"].GetUint64(), hist_representative_ns(b1000));
  EXPECT_EQ(doc["rtt_p99_ns"].GetUint64(), hist_representative_ns(hist_bucket(2'000'000)));
  EXPECT_EQ(doc["jitter_ns"].GetUint64(), 40u);
  EXPECT_EQ(doc["rtt_hist_gamma_ppm"].GetUint64(), 20000u);
  // Only buckets that hold samples are listed. The index and count arrays run in parallel, so
  // entry 0 of both describes the 1000 ns bucket with its nine samples.
  ASSERT_EQ(doc["rtt_hist_index"].Size(), 2u);
  EXPECT_EQ(doc["rtt_hist_index"][0].GetUint(), b1000);
  EXPECT_EQ(doc["rtt_hist_count"][0].GetUint64(), 9u);
  // The minimum is 0 because it comes from the session counters, which nothing has filled; the
  // percentiles come from the histogram alone.
  EXPECT_NE(stat.text.at(0).find(" rtt_min=0 rtt_p50=993.00ns rtt_p90=993.00ns rtt_p99=1.99ms rtt_p999=1.99ms "
                                 "ipdv_p50=40.00ns ipdv_p99=40.00ns jitter=40.00ns sent=0"),
            std::string::npos)
      << stat.text.at(0);

  // The next interval holds only its own samples; the final record the whole run's.
  dist->rtt.record(1000);
  doc.Parse(take(report::Event::Stat).json.at(0).c_str());
  EXPECT_EQ(doc["rtt_hist_count"].Size(), 1u);
  EXPECT_EQ(doc["rtt_hist_count"][0].GetUint64(), 1u);
  // No pair was completed in this interval, so the jitter falls back to 0 instead of repeating the
  // previous value.
  EXPECT_EQ(doc["jitter_ns"].GetUint64(), 0u);
  doc.Parse(take(report::Event::Final).json.at(0).c_str());
  // The final record counts both intervals: 9 + 1 = 10 samples in the low bucket, and the single
  // slow one from the first interval is still there.
  EXPECT_EQ(doc["rtt_hist_count"][0].GetUint64(), 10u);
  EXPECT_EQ(doc["rtt_hist_count"][1].GetUint64(), 1u);
  EXPECT_EQ(doc["jitter_ns"].GetUint64(), 40u);

  // Without a distribution the records are as they always were.
  ReportedSession plain;
  doc.Parse(plain.take(report::Event::Stat).json.at(0).c_str());
  EXPECT_FALSE(doc.HasMember("rtt_p50_ns") || doc.HasMember("rtt_hist_index"));
}

// stamp_fallback is reported exactly when the round trips come from kernel stamps, and
// "timestamps" names the source whenever it was asked for.
TEST(ClientReport, StampSourceAndFallbacksInRecordsAndLines) {
  struct Case {
    const char* name;
    ClientStamps stamps;
    std::uint64_t fallback;
    const char* json_part;      // expected in the JSON record ("" = neither key)
    const char* interval_tail;  // the interval line after duplicated=0
    const char* final_tail;     // the final line after icmp_host_unreachable=0
  };
  // A fallback count of zero is dropped from the interval line but kept in the JSON record and the
  // final line, so a reader can tell that kernel stamps were in use without any fallback.
  const Case cases[] = {
      {"kernel",
       {StampSource::Kernel, true},
       3,
       "\"sent\":10,\"stamp_fallback\":3,\"tag\":\"lab\",\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\","
       "\"timestamps\":\"kernel\",\"too_high\"",
       " recv_error=1 stamp_fallback=3 (icmp_port_unreachable=2)\n",
       " icmp_network_unreachable=0 stamp_fallback=3\n"},
      {"kernel, none this interval",
       {StampSource::Kernel, true},
       0,
       "\"stamp_fallback\":0,",
       " recv_error=1 (icmp_port_unreachable=2)\n",
       " icmp_network_unreachable=0 stamp_fallback=0\n"},
      {"user, asked for",
       {StampSource::User, true},
       0,
       "\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\",\"timestamps\":\"user\",\"too_high\"",
       " recv_error=1 (icmp_port_unreachable=2)\n",
       " icmp_network_unreachable=0\n"},
      {"not asked for",
       {StampSource::User, false},
       0,
       "",
       " recv_error=1 (icmp_port_unreachable=2)\n",
       " icmp_network_unreachable=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedSession r(std::string("lab"), c.stamps);
    ClientTotals t;
    t.sent = 10;
    // One receive error and one ICMP count are set so that the interval line has something on
    // either side of the place where stamp_fallback belongs, which fixes its position.
    t.recv_error = 1;
    t.icmp_port_unreachable = 2;
    t.stamp_fallback = c.fallback;
    r.set(t, {});
    const testing::Rendered stat = r.take(report::Event::Stat);
    const std::string& json = stat.json.at(0);
    if (*c.json_part == '\0') {
      EXPECT_EQ(json.find("\"timestamps\""), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find(c.json_part), std::string::npos) << json;
    }
    // The key must be present for the kernel source and absent for the user source, so one
    // comparison of two truth values checks both directions.
    EXPECT_EQ(json.find("stamp_fallback") != std::string::npos, c.stamps.source == StampSource::Kernel) << json;
    const std::string& line = stat.text.at(0);
    // 13 is the length of the text searched for, so the comparison starts right after it and runs
    // to the end of the line.
    EXPECT_EQ(line.substr(line.find(" duplicated=0") + 13), c.interval_tail) << line;
    // Taken after the stat record from the same report: using up the interval must not remove
    // anything from the run's totals. The 24 is again the length of the searched text.
    const std::string fin = r.take(report::Event::Final).text.at(0);
    EXPECT_EQ(fin.substr(fin.find(" icmp_host_unreachable=0") + 24), c.final_tail) << fin;
  }
}

}  // namespace
}  // namespace echovane::ringbuffer
