// The logarithmic histogram: bucket bounds and index, percentiles against the exact
// nearest-rank quantile, exact merging, the sparse encoding and the interval differences.
#include "ringbuffer/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace echovane::ringbuffer {
namespace {

// A linear scan with no arithmetic of its own, so it can check the index taken from the exponent
// bits. It ends for any v because the last bound is all ones. Where several buckets share a bound
// the first one wins, so 1 gives bucket 0.
std::size_t reference_bucket(std::uint64_t v) {
  // The least i with v ≤ floor(γ^i), the definition itself.
  std::size_t lo = 0;
  while (hist_upper_ns(lo) < v) ++lo;
  return lo;
}

TEST(HistogramBuckets, BoundsAgreeWithExactArithmetic) {
  // Sums and single values computed with exact rationals (γ = 51/50): a bound off by one
  // anywhere changes a sum.
  std::uint64_t upper_sum = 0, representative_sum = 0;
  for (std::size_t i = 0; i < kHistBuckets; ++i) {
    // The last bound is 2^64 - 1 and would wrap the sum, so it is left out here and checked by
    // itself below.
    if (i != kHistLast) upper_sum += hist_upper_ns(i);
    representative_sum += hist_representative_ns(i);
  }
  EXPECT_EQ(upper_sum, 50676870074432u);
  EXPECT_EQ(representative_sum, 51178621263994u);
  // Rounding down gives buckets 0 to 35 the same bound, 1, so buckets 1 to 35 hold no integer.
  EXPECT_EQ(hist_upper_ns(35), 1u);  // γ^35 = 1.99989...
  EXPECT_EQ(hist_upper_ns(36), 2u);
  EXPECT_EQ(hist_upper_ns(1395), 993664119121u);  // below 1000 s: one more bucket is needed
  EXPECT_EQ(hist_upper_ns(kHistLast), ~std::uint64_t{0});
  EXPECT_EQ(hist_representative_ns(0), 1u);
  // The last bucket is open-ended, so its representative is not derived from the all-ones bound.
  // It lies within 1% of the largest covered value, 1'013'537'401'503.
  EXPECT_EQ(hist_representative_ns(kHistLast), 1003502377727u);
}

TEST(HistogramBuckets, IndexFromExponentBitsMatchesTheDefinition) {
  // Every value below 2^16, then every bucket's edges and the values just above them, then
  // random values over the whole range.
  for (std::uint64_t v = 1; v < (1u << 16); ++v) ASSERT_EQ(hist_bucket(v), reference_bucket(v)) << v;
  for (std::size_t i = 1; i < kHistLast; ++i) {
    const std::uint64_t edge = hist_upper_ns(i);
    // The value of a repeated bound belongs to the first bucket that has it, so expecting i here
    // would fail.
    if (edge == hist_upper_ns(i - 1)) continue;  // bucket i holds no integer
    ASSERT_EQ(hist_bucket(edge), i) << edge;
    // The next value is not always in bucket i + 1. After edge 2 at i = 36, the value 3 first fits
    // at bucket 56, since γ^55 is still below 3.
    ASSERT_EQ(hist_bucket(edge + 1), reference_bucket(edge + 1)) << edge + 1;
  }
  std::mt19937_64 rng(7);
  for (int k = 0; k < 200'000; ++k) {
    // The random shift spreads the values over all bit lengths. Without it nearly every draw would
    // lie above the covered range and land in the last bucket. The low bit is set to keep v from
    // being 0.
    const std::uint64_t v = (rng() >> (rng() % 64)) | 1;
    const std::size_t b = hist_bucket(v);
    ASSERT_LE(v, hist_upper_ns(b)) << v;
    // Together with the upper check this pins v to exactly one bucket without the slow scan. Above
    // the last finite bound nothing is lost by skipping it: only the all-ones bound reaches such a
    // v, so the check above already forces the last bucket.
    if (b > 0 && v <= hist_upper_ns(kHistLast - 1)) {
      ASSERT_GT(v, hist_upper_ns(b - 1)) << v;
    }
  }
  EXPECT_EQ(hist_bucket(1), 0u);
  EXPECT_EQ(hist_bucket(hist_upper_ns(kHistLast - 1) + 1), kHistLast);
  EXPECT_EQ(hist_bucket(1'013'537'401'503u), kHistLast);  // floor(γ^1396), the largest covered value
  EXPECT_EQ(hist_bucket(1'013'537'401'504u), kHistLast);  // beyond: counted in the last bucket
  EXPECT_EQ(hist_bucket(~std::uint64_t{0}), kHistLast);
}

TEST(HistogramBuckets, RepresentativeIsWithinOnePercentOfEveryValueInItsBucket) {
  // At both integer edges of every bucket. Rounding to a whole nanosecond adds up to 0.5 ns,
  // which below 3.3 µs can take a bucket's edge a little past 1% (58 ns is reported as 59).
  for (std::size_t i = 1; i < kHistBuckets; ++i) {
    const std::uint64_t lo = hist_upper_ns(i - 1) + 1;
    // The last bucket's real bound is all ones, which no single representative can approximate, so
    // the largest covered value stands as its edge.
    const std::uint64_t hi = i == kHistLast ? 1'013'537'401'503u : hist_upper_ns(i);
    // An empty bucket repeats the previous bound, which makes lo equal to hi + 1.
    if (lo > hi) continue;
    // The two edges are enough: below the representative the relative error is largest at lo,
    // above it at hi.
    for (const std::uint64_t v : {lo, hi}) {
      const double err = std::abs(static_cast<double>(hist_representative_ns(i)) - static_cast<double>(v));
      // For 58 reported as 59 the error is 1 and the limit is 0.58 + 0.5 = 1.08.
      ASSERT_LE(err, 0.01 * static_cast<double>(v) + 0.5) << "bucket " << i << " value " << v;
      if (v >= 3293) {
        ASSERT_LE(err, 0.01 * static_cast<double>(v)) << "bucket " << i << " value " << v;
      }
    }
  }
}

// The rank is counted from 1 and rounded up: n = 10 and per_mille = 990 give (9900 + 999) / 1000 =
// 10, the last element. The input must be sorted and not empty, and per_mille at least 1, or the
// rank is 0 and the index wraps.
std::uint64_t nearest_rank(std::vector<std::uint64_t>& sorted, std::uint32_t per_mille) {
  const std::size_t n = sorted.size();
  const std::size_t rank = (n * per_mille + 999) / 1000;
  return sorted[rank - 1];
}

struct Distribution {
  const char* name;
  // Distribution objects are built anew inside each call, so the generator passed by reference is
  // the only state that moves from one draw to the next.
  std::function<std::uint64_t(std::mt19937_64&)> draw;
};

// The limits come before the cast because converting a negative or too large double to an unsigned
// integer is undefined. The result is at least 1, so no zero comes from here, and the upper limit
// stays inside the covered range.
std::uint64_t clamp_ns(double v) {
  return v < 1.0 ? 1 : v > 1.0e12 ? 1'000'000'000'000u : static_cast<std::uint64_t>(v);
}

TEST(HistogramPercentiles, WithinOnePercentOfTheExactNearestRankQuantile) {
  const Distribution cases[] = {
      {"constant", [](std::mt19937_64&) { return std::uint64_t{25'000}; }},
      {"uniform 10µs-10ms",
       [](std::mt19937_64& r) { return std::uniform_int_distribution<std::uint64_t>(10'000, 10'000'000)(r); }},
      {"log-normal, median 50µs",
       [](std::mt19937_64& r) { return clamp_ns(std::lognormal_distribution<double>(std::log(50e3), 1.0)(r)); }},
      {"bimodal 20µs / 2ms",
       [](std::mt19937_64& r) {
         // With 80% of the samples in the low mode, p50 falls near 20 µs and p90 and above near 2
         // ms, so both modes are measured.
         const double centre = std::bernoulli_distribution(0.8)(r) ? 20e3 : 2e6;
         return clamp_ns(std::normal_distribution<double>(centre, centre / 20)(r));
       }},
      {"heavy tail: one in 10^4 at 5 s",
       [](std::mt19937_64& r) {
         // About 100 of the million samples are at 5 s, fewer than the 1000 above the p999 rank.
         // Only the 1000 per mille query reaches them.
         return std::uniform_int_distribution<int>(0, 9'999)(r) == 0
                    ? std::uint64_t{5'000'000'000}
                    : std::uniform_int_distribution<std::uint64_t>(20'000, 40'000)(r);
       }},
      {"bucket edges from 3.3µs up",
       [](std::mt19937_64& r) {
         // The added bit picks either a bucket's upper edge or the lowest value of the next
         // bucket, where the relative error is largest. Bucket 410 is the first that lies wholly
         // above 3292 ns.
         const std::size_t i = std::uniform_int_distribution<std::size_t>(410, kHistLast - 1)(r);
         return hist_upper_ns(i) + (r() & 1);
       }},
      {"1 ns and the largest covered value",
       [](std::mt19937_64& r) { return (r() & 1) != 0 ? std::uint64_t{1} : std::uint64_t{1'013'537'401'503}; }},
      {"one in 10^3 at 1 ns, the rest at the largest covered value",
       [](std::mt19937_64& r) {
         // All the percentiles asked for land on the large value, whose representative is about
         // 0.99% too low, close to the limit.
         return std::uniform_int_distribution<int>(0, 999)(r) == 0 ? std::uint64_t{1}
                                                                   : std::uint64_t{1'013'537'401'503};
       }},
  };
  constexpr std::size_t kSamples = 1'000'000;
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.name);
    // Seeding inside the loop keeps each case's samples independent of the order of the cases.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> samples(kSamples);
    auto h = std::make_unique<Histogram>();
    for (auto& v : samples) {
      v = d.draw(rng);
      h->add(v);
    }
    std::sort(samples.begin(), samples.end());
    double worst = 0;
    for (const std::uint32_t k : {kP50, kP90, kP99, kP999, 1000u}) {
      const double exact = static_cast<double>(nearest_rank(samples, k));
      const double got = static_cast<double>(h->percentile(k));
      // No half nanosecond is allowed here, since the quantiles compared are either 1 ns, which is
      // reported exactly, or above 3.3 µs.
      EXPECT_LE(std::abs(got - exact), 0.01 * exact) << "k=" << k << " exact=" << exact << " got=" << got;
      worst = std::max(worst, std::abs(got - exact) / exact);
    }
    // The figure itself, for the record: the largest relative error of p50 ... p100.
    std::printf("  %-58s worst relative error %.4f%%\n", d.name, 100 * worst);
  }
}

TEST(HistogramPercentiles, RankIsTheCeilingOfNTimesKOverAThousandWithZerosFirst) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> values;  // (value, how many)
    std::uint32_t per_mille;
    // percentile() returns a bucket's representative, so the cases keep to small values that are
    // reported as themselves. A value such as 58 would come back as 59.
    std::uint64_t expected;
  };
  // With 500 zeros and 500 sevens, rank 500 is the last zero and rank 501 the first seven.
  // Likewise 999 zeros still cover rank 999, while 998 leave it to the 40.
  const Case cases[] = {
      {{}, kP50, 0},
      {{{7, 1}}, kP50, 7},
      {{{7, 1}}, kP999, 7},
      {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}, kP50, 5},
      {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}, kP90, 9},
      // ⌈10·990/1000⌉ = 10: rounding the rank down would report 9.
      {{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}, kP99, 10},
      {{{0, 500}, {7, 500}}, kP50, 0},
      {{{0, 500}, {7, 500}}, 501, 7},
      {{{0, 999}, {40, 1}}, kP999, 0},
      {{{0, 998}, {40, 2}}, kP999, 40},
      // A count near 2^64 / 1000 must not overflow the rank.
      {{{30, std::uint64_t{1} << 60}, {40, std::uint64_t{1} << 60}}, kP50, 30},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (const auto& [v, n] : c.values) h.add(v, n);
    SCOPED_TRACE(::testing::Message() << "k=" << c.per_mille << " total=" << h.total());
    EXPECT_EQ(h.percentile(c.per_mille), c.expected);
  }
}

// About one sample in 50 is zero, which the histogram counts apart from its buckets. The rest are
// log-normal around 30 µs and at least 1. The same seed gives the same samples.
std::vector<std::uint64_t> mixed_samples(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> body(std::log(30e3), 1.5);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) x = rng() % 50 == 0 ? 0 : clamp_ns(body(rng));
  return v;
}

TEST(HistogramPercentiles, CountAtMostIsExactAtBucketBoundsAndNeverOver) {
  Histogram h;
  h.add(0, 2);
  h.add(1000, 4);  // bucket 349: 984 ... 1003
  h.add(1004, 8);  // bucket 350: 1004 ... 1023
  h.add(2'000'000, 16);
  // Guards the literals above: the cases below need the two values in neighbouring buckets.
  ASSERT_EQ(hist_bucket(1000) + 1, hist_bucket(1004));
  const std::uint64_t top = hist_upper_ns(hist_bucket(1004));
  struct Case {
    std::uint64_t le, expected;
  };
  // A bucket counts only once its whole range is at or below the limit: 1002 leaves out the four
  // samples of 1000, because their bucket runs to 1003. The counts are distinct powers of two, so
  // a total shows which buckets went in, as in 6 = 2 + 4.
  const Case cases[] = {
      {0, 2}, {1002, 2}, {1003, 6}, {top - 1, 6}, {top, 14}, {1'999'999, 14}, {~std::uint64_t{0}, 30},
  };
  for (const Case& c : cases) EXPECT_EQ(h.count_at_most(c.le), c.expected) << "le=" << c.le;
}

TEST(HistogramMerge, SumOfPartsEqualsTheHistogramOfTheUnionAlsoThroughTheSparseForm) {
  const auto samples = mixed_samples(200'000, 3);
  auto whole = std::make_unique<Histogram>();
  for (const auto v : samples) whole->add(v);

  constexpr std::size_t kParts = 7;
  std::vector<Histogram> parts(kParts);
  std::mt19937_64 rng(5);
  // Samples are scattered at random, so the parts overlap in their buckets and merging has to add
  // counts, not just copy them.
  for (const auto v : samples) parts[rng() % kParts].add(v);
  auto merged = std::make_unique<Histogram>();
  auto from_records = std::make_unique<Histogram>();
  for (const Histogram& p : parts) {
    merged->merge(p);
    const SparseHistogram s = to_sparse(p);
    ASSERT_TRUE(merge_sparse(s.index, s.count, *from_records));
  }
  EXPECT_EQ(*merged, *whole);
  from_records->zero = whole->zero;  // the sparse form leaves the zero count out
  EXPECT_EQ(*from_records, *whole);
  for (const std::uint32_t k : {kP50, kP90, kP99, kP999}) EXPECT_EQ(merged->percentile(k), whole->percentile(k));
}

TEST(HistogramSparse, OnlyBucketsWithSamplesAscendingAndMalformedArraysAreRefused) {
  Histogram h;
  h.add(0, 3);
  h.add(1, 2);
  h.add(1'000'000, 5);
  h.add(25'000, 1);
  h.add(~std::uint64_t{0}, 4);
  const SparseHistogram s = to_sparse(h);
  // The samples were added out of order, yet the indices must ascend. The three zeros have no
  // entry.
  const std::vector<std::uint32_t> want_index{0, static_cast<std::uint32_t>(hist_bucket(25'000)),
                                              static_cast<std::uint32_t>(hist_bucket(1'000'000)),
                                              static_cast<std::uint32_t>(kHistLast)};
  EXPECT_EQ(s.index, want_index);
  EXPECT_EQ(s.count, (std::vector<std::uint64_t>{2, 1, 5, 4}));
  EXPECT_TRUE(to_sparse(Histogram{}).index.empty());

  struct Bad {
    const char* why;
    std::vector<std::uint32_t> index;
    std::vector<std::uint64_t> count;
  };
  // Where the index is at fault, a valid entry comes first, so a merge that added counts while
  // still checking would leave a trace in the target.
  const Bad bad[] = {
      {"lengths differ", {1, 2}, {1}},
      {"index out of range", {1, static_cast<std::uint32_t>(kHistBuckets)}, {1, 1}},
      {"not ascending", {5, 3}, {1, 1}},
      {"repeated index", {5, 5}, {1, 1}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    Histogram into;
    // The target starts with a sample so that clearing it on refusal would show up as well as a
    // partial merge.
    into.add(25'000);
    const Histogram before = into;
    EXPECT_FALSE(merge_sparse(b.index, b.count, into));
    EXPECT_EQ(into, before);
  }
}

TEST(DistributionAccumulator, IntervalsAreDifferencesOfSumsAndAddUpToTheRun) {
  auto a = std::make_shared<SessionDistribution>();
  auto b = std::make_shared<SessionDistribution>();
  DistributionAccumulator acc({a, b});
  const auto samples = mixed_samples(30'000, 9);
  auto sum_of_intervals = std::make_unique<DistributionSums>();
  auto expected = std::make_unique<DistributionSums>();
  for (std::size_t tick = 0; tick < 3; ++tick) {
    auto want = std::make_unique<DistributionSums>();
    for (std::size_t k = tick * 10'000; k < (tick + 1) * 10'000; ++k) {
      // One session gets a third of the samples and the other the rest, so each interval must sum
      // over both.
      SessionDistribution& d = k % 3 == 0 ? *a : *b;
      // The added 1 keeps every round trip time above zero, while the delay variation keeps its
      // zeros and so covers the separate zero count.
      d.rtt.record(samples[k] + 1);
      d.ipdv.record(samples[k]);
      // A separate load and store is enough because a single thread writes this sum.
      d.ipdv_sum_ns.store(d.ipdv_sum_ns.load() + samples[k]);
      want->rtt.add(samples[k] + 1);
      want->ipdv.add(samples[k]);
      want->ipdv_sum_ns += samples[k];
    }
    const DistributionSums& got = acc.take();
    EXPECT_EQ(got.rtt, want->rtt) << "tick " << tick;
    EXPECT_EQ(got.ipdv, want->ipdv) << "tick " << tick;
    EXPECT_EQ(got.ipdv_sum_ns, want->ipdv_sum_ns) << "tick " << tick;
    sum_of_intervals->rtt.merge(got.rtt);
    expected->rtt.merge(want->rtt);
  }
  EXPECT_EQ(acc.take().rtt.total(), 0u) << "an interval without samples";
  auto run = std::make_unique<DistributionSums>();
  // This reads the totals since the start, not a difference. It matches the sum of the intervals
  // only if take() leaves the sessions' counters as they were.
  read_distributions({a, b}, *run);
  EXPECT_EQ(run->rtt, sum_of_intervals->rtt);
  EXPECT_EQ(run->rtt, expected->rtt);
}

TEST(DistributionAccumulator, ReadingWhileTheSessionWritesLosesAndRepeatsNothing) {
  // One writer thread, as a session is, and the statistics task reading meanwhile: every
  // sample lands in exactly one interval.
  auto d = std::make_shared<SessionDistribution>();
  DistributionAccumulator acc({d});
  constexpr std::uint64_t kSamples = 300'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t k = 0; k < kSamples; ++k) d->rtt.record(1 + k % 5'000'000);
    done.store(true);
  });
  auto seen = std::make_unique<Histogram>();
  bool finished = false;
  while (!finished) {
    // The flag must be read before take(). Once it reads true, all records happened before it, so
    // the take() that follows picks up the rest. Read afterwards, samples recorded between the two
    // calls would be missed.
    finished = done.load();
    seen->merge(acc.take().rtt);
  }
  writer.join();
  auto want = std::make_unique<Histogram>();
  for (std::uint64_t k = 0; k < kSamples; ++k) want->add(1 + k % 5'000'000);
  EXPECT_EQ(*seen, *want);
}

TEST(DistributionFigures, JitterIsTheMeanAbsoluteDelayVariationAndEmptyIsZero) {
  EXPECT_EQ(distribution_figures(DistributionSums{}), DistributionFigures{});
  auto s = std::make_unique<DistributionSums>();
  // The zero counts as a sample: the mean is 60 / 4 = 15, p50 has rank 2 and gives 10, and p99 has
  // rank ⌈3.96⌉ = 4 and gives 30.
  for (const std::uint64_t v : {0u, 10u, 20u, 30u}) {
    s->ipdv.add(v);
    s->ipdv_sum_ns += v;
  }
  s->rtt.add(25'000);
  const DistributionFigures f = distribution_figures(*s);
  EXPECT_EQ(f.jitter_ns, 15u);
  EXPECT_EQ(f.ipdv_p50_ns, 10u);
  EXPECT_EQ(f.ipdv_p99_ns, 30u);
  // With a single sample every percentile has rank 1, so the figures must agree. The value itself
  // may differ from 25'000 by the 1% of its bucket, 250 ns.
  EXPECT_EQ(f.rtt_p50_ns, f.rtt_p999_ns);
  EXPECT_LE(std::abs(static_cast<double>(f.rtt_p50_ns) - 25'000.0), 250.0);
}

}  // namespace
}  // namespace echovane::ringbuffer
