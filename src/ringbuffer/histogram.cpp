/*
 * Builds the bucket tables once, then adds, subtracts, ranks and packs histograms by walking them
 * in bucket order. Sessions count into live atomics; read_distributions sums those into plain
 * histograms, take() turns two successive sums into an interval, and distribution_figures reduces
 * a sum to percentiles and mean jitter. The add and merge functions accumulate into their target,
 * so a caller wanting a fresh sum must start from a zeroed one.
 */
#include "ringbuffer/histogram.h"

#include <algorithm>
#include <cmath>

#include "common/uint128.h"

namespace echovane::ringbuffer {
namespace hist_detail {
namespace {

// Built once before main. Long double keeps floor(γ^i) exact: no γ^i with 0 < i ≤ 1396 lies
// within 10^-4 of an integer (checked with exact rationals, γ = 51/50), and the error of
// powl there is below 10^-6.
Tables build_tables() noexcept {
  Tables t{};
  const long double gamma = 1.0L + static_cast<long double>(kHistGammaPpm) / 1e6L;
  for (std::size_t i = 0; i < kHistBuckets; ++i) {
    const long double g = std::pow(gamma, static_cast<long double>(i));
    t.upper[i] = static_cast<std::uint64_t>(std::floor(g));
    t.representative[i] = static_cast<std::uint64_t>(std::llround(2.0L * g / (gamma + 1.0L)));
  }
  // The top sub-ranges of the last octave start above floor(γ^kHistLast). With the maximum here
  // the search below still finds a bucket for them, and hist_bucket never steps past the last
  // index.
  t.upper[kHistLast] = ~std::uint64_t{0};
  for (int e = 0; e < kOctaves; ++e) {
    for (std::uint64_t m = 0; m < (1u << kSubrangeBits); ++m) {
      // The least integer of the sub-range [2^e·(1 + m/64), 2^e·(1 + (m+1)/64)).
      const std::uint64_t low =
          ((std::uint64_t{64} + m) << e) / 64 + ((((std::uint64_t{64} + m) << e) % 64) != 0 ? 1 : 0);
      // Bounds repeat while γ^i is small, and the search takes the first of equals: 1 goes to
      // bucket 0, while 2 goes to bucket 36, because γ^35 is still just under 2.
      const auto it = std::lower_bound(t.upper.begin(), t.upper.end(), low);
      t.first[static_cast<std::size_t>(e)][m] = static_cast<std::uint16_t>(it - t.upper.begin());
    }
  }
  return t;
}

}  // namespace

const Tables kTables = build_tables();

}  // namespace hist_detail

void Histogram::merge(const Histogram& other) noexcept {
  zero += other.zero;
  for (std::size_t i = 0; i < kHistBuckets; ++i) counts[i] += other.counts[i];
}

std::uint64_t Histogram::total() const noexcept {
  std::uint64_t n = zero;
  for (const std::uint64_t c : counts) n += c;
  return n;
}

std::uint64_t Histogram::percentile(std::uint32_t per_mille) const noexcept {
  const std::uint64_t n = total();
  if (n == 0) return 0;
  // Rounds up: 3 samples at 500 per mille give (1500 + 999) / 1000 = 2, the second smallest. 128
  // bits keep the product from wrapping for large n.
  const Uint128 rank = (static_cast<Uint128>(n) * per_mille + 999) / 1000;
  Uint128 seen = zero;
  if (seen >= rank) return 0;
  for (std::size_t i = 0; i < kHistBuckets; ++i) {
    seen += counts[i];
    if (seen >= rank) return hist_representative_ns(i);
  }
  // Reached only for a per_mille above 1000, whose rank exceeds the sample count.
  return hist_representative_ns(kHistLast);
}

std::uint64_t Histogram::count_at_most(std::uint64_t le_ns) const noexcept {
  std::uint64_t n = zero;
  // Stopping at the first larger bound is enough because the bounds never decrease. The last
  // bucket is included only when le_ns is 2^64 − 1.
  for (std::size_t i = 0; i < kHistBuckets && hist_upper_ns(i) <= le_ns; ++i) n += counts[i];
  return n;
}

void histogram_difference(const Histogram& now, const Histogram& before, Histogram& out) noexcept {
  const auto diff = [](std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; };
  out.zero = diff(now.zero, before.zero);
  for (std::size_t i = 0; i < kHistBuckets; ++i) out.counts[i] = diff(now.counts[i], before.counts[i]);
}

SparseHistogram to_sparse(const Histogram& h) {
  SparseHistogram s;
  for (std::size_t i = 0; i < kHistBuckets; ++i) {
    if (h.counts[i] == 0) continue;
    s.index.push_back(static_cast<std::uint32_t>(i));
    s.count.push_back(h.counts[i]);
  }
  return s;
}

bool merge_sparse(std::span<const std::uint32_t> index, std::span<const std::uint64_t> count,
                  Histogram& into) noexcept {
  if (index.size() != count.size()) return false;
  // Checks everything before adding anything, so a refusal leaves `into` untouched. A repeated
  // index such as {3, 3} is refused too.
  for (std::size_t k = 0; k < index.size(); ++k) {
    if (index[k] >= kHistBuckets || (k > 0 && index[k] <= index[k - 1])) return false;
  }
  for (std::size_t k = 0; k < index.size(); ++k) into.counts[index[k]] += count[k];
  return true;
}

// Each load is atomic but the whole is no snapshot: samples recorded during the loop may be seen
// in part.
void LiveHistogram::add_to(Histogram& out) const noexcept {
  out.zero += zero_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kHistBuckets; ++i) out.counts[i] += counts_[i].load(std::memory_order_relaxed);
}

