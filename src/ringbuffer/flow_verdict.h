#pragma once
// The per-flow verdict: which client session's path is losing or slow compared with the
// others. Each interval every flow is compared with the healthy flows among those that sent
// enough to be judged: the best tenth of them by the figure compared (at least one flow), so
// that a bad path stands out whatever share of the flows it carries, as long as one flow
// crosses a healthy path. For loss the healthy flows are ranked by, and give, their loss over
// a window of their last intervals, and a flow stands out when its interval and its window
// both do.
// A flow that stands out for two intervals in a row is degraded, and one that looks like the
// healthy flows for two intervals in a row has recovered. When the healthy flows themselves
// lose, no path can be singled out and the verdict says so instead.
// Pure: no clock, no I/O, and all memory is taken when the verdict is made.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace echovane::ringbuffer {

// A flow is judged in an interval only when it sent at least this many Tracers in it.
inline constexpr std::uint64_t kVerdictMinSent = 10;
// Fewer judged flows than this give no healthy flows worth comparing with.
inline constexpr std::size_t kVerdictMinFlows = 3;
// The healthy flows of a figure are this share of the judged flows with the lowest values, at
// least one; their reference is the highest value among them. A single best flow would be
// the luckiest of many noisy ones; a tenth keeps the reference on a healthy path as long as a
// tenth of the flows cross one.
inline constexpr std::size_t kHealthyShare = 10;  // one in this many
// Loss: the interval's loss ratio, and the flow's ratio over its window, are each at least 1 %
// and at least ten times the healthy flows' over theirs.
// When the healthy flows themselves lose at least 1 %, every path is losing: no flow is
// flagged, and the verdict reports the network instead. Ratios are kept in parts per billion,
// so that the boundaries compare exactly.
inline constexpr std::uint64_t kRatioOne = 1'000'000'000;
inline constexpr std::uint64_t kLossFloorPpb = kRatioOne / 100;
inline constexpr std::uint64_t kLossFactor = 10;
// The healthy flows' loss is taken over a window of each flow's last intervals, not over one:
// at 64 Tracers an interval, a path losing 2 % loses none in a quarter of its intervals, so
// among 32 flows on it a tenth lost none in most intervals, and against their 0 any flow that
// lost one Tracer stood out. A flow's window is its fewest last intervals that hold at least
// kVerdictWindowTracers of its Tracers, at most kVerdictWindowIntervals of them (in a run's
// first intervals, what there is): a thousand, so that one Tracer lost in it is a tenth of the
// 1 % floor (a window that lost none is compared as if it had lost one). A flow's own window
// shows a fault on its path within a few intervals: a black hole at once, 5 % of 64 a second
// in three. The windows also decide whether every flow is losing, so that state lasts as long
// as they hold the loss. A high rate fills a window in one interval, and the verdict then
// reads each interval alone.
inline constexpr std::uint64_t kVerdictWindowTracers = kLossFactor * kRatioOne / kLossFloorPpb;
inline constexpr std::size_t kVerdictWindowIntervals = 16;
// A degraded flow losing at least 90 % in an interval loses everything: a black hole, give or
// take the few Tracers whose loss a tick boundary moves into the next interval. Below it, the
// flow loses some; a change between the two is a change of its fault. The ratio tells, not
// whether replies came: the interval after a black hole ends has replies again but still
// counts the window before it as lost.
inline constexpr std::uint64_t kLossAllPpb = kRatioOne / 10 * 9;
// Delay: the interval's round trip exceeds 1.5 × the healthy flows' + 200 µs (written as
// halves so that the comparison stays in integers), and so does its fastest round trip against
// the healthy flows' fastest. A stall on a busy host delays a handful of one flow's samples and
// lifts its average alone; a slower path delays every sample, the fastest included. Round
// trips are read over the interval alone: an average or p50 of an interval's replies does not
// jump between 0 and a value as a count of a few lost Tracers does, and the margin and the
// fastest round trip already keep noise from standing out.
inline constexpr std::uint64_t kDelayFactorHalves = 3;
inline constexpr std::uint64_t kDelayMarginNs = 200'000;
// Intervals in a row that it takes to become degraded, to recover, to change the reason of a
// degraded flow, and to begin or end the state in which every flow is losing.
inline constexpr std::uint8_t kVerdictStreak = 2;

