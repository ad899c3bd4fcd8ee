/*
 * Picks out flows whose loss or delay stands apart from the group in an interval. A first pass
 * over the samples gathers loss ratios and round trips for the medians; a second compares each
 * flow with them and moves its streak counters. Those counters and the degraded flag carry over
 * between calls, so intervals must be judged in order, while the scratch vectors are refilled
 * every time. The text functions only format results.
 */
#include "ringbuffer/flow_verdict.h"

#include <algorithm>

#include <fmt/format.h>

#include "report/record.h"

namespace echovane::ringbuffer {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// Both ratios are at most kRatioOne, so ten times the median cannot overflow.
bool loss_condition(std::uint64_t ppb, std::uint64_t median_ppb) noexcept {
  // With a median of 0 the 1% floor decides alone; with a median of 0.2% a flow needs at least 2%.
  return ppb >= kLossFloorPpb && ppb >= median_ppb * kLossFactor;
}

bool delay_condition(std::uint64_t rtt_ns, std::uint64_t median_ns) noexcept {
  // Both sides are doubled: with a median of 100,000 ns the right side is 700,000, so a round trip
  // must exceed 350,000 ns. Saturation keeps huge inputs from wrapping to a small value.
  return saturating_mul(rtt_ns, 2) >
         saturating_add(saturating_mul(median_ns, kDelayFactorHalves), 2 * kDelayMarginNs);
}

std::string percent_text(std::uint64_t ppb) {
  return fmt::format("{:.1f}%", static_cast<double>(ppb) / static_cast<double>(kRatioOne / 100));
}

}  // namespace

std::uint64_t median_of(std::span<std::uint64_t> values) noexcept {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  // Selection leaves nothing larger before mid, so for an even count the lower middle is the
  // maximum of that front part: {5, 1, 9, 3} gives 5 and 3, hence 4.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const std::uint64_t upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const std::uint64_t lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  // Adding half the gap avoids the overflow that lower + upper could cause.
  return lower + (upper - lower) / 2;
}

std::uint64_t loss_ppb(std::uint64_t lost, std::uint64_t sent) noexcept {
  if (sent == 0) return 0;
  if (lost >= sent) return kRatioOne;
  // The product fits in 64 bits up to this bound: 3 lost of 1000 sent gives 3,000,000 ppb.
  if (lost <= kMax / kRatioOne) return lost * kRatioOne / sent;
  // Beyond any interval's count; a double keeps nine digits, and the ratio stays under one.
  const double ratio = static_cast<double>(lost) / static_cast<double>(sent);
  // Rounding could lift a ratio just under one to one, hence the cap below total loss.
  return std::min(static_cast<std::uint64_t>(ratio * static_cast<double>(kRatioOne)), kRatioOne - 1);
}

FlowVerdict::FlowVerdict(std::size_t flows) : state_(flows) {
  // One judge() adds at most one entry per flow to each vector, so push_back never has to
  // reallocate.
  loss_scratch_.reserve(flows);
  rtt_scratch_.reserve(flows);
  min_scratch_.reserve(flows);
  changes_.reserve(flows);
}

VerdictTick FlowVerdict::judge(std::span<const FlowSample> samples) noexcept {
  const auto sample = [&samples](std::size_t i) { return i < samples.size() ? samples[i] : FlowSample{}; };
  changes_.clear();
  loss_scratch_.clear();
  rtt_scratch_.clear();
  min_scratch_.clear();
  for (std::size_t i = 0; i < state_.size(); ++i) {
    const FlowSample s = sample(i);
    if (s.sent < kVerdictMinSent) continue;
    loss_scratch_.push_back(loss_ppb(s.lost, s.sent));
    if (s.rtt_ns != 0) rtt_scratch_.push_back(s.rtt_ns);
    if (s.rtt_min_ns != 0) min_scratch_.push_back(s.rtt_min_ns);
  }

  VerdictTick out;
  if (loss_scratch_.size() < kVerdictMinFlows) {
    // The flag is never cleared, so a later shortage of judged flows is not reported again.
    if (!off_reported_) out.verdict_off = loss_scratch_.size();
    off_reported_ = true;
    for (State& st : state_) st.met = st.clear = 0;
    return out;
  }
  const std::uint64_t median_loss = median_of(loss_scratch_);
  // A flow that lost everything has no round trip; the delay median needs as many samples as
  // the verdict needs flows.
  const bool rtt_judged = rtt_scratch_.size() >= kVerdictMinFlows && min_scratch_.size() >= kVerdictMinFlows;
  const std::uint64_t median_rtt = rtt_judged ? median_of(rtt_scratch_) : 0;
  const std::uint64_t median_min = rtt_judged ? median_of(min_scratch_) : 0;

  for (std::size_t i = 0; i < state_.size(); ++i) {
    const FlowSample s = sample(i);
    std::optional<FlowReason> reason;
    // A flow that sent too little keeps an empty reason and so advances its clear streak like one
    // that matched the rest.
    if (s.sent >= kVerdictMinSent) {
      const std::uint64_t ppb = loss_ppb(s.lost, s.sent);
      // Loss is tested first, so a flow meeting both conditions reports loss.
      if (loss_condition(ppb, median_loss)) {
        reason = FlowReason{.kind = FlowReason::Loss, .loss_ppb = ppb, .median_loss_ppb = median_loss};
      } else if (rtt_judged && s.rtt_ns != 0 && delay_condition(s.rtt_ns, median_rtt) &&
                 delay_condition(s.rtt_min_ns, median_min)) {
        reason = FlowReason{.kind = FlowReason::Delay, .rtt_ns = s.rtt_ns, .median_rtt_ns = median_rtt};
      }
    }
    State& st = state_[i];
    if (reason) {
      st.clear = 0;
      // The cap stops the byte from wrapping on a long streak. The flow turns degraded when met
      // reaches 2; a third such interval leaves it at 2 and adds no change.
      st.met = static_cast<std::uint8_t>(std::min<int>(st.met + 1, kVerdictStreak));
      if (!st.degraded && st.met >= kVerdictStreak) {
        st.degraded = true;
        changes_.push_back(FlowChange{FlowChange::Degraded, i, *reason});
      }
    } else {
      st.met = 0;
      st.clear = static_cast<std::uint8_t>(std::min<int>(st.clear + 1, kVerdictStreak));
      if (st.degraded && st.clear >= kVerdictStreak) {
        st.degraded = false;
        changes_.push_back(FlowChange{FlowChange::Recovered, i, {}});
      }
    }
  }
  // Taken after the loop, since the span fixes its length here.
  out.changes = changes_;
  return out;
}

std::string reason_text(const FlowReason& r) {
  if (r.kind == FlowReason::Loss) {
    return fmt::format("loss {} against a median of {}", percent_text(r.loss_ppb), percent_text(r.median_loss_ppb));
  }
  return fmt::format("rtt {} against a median of {}", report::round_trip_text(r.rtt_ns), report::round_trip_text(r.median_rtt_ns));
}

std::string degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                             const FlowReason& reason) {
  return fmt::format("path of flow {} ({}->{}) degraded: {}", session, local_port, port, reason_text(reason));
}

std::string recovered_message(std::size_t session, std::uint16_t local_port, std::uint16_t port) {
  return fmt::format("path of flow {} ({}->{}) recovered", session, local_port, port);
}

std::string verdict_off_message(std::size_t judged_flows) {
  return fmt::format("per-flow verdict off: {} flows, {} needed", judged_flows, kVerdictMinFlows);
}

}  // namespace echovane::ringbuffer
