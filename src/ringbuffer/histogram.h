#pragma once
// Round-trip and delay-variation distributions: logarithmic buckets that grow by γ = 1.02, so
// that one representative value per bucket is within 1% of every value in it, and histograms
// of many sessions, intervals or machines merge exactly by adding counts.
//
// Bucket i holds the values v (ns) with γ^(i−1) < v ≤ γ^i; its representative value is
// 2·γ^i / (γ + 1) rounded to the nearest nanosecond (the harmonic mean of its bounds). A value
// of 0 has a count of its own. Buckets 0 ... kHistLast cover 1 ns to floor(γ^kHistLast) ns
// (just over 1000 s); anything larger is counted in the last bucket.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace echovane::ringbuffer {

inline constexpr std::uint64_t kHistGammaPpm = 20'000;  // γ − 1, in millionths
inline constexpr std::size_t kHistBuckets = 1397;       // γ^1395 < 10^12 ≤ γ^1396
inline constexpr std::size_t kHistLast = kHistBuckets - 1;

namespace hist_detail {
// The bucket of an integer comes from its binary exponent and the six bits below its leading
// one: a sub-range of one 64th of an octave is narrower than a bucket (1/64 < γ − 1), so it
// meets at most two buckets, and one comparison with the first one's upper bound decides.
inline constexpr int kSubrangeBits = 6;
inline constexpr int kOctaves = 40;  // 2^40 > floor(γ^kHistLast): beyond is the last bucket
struct Tables {
  std::array<std::uint64_t, kHistBuckets> upper;                              // floor(γ^i); the last: 2^64 − 1
  std::array<std::uint64_t, kHistBuckets> representative;                     // round(2·γ^i / (γ + 1))
  std::array<std::array<std::uint16_t, 1 << kSubrangeBits>, kOctaves> first;  // bucket of a sub-range's least integer
};
extern const Tables kTables;
}  // namespace hist_detail

// The bucket of v ≥ 1 ns.
inline std::size_t hist_bucket(std::uint64_t v) noexcept {
  const int lz = std::countl_zero(v);
  const int octave = 63 - lz;
  if (octave >= hist_detail::kOctaves) return kHistLast;
  const auto sub = static_cast<std::size_t>(((v << lz) >> (63 - hist_detail::kSubrangeBits)) &
                                            ((1u << hist_detail::kSubrangeBits) - 1));
  const std::size_t i = hist_detail::kTables.first[static_cast<std::size_t>(octave)][sub];
  return i + (v > hist_detail::kTables.upper[i] ? 1 : 0);
}

// The largest integer in bucket i (2^64 − 1 for the last): the bound a cumulative count
// "values ≤ bound" ends at, as a Prometheus histogram's "le" needs.
inline std::uint64_t hist_upper_ns(std::size_t i) noexcept { return hist_detail::kTables.upper[i]; }
inline std::uint64_t hist_representative_ns(std::size_t i) noexcept { return hist_detail::kTables.representative[i]; }

// Per mille ranks of the reported percentiles.
inline constexpr std::uint32_t kP50 = 500, kP90 = 900, kP99 = 990, kP999 = 999;

// A plain histogram: the statistics task's sums, a record's buckets, a fleet's merge.
struct Histogram {
  std::uint64_t zero = 0;                            // samples of exactly 0 ns
  std::array<std::uint64_t, kHistBuckets> counts{};  // samples per bucket

  void add(std::uint64_t v, std::uint64_t n = 1) noexcept {
    if (v == 0) {
      zero += n;
    } else {
      counts[hist_bucket(v)] += n;
    }
  }
  void merge(const Histogram& other) noexcept;
  std::uint64_t total() const noexcept;
  // The representative of the first bucket (the zero count first) at which the cumulative
  // count reaches ⌈N·k / 1000⌉; 0 without samples.
  std::uint64_t percentile(std::uint32_t per_mille) const noexcept;
  // Samples of at most `le_ns` (the zero count included), counting a bucket only when all of
  // it is at most `le_ns`: exact at every hist_upper_ns(i), otherwise short by part of one
  // bucket. What a cumulative "le" bucket of a Prometheus histogram reports.
  std::uint64_t count_at_most(std::uint64_t le_ns) const noexcept;

