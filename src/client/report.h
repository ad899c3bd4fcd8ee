#pragma once
// The client's statistics: reading the sessions' counters, the per-interval differences and
// round-trip figures (plain functions), the client's record table, and its records (the run's
// and, per flow, "flow" records), which the sinks render as JSON records, interval lines,
// final summary and metrics. No I/O here; the window, the distributions and the per-flow
// verdict it reads are ringbuffer/'s.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/extended.h"
#include "client/path_trace.h"
#include "common/stamp_source.h"
#include "report/pipeline.h"
#include "report/record.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/flow_verdict.h"
#include "ringbuffer/histogram.h"

namespace echovane::client {

// The counters that snapshots report, cumulative or per interval (stamp_fallback only with
// kernel stamps).
using ClientTotals = ringbuffer::ClientCounterSet<std::uint64_t>;

// One session's counters as read at a tick (each field read atomically on its own).
struct SessionReading {
  ClientTotals totals;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum_ns = 0;
  // --extended: replies timed with a server report, and their turnaround and net sums.
  std::uint64_t extended_count = 0;
  std::uint64_t turnaround_sum_ns = 0;
  std::uint64_t rtt_net_sum_ns = 0;
  // --one-way: replies with one-way delays, and their sums (int64_t in two's complement).
  std::uint64_t owd_count = 0;
  std::uint64_t owd_forward_sum_ns = 0;
  std::uint64_t owd_reverse_sum_ns = 0;
};

// Round-trip figures of a record, ns; 0 when there was no sample.
struct RttFigures {
  std::uint64_t avg_ns = 0;
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;

  friend bool operator==(const RttFigures&, const RttFigures&) = default;
};

// What the reflector's reports give a record (--extended), ns; 0 when there was no sample.
// rtt_net is each round trip minus its turnaround: the network's share.
struct ExtendedFigures {
  std::uint64_t turnaround_avg_ns = 0;
  std::uint64_t turnaround_max_ns = 0;
  std::uint64_t rtt_net_min_ns = 0;
  std::uint64_t rtt_net_avg_ns = 0;
  std::uint64_t rtt_net_max_ns = 0;
  // --one-way: the mean one-way delays, each an int64_t held in two's complement (the two
  // hosts' clocks can put either below zero).
  std::uint64_t owd_forward_avg_ns = 0;
  std::uint64_t owd_reverse_avg_ns = 0;

  friend bool operator==(const ExtendedFigures&, const ExtendedFigures&) = default;
};

SessionReading read_session(const ringbuffer::ClientSessionCounters& c) noexcept;

// What one tick yields: counters since the start of the run, their change over the interval
// and the interval's round-trip figures.
struct IntervalFigures {
  ClientTotals cumulative;
  ClientTotals delta;
  RttFigures rtt;
  ExtendedFigures extended;
};

// One session's figures at a tick.
struct FlowFigures {
  ClientTotals cumulative;   // since the session started
  ClientTotals delta;        // over the interval
  RttFigures rtt;            // the interval's round trips, ns; 0 when there was no sample
  ExtendedFigures extended;  // the interval's server reports (--extended)
};

// The statistics task's per-session memory between ticks. All of it is taken when it is made.
class IntervalAccumulator {
 public:
  using CountersList = std::vector<std::shared_ptr<ringbuffer::ClientSessionCounters>>;

  // `baseline[i]` is session i's reading taken just before the task started.
  IntervalAccumulator(CountersList sessions, std::vector<SessionReading> baseline);

  // Reads every session once, takes out its interval round-trip extremes (resetting them),
  // keeps each session's own figures (flows(), samples()) and returns the sums of the interval
  // since the previous call. Allocates nothing.
  IntervalFigures take() noexcept;

  // Session i's figures of the last take(), in spawn order.
  std::span<const FlowFigures> flows() const noexcept { return flows_; }
  // What the per-flow verdict reads of each session, in spawn order.
  std::span<const ringbuffer::FlowSample> samples() const noexcept { return samples_; }

