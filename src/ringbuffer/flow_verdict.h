#pragma once
// The per-flow verdict: which client session's path is losing or slow compared with the
// others. Each interval every flow is compared with the median of the flows that sent enough
// to be judged; a flow that stands out for two intervals in a row is degraded, and one that
// looks like the rest for two intervals in a row has recovered. Pure: no clock, no I/O, and
// all memory is taken when the verdict is made.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace echovane::ringbuffer {

// A flow is judged in an interval only when it sent at least this many Tracers in it.
inline constexpr std::uint64_t kVerdictMinSent = 10;
// Fewer judged flows than this give no median worth comparing with.
inline constexpr std::size_t kVerdictMinFlows = 3;
// Loss: the interval's loss ratio is at least 1 % and at least ten times the median ratio.
// Ratios are kept in parts per billion, so that the boundaries compare exactly.
inline constexpr std::uint64_t kRatioOne = 1'000'000'000;
inline constexpr std::uint64_t kLossFloorPpb = kRatioOne / 100;
inline constexpr std::uint64_t kLossFactor = 10;
// Delay: the interval's round trip exceeds 1.5 × the median + 200 µs (written as halves so
// that the comparison stays in integers), and so does its fastest round trip against the
// median of the fastest. A stall on a busy host delays a handful of one flow's samples and
// lifts its average alone; a slower path delays every sample, the fastest included.
inline constexpr std::uint64_t kDelayFactorHalves = 3;
inline constexpr std::uint64_t kDelayMarginNs = 200'000;
// Intervals in a row that it takes to become degraded, or to recover.
inline constexpr std::uint8_t kVerdictStreak = 2;

// What the verdict reads of one flow over one interval.
struct FlowSample {
  std::uint64_t sent = 0;    // Tracers sent in the interval
  std::uint64_t lost = 0;    // Tracers counted lost in the interval (slots reused unanswered)
  std::uint64_t rtt_ns = 0;  // the interval's round trip (average, or p50), ns; 0 = no sample
  std::uint64_t rtt_min_ns = 0;  // the interval's fastest round trip, ns; 0 = no sample

  friend bool operator==(const FlowSample&, const FlowSample&) = default;
};

// Why a flow became degraded, with the figures of the interval that decided it.
struct FlowReason {
  enum Kind : std::uint8_t { Loss, Delay } kind = Loss;
  std::uint64_t loss_ppb = 0;         // Loss: Δlost / Δsent in parts per billion, at most kRatioOne
  std::uint64_t median_loss_ppb = 0;  // Loss: the median of the judged flows' ratios
  std::uint64_t rtt_ns = 0;         // Delay: the flow's round trip
  std::uint64_t median_rtt_ns = 0;  // Delay: the median of the judged flows' round trips

  friend bool operator==(const FlowReason&, const FlowReason&) = default;
};

// A flow that changed state at this tick.
struct FlowChange {
  enum Kind : std::uint8_t { Degraded, Recovered } kind = Degraded;
  std::size_t flow = 0;  // index in spawn order (session number − 1)
  FlowReason reason;     // Degraded only

  friend bool operator==(const FlowChange&, const FlowChange&) = default;
};

// What one tick yields.
struct VerdictTick {
  // Set at the first interval of the run with fewer than kVerdictMinFlows judged flows: their
  // number, for the one line that says the verdict is off.
  std::optional<std::size_t> verdict_off;
  // State changes in flow order; valid until the next call of judge().
  std::span<const FlowChange> changes;
};

class FlowVerdict {
 public:
  // All memory for `flows` flows is taken here; judge() allocates nothing.
  explicit FlowVerdict(std::size_t flows);

  // Judges one interval; `samples[i]` is flow i's interval. Extra samples are ignored, missing
  // ones count as flows that sent nothing. An interval with too few judged flows takes no
  // verdict: degraded flows stay degraded and every run of intervals in a row starts again.
  VerdictTick judge(std::span<const FlowSample> samples) noexcept;

  // Whether flow i is degraded after the last judge(): 1 in its records from the tick of the
  // change to degraded up to the tick before the change back.
  bool degraded(std::size_t flow) const noexcept { return flow < state_.size() && state_[flow].degraded; }
  std::size_t flows() const noexcept { return state_.size(); }

 private:
  struct State {
    std::uint8_t met = 0;    // intervals in a row meeting a condition
    std::uint8_t clear = 0;  // intervals in a row meeting neither
    bool degraded = false;
  };
  std::vector<State> state_;
  std::vector<std::uint64_t> loss_scratch_;
  std::vector<std::uint64_t> rtt_scratch_;
  std::vector<std::uint64_t> min_scratch_;
  std::vector<FlowChange> changes_;
  bool off_reported_ = false;
};

// The median of `values` (the mean of the two middle ones, rounded down, for an even count);
// reorders them. 0 for none.
std::uint64_t median_of(std::span<std::uint64_t> values) noexcept;

// Δlost / Δsent in parts per billion, rounded down and capped at kRatioOne (losses counted in
// an interval can exceed its sends, since a loss is counted one window span after the send).
std::uint64_t loss_ppb(std::uint64_t lost, std::uint64_t sent) noexcept;

// "loss 100.0% against a median of 0.0%" or "rtt 1.25ms against a median of 61.20µs".
std::string reason_text(const FlowReason& reason);
// "path of flow 3 (40123->9002) degraded: loss 100.0% against a median of 0.0%"
std::string degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                             const FlowReason& reason);
// "path of flow 3 (40123->9002) recovered"
std::string recovered_message(std::size_t session, std::uint16_t local_port, std::uint16_t port);
// "per-flow verdict off: 2 flows, 3 needed"
std::string verdict_off_message(std::size_t judged_flows);

}  // namespace echovane::ringbuffer