  friend bool operator==(const Histogram&, const Histogram&) = default;
};

// counts[i] − before.counts[i] for every bucket (0 where a reading went backwards).
void histogram_difference(const Histogram& now, const Histogram& before, Histogram& out) noexcept;

// The buckets that hold samples, ascending, as a record carries them; the zero count is not
// part of it (a round trip is never 0).
struct SparseHistogram {
  std::vector<std::uint32_t> index;
  std::vector<std::uint64_t> count;

  friend bool operator==(const SparseHistogram&, const SparseHistogram&) = default;
};
SparseHistogram to_sparse(const Histogram& h);
// Adds a record's buckets to `into`; false (and nothing added) when the arrays differ in
// length, an index is out of range or the indexes do not ascend.
bool merge_sparse(std::span<const std::uint32_t> index, std::span<const std::uint64_t> count, Histogram& into) noexcept;

// A histogram with one writer (the session) and readers on other threads. With one writer a
// relaxed load and store make an exact count; readers see every bucket atomically.
class LiveHistogram {
 public:
  void record(std::uint64_t v) noexcept {
    std::atomic<std::uint64_t>& c = v == 0 ? zero_ : counts_[hist_bucket(v)];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Adds the current counts to `out`, bucket by bucket.
  void add_to(Histogram& out) const noexcept;

 private:
  std::atomic<std::uint64_t> zero_{0};
  std::array<std::atomic<std::uint64_t>, kHistBuckets> counts_{};
};

// The distribution counters of one session, allocated when it starts and only when
// percentiles are asked for. The window is the only writer.
struct alignas(64) SessionDistribution {
  LiveHistogram rtt;                          // every round-trip sample, ns
  LiveHistogram ipdv;                         // |rtt(s+1) − rtt(s)| of every completed pair, ns
  std::atomic<std::uint64_t> ipdv_sum_ns{0};  // sum of those |IPDV| values
};

// The figures a record reports, ns; 0 where there was no sample.
struct DistributionFigures {
  std::uint64_t rtt_p50_ns = 0;
  std::uint64_t rtt_p90_ns = 0;
  std::uint64_t rtt_p99_ns = 0;
  std::uint64_t rtt_p999_ns = 0;
  std::uint64_t ipdv_p50_ns = 0;
  std::uint64_t ipdv_p99_ns = 0;
  std::uint64_t jitter_ns = 0;  // mean |IPDV|

  friend bool operator==(const DistributionFigures&, const DistributionFigures&) = default;
};

// A set of sessions' distributions summed: an interval's or a whole run's.
struct DistributionSums {
  Histogram rtt;
  Histogram ipdv;
  std::uint64_t ipdv_sum_ns = 0;
};
DistributionFigures distribution_figures(const DistributionSums& s) noexcept;

using DistributionList = std::vector<std::shared_ptr<const SessionDistribution>>;

// Every session's counts so far, summed: the run's histograms, for the final record and for
// anything else that reports the run (a metrics endpoint), from any thread.
void read_distributions(const DistributionList& sessions, DistributionSums& out) noexcept;
// Adds one session's counts so far to `out`.
void add_session_distribution(const SessionDistribution& session, DistributionSums& out) noexcept;

// The statistics task's distribution state: the sums read at the previous tick, so that an
// interval's histogram is the difference of two sums. Summing before differencing equals
// differencing per session (each session's counts only grow), so the state does not grow
// with the number of sessions.
class DistributionAccumulator {
 public:
  explicit DistributionAccumulator(DistributionList sessions);

  // Reads every session and returns the interval since the previous call (or since the start).
  const DistributionSums& take() noexcept;

 private:
  DistributionList sessions_;
  std::unique_ptr<DistributionSums> previous_ = std::make_unique<DistributionSums>();
  std::unique_ptr<DistributionSums> now_ = std::make_unique<DistributionSums>();
  std::unique_ptr<DistributionSums> interval_ = std::make_unique<DistributionSums>();
};

}  // namespace echovane::ringbuffer