// What the verdict reads of one flow over one interval.
struct FlowSample {
  std::uint64_t sent = 0;        // Tracers sent in the interval
  std::uint64_t lost = 0;        // Tracers counted lost in the interval (slots reused unanswered)
  std::uint64_t rtt_ns = 0;      // the interval's round trip (average, or p50), ns; 0 = no sample
  std::uint64_t rtt_min_ns = 0;  // the interval's fastest round trip, ns; 0 = no sample

  friend bool operator==(const FlowSample&, const FlowSample&) = default;
};

// Which round trip FlowSample::rtt_ns carries, and so which one a delay reason names.
enum class RttFigure : std::uint8_t { Average, P50 };

// Why a flow is degraded, with the figures of the interval that decided it.
struct FlowReason {
  enum Kind : std::uint8_t { Loss, Delay } kind = Loss;
  std::uint64_t loss_ppb = 0;             // Loss: Δlost / Δsent in parts per billion, at most kRatioOne
  std::uint64_t healthy_loss_ppb = 0;     // Loss: the healthy flows' ratio
  std::uint64_t rtt_ns = 0;               // Delay: the flow's round trip
  std::uint64_t healthy_rtt_ns = 0;       // Delay: the healthy flows' round trip
  RttFigure figure = RttFigure::Average;  // Delay: what the two round trips are

  friend bool operator==(const FlowReason&, const FlowReason&) = default;
};

// A flow that changed state at this tick. A degraded flow's fault changes when it loses
// nearly everything (kLossAllPpb) where it lost some, or the reverse, or when loss gives way
// to delay, or the reverse: a black hole is another fault than a lossy link.
struct FlowChange {
  enum Kind : std::uint8_t { Degraded, StillDegraded, Recovered } kind = Degraded;
  std::size_t flow = 0;  // index in spawn order (session number − 1)
  FlowReason reason;     // Degraded and StillDegraded: the new reason

  friend bool operator==(const FlowChange&, const FlowChange&) = default;
};

// What one tick yields.
struct VerdictTick {
  // Set at the first interval of the run with fewer than kVerdictMinFlows judged flows: their
  // number, for the one line that says the verdict is off.
  std::optional<std::size_t> verdict_off;
  // Set at the tick at which the healthy flows have lost at least 1 % for two intervals in a
  // row: their loss ratio over their window, in parts per billion.
  std::optional<std::uint64_t> every_flow_degraded;
  // Set at the tick at which that has ended: two intervals in a row below 1 %.
  bool every_flow_degraded_ended = false;
  // State changes in flow order; valid until the next call of judge().
  std::span<const FlowChange> changes;
};

class FlowVerdict {
 public:
  // All memory for `flows` flows is taken here; judge() allocates nothing. `figure` says what
  // the samples' rtt_ns is.
  explicit FlowVerdict(std::size_t flows, RttFigure figure = RttFigure::Average);

  // Judges one interval; `samples[i]` is flow i's interval. Extra samples are ignored, missing
  // ones count as flows that sent nothing. An interval with too few judged flows, or in which
  // the healthy flows lose at least 1 % over their window, takes no verdict on any flow:
  // degraded flows stay degraded and every flow's run of intervals in a row starts again. Every
  // interval goes into the flows' windows, judged or not.
  VerdictTick judge(std::span<const FlowSample> samples) noexcept;

  // Whether flow i is degraded after the last judge(): 1 in its records from the tick of the
  // change to degraded up to the tick before the change back.
  bool degraded(std::size_t flow) const noexcept { return flow < state_.size() && state_[flow].degraded; }
  std::size_t flows() const noexcept { return state_.size(); }

 private:
  // What kind of fault a reason shows; a degraded flow reports a change of it.
  enum class Fault : std::uint8_t { SomeLoss, AllLost, Delay };
  struct State {
    std::uint8_t met = 0;      // intervals in a row meeting a condition
    std::uint8_t clear = 0;    // intervals in a row meeting neither
    std::uint8_t changed = 0;  // degraded: intervals in a row showing `next`, another fault
    bool degraded = false;
    Fault fault = Fault::SomeLoss;  // degraded: the fault last reported
    Fault next = Fault::SomeLoss;
  };
  // A flow's loss over its window.
  struct WindowLoss {
    std::uint64_t ppb = 0;
    std::uint64_t sent = 0;
  };
  void no_verdict() noexcept;
  void update(std::size_t flow, const std::optional<FlowReason>& reason, Fault fault) noexcept;
  void record(std::span<const FlowSample> samples) noexcept;
  WindowLoss window_loss(std::size_t flow) const noexcept;