 private:
  CountersList sessions_;
  std::vector<SessionReading> previous_;
  std::vector<FlowFigures> flows_;
  std::vector<ringbuffer::FlowSample> samples_;
};

// Whether an interval text line is printed for a session: it is degraded, or in the interval
// it lost Tracers, saw ICMP reports, send or receive errors, or too-low or too-high replies.
bool flow_line_due(const ClientTotals& delta, bool degraded) noexcept;

// Run totals for the final record: counters summed over all sessions, the average of every
// sample of the run, the smallest run minimum and the largest run maximum.
struct FinalFigures {
  ClientTotals totals;
  RttFigures rtt;
  ExtendedFigures extended;
};
FinalFigures final_figures(const IntervalAccumulator::CountersList& sessions) noexcept;
// One session's run figures: its counters, the average of all its samples, its run extremes.
FinalFigures flow_final_figures(const ringbuffer::ClientSessionCounters& session) noexcept;

// The client's record table: one row per figure, in the order of the record's figures
// (twelve counters, then the three round-trip figures, then with `percentiles` the seven
// distribution figures).
// With kernel stamps, stamp_fallback follows them; with `extended` (--extended, answered by an
// extended server), lost_forward, lost_reverse and the turnaround and net round-trip figures.
// With `one_way` (--one-way, with `extended`) also the one-way delays.
const report::Table& client_table(bool percentiles = false, StampSource stamps = StampSource::User,
                                  bool extended = false, bool one_way = false);

// The time stamps of a run, as its records show them.
struct ClientStamps {
  StampSource source = StampSource::User;  // in use, after any fallback
  bool named = false;                      // --timestamps was given: every JSON record has "timestamps"
};

// What the client reports of the round-trip distribution: nothing (no sessions' histograms),
// the percentiles, or the percentiles and the round-trip histogram itself.
struct DistributionReport {
  ringbuffer::DistributionList sessions;  // in spawn order; empty without --percentiles
  bool histogram = false;                 // JSON records carry the buckets
};

// Which five-tuple a session is: its own port and the server port it is connected to, and
// both ends as address and port ("198.18.0.1:40123", "[2001:db8::1]:9000"), since the route
// a flow takes depends on its source address as much as on its ports.
struct FlowIdentity {
  std::uint16_t local_port = 0;
  std::uint16_t port = 0;
  std::string local_addr;
  std::string remote_addr;
};

// The client's part of the reporting pipeline: its snapshots, written from client_table().
// With per-flow records, every interval also goes to the per-flow verdict, which logs the
// flows that become degraded, change their fault or recover, and when every flow is losing
// (and when that ends), and after the client's own record comes a group of one "flow" record
// per session (a "flow_final" at the end of the run), with the lines of the sessions worth a
// look (every session at the end). A flow record's table is the client's (with percentiles,
// its distribution's rows too, and the verdict judges a flow's p50 in place of its average)
// and whether the flow is degraded; it is labelled with its session number and server port
// (metric labels: the metrics endpoint serves the flow's counters and "degraded" as the "flow"
// series; its round-trip figures stay in the records) and its local port.
class ClientReport final : public report::TableMode {
 public:
  // `baseline[i]` is session i's reading taken just before the report started; `flows[i]` is
  // session i's five-tuple, given only for per-flow records.
  ClientReport(IntervalAccumulator::CountersList sessions, std::vector<SessionReading> baseline,
               std::optional<std::string> tag, DistributionReport distribution = {}, ClientStamps stamps = {},
               std::vector<FlowIdentity> flows = {}, std::shared_ptr<const ExtendedRun> extended = nullptr);
  void take_interval(report::Snapshot& s) override;
  void take_final(report::Snapshot& s) override;
  report::Records write(const report::Snapshot& s) const override;
  // The run's histograms so far, summed over the sessions (all zero without percentiles): for
  // anything that reports the run as a whole, such as a Prometheus histogram, whose "le"
  // buckets are Histogram::count_at_most(hist_upper_ns(i)). Safe while the sessions run.
  void read_run_distribution(ringbuffer::DistributionSums& out) const noexcept {
    ringbuffer::read_distributions(distribution_.sessions, out);
  }
  // In a run of many targets: the target's text, the "target" field of the verdict's lines.
  void name_in_logs(std::string target) { log_target_ = std::move(target); }
  // --trace-paths: `paths[i]` is session i's path, which its flow records carry ("path",
  // "path_changes", " path=" in lines). Each interval with degraded flows then names the hops
  // they share (ringbuffer::localise) in WARN lines and "suspect" records beside the flow
  // records, and a flow flagged degraded is traced again at once. Call before the first tick.
  void trace_paths(std::vector<std::shared_ptr<FlowPath>> paths);

 private:
  void add_distribution(report::Snapshot& s, const ringbuffer::DistributionSums& sums) const;
  // Each session's interval distribution into flow_distribution_, and the verdict's samples.
  std::span<const ringbuffer::FlowSample> take_flow_distributions() noexcept;

  // Whether the snapshot being written carries the extended rows: --extended, and the server
  // has not turned out to be a plain one (which may be learnt after the report started).
  bool extended_rows() const noexcept { return extended_ && !extended_->is_plain(); }

  IntervalAccumulator::CountersList sessions_;
  IntervalAccumulator accumulator_;
  std::shared_ptr<const ExtendedRun> extended_;  // null without --extended
  bool snapshot_extended_ = false;               // the last snapshot taken carries the extended rows
  bool one_way_ = false;                         // --one-way: the extended rows include the one-way delays
  // The kinds of records without the extended rows, for a run that learns of a plain server
  // after it started with them.
  report::RecordKind plain_own_;
  report::RecordKind plain_flow_kind_;
  DistributionReport distribution_;
  std::unique_ptr<ringbuffer::DistributionAccumulator> distribution_accumulator_;  // null without percentiles
  StampSource stamps_;
  std::vector<FlowIdentity> flows_;  // empty without per-flow records
  ringbuffer::FlowVerdict verdict_;
  report::RecordKind flow_kind_;  // its table is empty without per-flow records
  // With per-flow records and percentiles: each session's sums at the previous tick, the
  // scratch of one session's interval, and each session's interval figures. Taken at start.
  std::vector<ringbuffer::DistributionSums> flow_previous_;
  std::unique_ptr<ringbuffer::DistributionSums> flow_now_;
  std::unique_ptr<ringbuffer::DistributionSums> flow_interval_;
  std::vector<ringbuffer::DistributionFigures> flow_distribution_;
  std::vector<ringbuffer::FlowSample> flow_samples_;
  std::string log_target_;  // empty in a run of one target
  // --trace-paths: each session's path (empty without), the copies the last tick took, the
  // addresses no hop can be suspected of (the server's and the client's), the suspects of the
  // last tick and whether "no suspect" was logged since the last suspect.
  void localise_suspects();
  std::vector<std::shared_ptr<FlowPath>> paths_;
  std::vector<std::vector<std::string>> path_copies_;
  std::vector<std::uint64_t> path_changes_;
  std::vector<std::string> own_addresses_;
  std::vector<ringbuffer::Suspect> suspects_;
  bool no_suspect_logged_ = false;
  report::RecordKind suspect_kind_;
};

}  // namespace echovane::client