DistributionFigures distribution_figures(const DistributionSums& s) noexcept {
  DistributionFigures f;
  f.rtt_p50_ns = s.rtt.percentile(kP50);
  f.rtt_p90_ns = s.rtt.percentile(kP90);
  f.rtt_p99_ns = s.rtt.percentile(kP99);
  f.rtt_p999_ns = s.rtt.percentile(kP999);
  f.ipdv_p50_ns = s.ipdv.percentile(kP50);
  f.ipdv_p99_ns = s.ipdv.percentile(kP99);
  const std::uint64_t pairs = s.ipdv.total();
  // Integer division drops the fraction: a sum of 10 ns over 4 pairs gives 2.
  f.jitter_ns = pairs == 0 ? 0 : s.ipdv_sum_ns / pairs;
  return f;
}

void add_session_distribution(const SessionDistribution& d, DistributionSums& out) noexcept {
  d.rtt.add_to(out.rtt);
  d.ipdv.add_to(out.ipdv);
  out.ipdv_sum_ns += d.ipdv_sum_ns.load(std::memory_order_relaxed);
}

void read_distributions(const DistributionList& sessions, DistributionSums& out) noexcept {
  out = DistributionSums{};
  for (const auto& d : sessions) add_session_distribution(*d, out);
}

// Shared ownership keeps a finished session's counts readable, so the sums don't drop when it
// ends.
DistributionAccumulator::DistributionAccumulator(DistributionList sessions) : sessions_(std::move(sessions)) {}

const DistributionSums& DistributionAccumulator::take() noexcept {
  read_distributions(sessions_, *now_);
  histogram_difference(now_->rtt, previous_->rtt, interval_->rtt);
  histogram_difference(now_->ipdv, previous_->ipdv, interval_->ipdv);
  interval_->ipdv_sum_ns = now_->ipdv_sum_ns >= previous_->ipdv_sum_ns ? now_->ipdv_sum_ns - previous_->ipdv_sum_ns : 0;
  // Makes this reading the next baseline without copying; the old baseline is reset by the next
  // read. The returned interval is overwritten by the next call.
  std::swap(previous_, now_);
  return *interval_;
}

}  // namespace echovane::ringbuffer