  std::vector<State> state_;
  RttFigure figure_;
  // Each flow's last kVerdictWindowIntervals intervals: flow i's at i × kVerdictWindowIntervals
  // + slot; the newest interval is in the slot before slot_.
  std::vector<std::uint64_t> window_sent_;
  std::vector<std::uint64_t> window_lost_;
  std::size_t slot_ = 0;
  std::size_t filled_ = 0;  // intervals the windows hold
  std::vector<WindowLoss> loss_scratch_;
  std::vector<std::uint64_t> rtt_scratch_;
  std::vector<std::uint64_t> min_scratch_;
  std::vector<FlowChange> changes_;
  bool off_reported_ = false;
  std::uint8_t losing_ = 0;      // intervals in a row in which the healthy flows lost ≥ 1 %
  std::uint8_t not_losing_ = 0;  // intervals in a row in which they did not
  bool every_flow_degraded_ = false;
};

// Localisation: which hop the degraded flows share. Every hop address of the known paths gets
// two counts, the degraded flows whose path holds it and the healthy flows whose path holds
// it; the suspects are the hops that every degraded flow passes and that the fewest healthy
// flows pass, the `excluded` addresses (the server's, the client's own) left out. A degraded
// flow with "*" at a place where the hop stands in another degraded flow's path counts as
// passing it (the hop did not answer that flow's probe); a healthy flow passes a hop only when
// its path names it. When some healthy flow passes every such hop, nothing singles a hop out:
// no suspect, and `healthy_passes_all` says so.
struct Suspect {
  std::string hop;
  std::size_t degraded_flows = 0;  // degraded flows passing it
  std::size_t degraded_total = 0;  // degraded flows whose path is known
  std::size_t healthy_flows = 0;   // healthy flows passing it
  std::size_t healthy_total = 0;   // healthy flows whose path is known

  friend bool operator==(const Suspect&, const Suspect&) = default;
};
struct Localisation {
  std::vector<Suspect> suspects;  // in the order of first appearance in the degraded paths
  bool healthy_passes_all = false;
};
// `paths[i]` is flow i's last path (empty: not traced yet), `degraded[i]` its verdict. None
// when no flow is degraded or a degraded flow's path is not known yet.
std::optional<Localisation> localise(std::span<const std::vector<std::string>> paths, std::span<const bool> degraded,
                                     std::span<const std::string> excluded);
// "suspect hop 198.18.2.1: on the path of 12 of 12 degraded flows and 0 of 20 healthy flows"
std::string suspect_message(const Suspect& s);
// "suspect hop 198.18.2.1 cleared"
std::string suspect_cleared_message(std::string_view hop);
// "no suspect hop: a healthy flow passes every hop that the degraded flows share"
std::string no_suspect_message();

// The healthy flows' value of one figure: the highest among the lowest tenth of `values` (at
// least one value), that is the k-th lowest with k = max(1, size / 10); reorders them. 0 for
// none.
std::uint64_t healthy_of(std::span<std::uint64_t> values) noexcept;

// Δlost / Δsent in parts per billion, rounded down and capped at kRatioOne (losses counted in
// an interval can exceed its sends, since a loss is counted one window span after the send).
std::uint64_t loss_ppb(std::uint64_t lost, std::uint64_t sent) noexcept;

// "loss 100.0% against 0.0% for the healthy flows", "rtt 1.25ms against 61.20µs for the
// healthy flows", or with percentiles "p50 1.25ms against 61.44µs for the healthy flows".
std::string reason_text(const FlowReason& reason);
// "path of flow 3 (40123->9002) degraded: loss 100.0% against 0.0% for the healthy flows"
std::string degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                             const FlowReason& reason);
// "path of flow 3 (40123->9002) still degraded: loss 100.0% against 0.0% for the healthy flows"
std::string still_degraded_message(std::size_t session, std::uint16_t local_port, std::uint16_t port,
                                   const FlowReason& reason);
// "path of flow 3 (40123->9002) recovered"
std::string recovered_message(std::size_t session, std::uint16_t local_port, std::uint16_t port);
// "per-flow verdict off: 2 flows, 3 needed"
std::string verdict_off_message(std::size_t judged_flows);
// "every flow is degraded: loss 5.2%"
std::string every_flow_degraded_message(std::uint64_t healthy_loss_ppb);
// "every flow is degraded: ended"
std::string every_flow_degraded_ended_message();

}  // namespace echovane::ringbuffer
