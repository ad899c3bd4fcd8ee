#include "client/report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "client/target_log.h"
#include "log/log.h"

namespace echovane::client {

using namespace ringbuffer;

namespace {

std::uint64_t load(const std::atomic<std::uint64_t>& c) noexcept { return c.load(std::memory_order_relaxed); }

std::uint64_t diff(std::uint64_t now, std::uint64_t before) noexcept { return now >= before ? now - before : 0; }

using report::counter_row;
using report::Format;
using report::Kind;
using report::Row;
using report::Show;

// Every figure of the client's records, named once: its record row, the session counter it is
// read from and the total it is summed into (counters), or the round-trip figure (gauges).
// Text lines put the pieces in place order; the ICMP reports go in parentheses.
struct ClientRow {
  Row row;
  std::atomic<std::uint64_t> ClientSessionCounters::*live = nullptr;
  std::uint64_t ClientTotals::*total = nullptr;
  std::uint64_t RttFigures::*rtt = nullptr;
  bool kernel_stamps_only = false;                     // a row of runs timed by kernel stamps only
  std::uint64_t ExtendedFigures::*extended = nullptr;  // a figure of the server's reports
  bool extended_only = false;                          // a row of runs answered by an extended server only
  bool flow_only = false;                              // a row of flow records only (a flow's own state)
  bool one_way_only = false;                           // a row of --one-way runs only
};
const ClientRow kClientRows[] = {
    {counter_row("sent", Show::Always, 40), &ClientSessionCounters::sent, &ClientTotals::sent},
    {counter_row("received", Show::Always, 50), &ClientSessionCounters::received, &ClientTotals::received},
    {counter_row("lost", Show::Always, 60), &ClientSessionCounters::lost, &ClientTotals::lost},
    {counter_row("duplicated", Show::Always, 80), &ClientSessionCounters::duplicated, &ClientTotals::duplicated},
    {counter_row("too_low", Show::NonZero, 90), &ClientSessionCounters::too_low, &ClientTotals::too_low},
    {counter_row("too_high", Show::NonZero, 100), &ClientSessionCounters::too_high, &ClientTotals::too_high},
    {counter_row("reordered", Show::Always, 75), &ClientSessionCounters::reordered, &ClientTotals::reordered},
    {counter_row("icmp_port_unreachable", Show::NonZeroInParentheses, 130),
     &ClientSessionCounters::icmp_port_unreachable, &ClientTotals::icmp_port_unreachable},
    {counter_row("icmp_host_unreachable", Show::NonZeroInParentheses, 140),
     &ClientSessionCounters::icmp_host_unreachable, &ClientTotals::icmp_host_unreachable},
    {counter_row("icmp_network_unreachable", Show::NonZeroInParentheses, 150),
     &ClientSessionCounters::icmp_network_unreachable, &ClientTotals::icmp_network_unreachable},
    {counter_row("send_error", Show::NonZero, 110), &ClientSessionCounters::send_error, &ClientTotals::send_error},
    {counter_row("recv_error", Show::NonZero, 120), &ClientSessionCounters::recv_error, &ClientTotals::recv_error},
    {{"rtt_avg_ns", "rtt_avg", Kind::Gauge, Format::RoundTrip, Show::Always, 10, 10},
     nullptr,
     nullptr,
     &RttFigures::avg_ns},
    {{"rtt_max_ns", "rtt_max", Kind::Gauge, Format::RoundTrip, Show::Always, 20, 20},
     nullptr,
     nullptr,
     &RttFigures::max_ns},
    {{"rtt_min_ns", "rtt_min", Kind::Gauge, Format::RoundTrip, Show::Always, 30, 30},
     nullptr,
     nullptr,
     &RttFigures::min_ns},
    // After recv_error and before the ICMP group in interval lines, last in final lines.
    {{"stamp_fallback", "stamp_fallback", Kind::Counter, Format::Count, Show::NonZero, 125, 160},
     &ClientSessionCounters::stamp_fallback,
     &ClientTotals::stamp_fallback,
     nullptr,
     true},
    // --extended: the losses by direction right after lost, then the two averages as round
    // trips; the extremes are in the records only.
    {{"lost_forward", "lost_fwd", Kind::Counter, Format::Count, Show::NonZero, 61, 61},
     &ClientSessionCounters::lost_forward,
     &ClientTotals::lost_forward,
     nullptr,
     false,
     nullptr,
     true},
    {{"lost_reverse", "lost_rev", Kind::Counter, Format::Count, Show::NonZero, 62, 62},
     &ClientSessionCounters::lost_reverse,
     &ClientTotals::lost_reverse,
     nullptr,
     false,
     nullptr,
     true},
    {{"tos_changed_forward", "tos_changed_fwd", Kind::Counter, Format::Count, Show::NonZero, 65, 65},
     &ClientSessionCounters::tos_changed_forward,
     &ClientTotals::tos_changed_forward,
     nullptr,
     false,
     nullptr,
     true},
    {{"ecn_ce_forward", "ecn_ce_fwd", Kind::Counter, Format::Count, Show::NonZero, 66, 66},
     &ClientSessionCounters::ecn_ce_forward,
     &ClientTotals::ecn_ce_forward,
     nullptr,
     false,
     nullptr,
     true},
    // The replies' own marks as they arrived, after the requests' in text lines.
    {{"tos_changed_reverse", "tos_changed_rev", Kind::Counter, Format::Count, Show::NonZero, 67, 67},
     &ClientSessionCounters::tos_changed_reverse,
     &ClientTotals::tos_changed_reverse,
     nullptr,
     false,
     nullptr,
     true},
    {{"ecn_ce_reverse", "ecn_ce_rev", Kind::Counter, Format::Count, Show::NonZero, 68, 68},
     &ClientSessionCounters::ecn_ce_reverse,
     &ClientTotals::ecn_ce_reverse,
     nullptr,
     false,
     nullptr,
     true},
    {{"turnaround_avg_ns", "turnaround", Kind::Gauge, Format::RoundTrip, Show::NonZero, 63, 63},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::turnaround_avg_ns,
     true},
    {{"turnaround_max_ns", "turnaround_max", Kind::Gauge, Format::RoundTrip, Show::Never, 0, 0},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::turnaround_max_ns,
     true},
    {{"rtt_net_avg_ns", "rtt_net", Kind::Gauge, Format::RoundTrip, Show::NonZero, 64, 64},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::rtt_net_avg_ns,
     true},
    {{"rtt_net_min_ns", "rtt_net_min", Kind::Gauge, Format::RoundTrip, Show::Never, 0, 0},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::rtt_net_min_ns,
     true},
    {{"rtt_net_max_ns", "rtt_net_max", Kind::Gauge, Format::RoundTrip, Show::Never, 0, 0},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::rtt_net_max_ns,
     true},
    // The flow's path length towards the server as of its latest reply: a reading, the same in
    // a flow's interval and final records, and served per flow (a count, not a round trip).
    {{"hops_forward", "hops_fwd", Kind::Gauge, Format::Count, Show::NonZero, 69, 69},
     &ClientSessionCounters::hops_forward,
     &ClientTotals::hops_forward,
     nullptr,
     false,
     nullptr,
     true,
     true},
    {{"hops_reverse", "hops_rev", Kind::Gauge, Format::Count, Show::NonZero, 70, 70},
     &ClientSessionCounters::hops_reverse,
     &ClientTotals::hops_reverse,
     nullptr,
     false,
     nullptr,
     true,
     true},
    // --one-way: the mean one-way delays, signed (two clocks), last of the report's pieces and
    // before reordered (75).
    {{"owd_forward_avg_ns", "owd_fwd", Kind::Gauge, Format::RoundTrip, Show::NonZero, 71, 71, report::Presence::Always,
      true, true},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::owd_forward_avg_ns,
     true,
     false,
     true},
    {{"owd_reverse_avg_ns", "owd_rev", Kind::Gauge, Format::RoundTrip, Show::NonZero, 72, 72, report::Presence::Always,
      true, true},
     nullptr,
     nullptr,
     nullptr,
     false,
     &ExtendedFigures::owd_reverse_avg_ns,
     true,
     false,
     true},
};

bool in_table(const ClientRow& r, StampSource stamps, bool extended, bool flow, bool one_way) {
  return (!r.kernel_stamps_only || stamps == StampSource::Kernel) && (!r.extended_only || extended) &&
         (!r.flow_only || flow) && (!r.one_way_only || (extended && one_way));
}

// The distribution's figures, with --percentiles: round-trip text right after rtt_min.
struct DistributionRow {
  Row row;
  std::uint64_t DistributionFigures::*figure;
};
const DistributionRow kDistributionRows[] = {
    {{"rtt_p50_ns", "rtt_p50", Kind::Gauge, Format::RoundTrip, Show::Always, 31, 31}, &DistributionFigures::rtt_p50_ns},
    {{"rtt_p90_ns", "rtt_p90", Kind::Gauge, Format::RoundTrip, Show::Always, 32, 32}, &DistributionFigures::rtt_p90_ns},
    {{"rtt_p99_ns", "rtt_p99", Kind::Gauge, Format::RoundTrip, Show::Always, 33, 33}, &DistributionFigures::rtt_p99_ns},
    {{"rtt_p999_ns", "rtt_p999", Kind::Gauge, Format::RoundTrip, Show::Always, 34, 34},
     &DistributionFigures::rtt_p999_ns},
    {{"ipdv_p50_ns", "ipdv_p50", Kind::Gauge, Format::RoundTrip, Show::Always, 35, 35},
     &DistributionFigures::ipdv_p50_ns},
    {{"ipdv_p99_ns", "ipdv_p99", Kind::Gauge, Format::RoundTrip, Show::Always, 36, 36},
     &DistributionFigures::ipdv_p99_ns},
    {{"jitter_ns", "jitter", Kind::Gauge, Format::RoundTrip, Show::Always, 37, 37}, &DistributionFigures::jitter_ns},
};

// Applies `f(field_of_a, field_of_b)` to each counter.
template <typename F>
void each_counter(ClientTotals& a, const ClientTotals& b, F f) {
  for (const ClientRow& r : kClientRows) {
    if (r.total) f(a.*r.total, b.*r.total);
  }
}

// One row's figure from the counters, the round-trip figures and the server's reports.
std::uint64_t figure(const ClientRow& r, const ClientTotals& counters, const RttFigures& rtt,
                     const ExtendedFigures& extended) {
  if (r.total) return counters.*r.total;
  return r.rtt ? rtt.*r.rtt : extended.*r.extended;
}

// The figures of `count` reports with these sums and extremes (kNoSample: none).
ExtendedFigures extended_figures(std::uint64_t count, std::uint64_t turnaround_sum, std::uint64_t net_sum,
                                 std::uint64_t turnaround_max, std::uint64_t net_min, std::uint64_t net_max) {
  ExtendedFigures f;
  if (count == 0) return f;
  f.turnaround_avg_ns = turnaround_sum / count;
  f.turnaround_max_ns = turnaround_max;
  f.rtt_net_avg_ns = net_sum / count;
  f.rtt_net_min_ns = net_min == kNoSample ? 0 : net_min;
  f.rtt_net_max_ns = net_max;
  return f;
}

// The round-trip figures of a record as they are gathered, session by session: the samples'
// counts and sums, and the extremes (kNoSample for a minimum that saw none).
struct RoundTripSums {
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum = 0;
  std::uint64_t min = kNoSample;
  std::uint64_t max = 0;
  std::uint64_t ext_count = 0;
  std::uint64_t turnaround_sum = 0;
  std::uint64_t net_sum = 0;
  std::uint64_t turnaround_max = 0;
  std::uint64_t net_min = kNoSample;
  std::uint64_t net_max = 0;
  std::uint64_t owd_count = 0;
  std::uint64_t owd_forward_sum = 0;
  std::uint64_t owd_reverse_sum = 0;

  void add_rtt(std::uint64_t count, std::uint64_t sum, std::uint64_t s_min, std::uint64_t s_max) noexcept {
    rtt_count += count;
    rtt_sum += sum;
    min = std::min(min, s_min);
    max = std::max(max, s_max);
  }
  void add_extended(std::uint64_t count, std::uint64_t turnaround, std::uint64_t net, std::uint64_t s_turnaround_max,
                    std::uint64_t s_net_min, std::uint64_t s_net_max) noexcept {
    ext_count += count;
    turnaround_sum += turnaround;
    net_sum += net;
    turnaround_max = std::max(turnaround_max, s_turnaround_max);
    net_min = std::min(net_min, s_net_min);
    net_max = std::max(net_max, s_net_max);
  }
  RttFigures rtt() const noexcept {
    return RttFigures{rtt_count == 0 ? 0 : rtt_sum / rtt_count, min == kNoSample ? 0 : min, max};
  }
  void add_one_way(std::uint64_t count, std::uint64_t forward, std::uint64_t reverse) noexcept {
    owd_count += count;
    owd_forward_sum += forward;  // wraps as the int64_t sums would
    owd_reverse_sum += reverse;
  }
  ExtendedFigures extended() const noexcept {
    ExtendedFigures f = extended_figures(ext_count, turnaround_sum, net_sum, turnaround_max, net_min, net_max);
    if (owd_count != 0) {
      const auto n = static_cast<std::int64_t>(owd_count);
      f.owd_forward_avg_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(owd_forward_sum) / n);
      f.owd_reverse_avg_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(owd_reverse_sum) / n);
    }
    return f;
  }
};

}  // namespace

SessionReading read_session(const ClientSessionCounters& c) noexcept {
  SessionReading r;
  for (const ClientRow& row : kClientRows) {
    if (row.live) r.totals.*row.total = load(c.*row.live);
  }
  r.rtt_count = load(c.sums.rtt_count);
  r.rtt_sum_ns = load(c.sums.rtt_sum_ns);
  r.extended_count = load(c.extended.count);
  r.turnaround_sum_ns = load(c.extended.turnaround_sum_ns);
  r.rtt_net_sum_ns = load(c.extended.rtt_net_sum_ns);
  r.owd_count = load(c.extended.owd_count);
  r.owd_forward_sum_ns = load(c.extended.owd_forward_sum_ns);
  r.owd_reverse_sum_ns = load(c.extended.owd_reverse_sum_ns);
  return r;
}

IntervalAccumulator::IntervalAccumulator(CountersList sessions, std::vector<SessionReading> baseline)
    : sessions_(std::move(sessions)),
      previous_(std::move(baseline)),
      flows_(sessions_.size()),
      samples_(sessions_.size()) {
  previous_.resize(sessions_.size());
}

IntervalFigures IntervalAccumulator::take() noexcept {
  IntervalFigures out;
  RoundTripSums run;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    ClientSessionCounters& c = *sessions_[i];
    const SessionReading now = read_session(c);
    // Exchanged, not read and reset, so a sample lands in exactly one interval.
    const std::uint64_t s_min = c.extremes.interval_rtt_min_ns.exchange(kNoSample, std::memory_order_relaxed);
    const std::uint64_t s_max = c.extremes.interval_rtt_max_ns.exchange(0, std::memory_order_relaxed);
    const std::uint64_t s_turnaround_max = c.extended.interval_turnaround_max_ns.exchange(0, std::memory_order_relaxed);
    const std::uint64_t s_net_min = c.extended.interval_rtt_net_min_ns.exchange(kNoSample, std::memory_order_relaxed);
    const std::uint64_t s_net_max = c.extended.interval_rtt_net_max_ns.exchange(0, std::memory_order_relaxed);

    const SessionReading& before = previous_[i];
    FlowFigures& f = flows_[i];
    f.cumulative = now.totals;
    f.delta = now.totals;
    each_counter(f.delta, before.totals, [](std::uint64_t& cur, std::uint64_t prev) { cur = diff(cur, prev); });
    each_counter(out.cumulative, f.cumulative, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    each_counter(out.delta, f.delta, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    RoundTripSums own;
    own.add_rtt(diff(now.rtt_count, before.rtt_count), diff(now.rtt_sum_ns, before.rtt_sum_ns), s_min, s_max);
    own.add_extended(diff(now.extended_count, before.extended_count),
                     diff(now.turnaround_sum_ns, before.turnaround_sum_ns),
                     diff(now.rtt_net_sum_ns, before.rtt_net_sum_ns), s_turnaround_max, s_net_min, s_net_max);
    // Signed sums: the interval's share is the plain difference, whatever its sign.
    own.add_one_way(diff(now.owd_count, before.owd_count), now.owd_forward_sum_ns - before.owd_forward_sum_ns,
                    now.owd_reverse_sum_ns - before.owd_reverse_sum_ns);
    f.rtt = own.rtt();
    f.extended = own.extended();
    run.add_rtt(own.rtt_count, own.rtt_sum, own.min, own.max);
    run.add_extended(own.ext_count, own.turnaround_sum, own.net_sum, own.turnaround_max, own.net_min, own.net_max);
    run.add_one_way(own.owd_count, own.owd_forward_sum, own.owd_reverse_sum);
    samples_[i] = FlowSample{f.delta.sent, f.delta.lost, f.rtt.avg_ns, f.rtt.min_ns};
    previous_[i] = now;
  }
  out.rtt = run.rtt();
  out.extended = run.extended();
  return out;
}

namespace {

// One session's run so far: its readings and its run extremes, added to `sums`.
void add_run(const ClientSessionCounters& session, const SessionReading& r, RoundTripSums& sums) noexcept {
  sums.add_rtt(r.rtt_count, r.rtt_sum_ns, load(session.extremes.run_rtt_min_ns), load(session.extremes.run_rtt_max_ns));
  const auto& e = session.extended;
  sums.add_extended(r.extended_count, r.turnaround_sum_ns, r.rtt_net_sum_ns, load(e.run_turnaround_max_ns),
                    load(e.run_rtt_net_min_ns), load(e.run_rtt_net_max_ns));
  sums.add_one_way(r.owd_count, r.owd_forward_sum_ns, r.owd_reverse_sum_ns);
}

}  // namespace

FinalFigures final_figures(const IntervalAccumulator::CountersList& sessions) noexcept {
  FinalFigures out;
  RoundTripSums run;
  for (const auto& s : sessions) {
    const SessionReading r = read_session(*s);
    each_counter(out.totals, r.totals, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    add_run(*s, r, run);
  }
  out.rtt = run.rtt();
  out.extended = run.extended();
  return out;
}

bool flow_line_due(const ClientTotals& d, bool degraded) noexcept {
  return degraded || d.lost != 0 || d.icmp_port_unreachable != 0 || d.icmp_host_unreachable != 0 ||
         d.icmp_network_unreachable != 0 || d.send_error != 0 || d.recv_error != 0 || d.too_low != 0 || d.too_high != 0;
}

FinalFigures flow_final_figures(const ClientSessionCounters& session) noexcept {
  const SessionReading r = read_session(session);
  RoundTripSums own;
  add_run(session, r, own);
  return FinalFigures{r.totals, own.rtt(), own.extended()};
}

namespace {

// The rows of a client record, or with `flow` of a flow record (before its "degraded").
report::Table build_table(bool with_distribution, StampSource source, bool with_extended, bool flow, bool one_way) {
  report::Table t;
  for (const ClientRow& r : kClientRows) {
    if (in_table(r, source, with_extended, flow, one_way)) t.push_back(r.row);
  }
  if (with_distribution) {
    for (const report::Row& r : report::table_of(kDistributionRows)) t.push_back(r);
  }
  return t;
}

}  // namespace

const report::Table& client_table(bool percentiles, StampSource stamps, bool extended, bool one_way) {
  // The extended dimension: plain, extended, extended with the one-way delays.
  const auto build = [](bool with_distribution, StampSource source, int level) {
    return build_table(with_distribution, source, level > 0, false, level > 1);
  };
  const auto levels = [&](bool with_distribution, StampSource source) {
    return std::array<report::Table, 3>{build(with_distribution, source, 0), build(with_distribution, source, 1),
                                        build(with_distribution, source, 2)};
  };
  static const std::array<report::Table, 3> tables[2][2] = {
      {levels(false, StampSource::User), levels(false, StampSource::Kernel)},
      {levels(true, StampSource::User), levels(true, StampSource::Kernel)}};
  return tables[percentiles ? 1 : 0][stamps == StampSource::Kernel ? 1 : 0][extended ? (one_way ? 2 : 1) : 0];
}

ClientReport::ClientReport(IntervalAccumulator::CountersList sessions, std::vector<SessionReading> baseline,
                           std::optional<std::string> tag, DistributionReport distribution, ClientStamps stamps,
                           std::vector<FlowIdentity> flows, std::shared_ptr<const ExtendedRun> extended)
    : TableMode(client_table(!distribution.sessions.empty(), stamps.source, extended && !extended->is_plain(),
                             extended && extended->one_way),
                std::move(tag),
                stamps.named ? report::Labels{{"timestamps", std::string(stamp_source_name(stamps.source))}}
                             : report::Labels{}),
      sessions_(sessions),
      accumulator_(std::move(sessions), std::move(baseline)),
      extended_(std::move(extended)),
      one_way_(extended_ && extended_->one_way),
      plain_own_{"stat", "final", client_table(!distribution.sessions.empty(), stamps.source), ""},
      distribution_(std::move(distribution)),
      stamps_(stamps.source),
      flows_(std::move(flows)),
      verdict_(flows_.size(), distribution_.sessions.empty() ? RttFigure::Average : RttFigure::P50),
      flow_kind_{"flow", "flow_final", {}, "flow"} {
  if (!distribution_.sessions.empty()) {
    distribution_accumulator_ = std::make_unique<DistributionAccumulator>(distribution_.sessions);
  }
  if (!flows_.empty()) {
    const bool percentiles = distribution_accumulator_ != nullptr;
    // A flow's round-trip figures stay in its records: per flow they would multiply the
    // metrics page by the flows for figures that no query can add up; the run's are served.
    // The verdict's flag is a state for the records and the metrics, in no text line.
    const auto flow_table = [&](bool with_extended) {
      report::Table t = build_table(percentiles, stamps_, with_extended, true, one_way_);
      for (Row& r : t) {
        if (r.format == Format::RoundTrip) r.served = false;
      }
      t.push_back(Row{"degraded", "degraded", Kind::Gauge, Format::Count, Show::Never, 0, 0});
      return t;
    };
    flow_kind_.table = flow_table(extended_rows());
    plain_flow_kind_ = report::RecordKind{"flow", "flow_final", flow_table(false), "flow"};
    if (percentiles) {
      flow_previous_.resize(flows_.size());
      flow_now_ = std::make_unique<DistributionSums>();
      flow_interval_ = std::make_unique<DistributionSums>();
      flow_distribution_.resize(flows_.size());
      flow_samples_.resize(flows_.size());
    }
  }
}

namespace {

// The address of an "ADDR:PORT" or "[ADDR]:PORT" text, as paths name hops.
std::string address_of(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  std::string_view a = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  return std::string(a);
}

}  // namespace

void ClientReport::trace_paths(std::vector<std::shared_ptr<FlowPath>> paths) {
  paths_ = std::move(paths);
  path_copies_.resize(paths_.size());
  path_changes_.resize(paths_.size());
  // How many times the flow's path differed from its trace before: a state of the records.
  const Row changes{"path_changes", "path_changes", Kind::Gauge, Format::Count, Show::Never, 0, 0};
  flow_kind_.table.push_back(changes);
  plain_flow_kind_.table.push_back(changes);
  for (const FlowIdentity& f : flows_) {
    for (const std::string* e : {&f.local_addr, &f.remote_addr}) {
      std::string a = address_of(*e);
      if (!a.empty() && std::find(own_addresses_.begin(), own_addresses_.end(), a) == own_addresses_.end()) {
        own_addresses_.push_back(std::move(a));
      }
    }
  }
  // A suspect's figures; its hop is a label, and the metrics endpoint serves its degraded
  // flows as echovane_client_suspect_hop{hop="..."}.
  suspect_kind_ = report::RecordKind{"suspect",
                                     "suspect",
                                     {Row{"degraded_flows", "degraded_flows", Kind::Gauge, Format::Count, Show::Never,
                                          0, 0, report::Presence::Always, true, false, "hop"},
                                      Row{"degraded_total", "degraded_total", Kind::Gauge, Format::Count, Show::Never,
                                          0, 0, report::Presence::Always, false},
                                      Row{"healthy_flows", "healthy_flows", Kind::Gauge, Format::Count, Show::Never, 0,
                                          0, report::Presence::Always, false},
                                      Row{"healthy_total", "healthy_total", Kind::Gauge, Format::Count, Show::Never, 0,
                                          0, report::Presence::Always, false}},
                                     "suspect"};
}

void ClientReport::localise_suspects() {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const std::lock_guard lock(paths_[i]->mutex);
    path_copies_[i] = paths_[i]->hops;
    path_changes_[i] = paths_[i]->changes;
  }
  // Not a std::vector<bool>, which has no contiguous storage for a span.
  const std::unique_ptr<bool[]> degraded(new bool[paths_.size()]);
  bool any = false;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    degraded[i] = verdict_.degraded(i);
    any = any || degraded[i];
  }
  std::vector<ringbuffer::Suspect> now;
  if (any) {
    const auto found =
        ringbuffer::localise(path_copies_, std::span<const bool>(degraded.get(), paths_.size()), own_addresses_);
    // Paths not known yet: the suspects stay as they were until they are.
    if (!found) return;
    now = found->suspects;
    if (found->healthy_passes_all && !no_suspect_logged_) {
      emit_for(log_target_, log::Level::Info, "{}", ringbuffer::no_suspect_message());
    }
    no_suspect_logged_ = found->healthy_passes_all || (no_suspect_logged_ && now.empty());
  }
  for (const ringbuffer::Suspect& was : suspects_) {
    if (std::none_of(now.begin(), now.end(), [&](const ringbuffer::Suspect& s) { return s.hop == was.hop; })) {
      emit_for(log_target_, log::Level::Info, "{}", ringbuffer::suspect_cleared_message(was.hop));
    }
  }
  for (const ringbuffer::Suspect& s : now) {
    const auto before =
        std::find_if(suspects_.begin(), suspects_.end(), [&](const ringbuffer::Suspect& w) { return w.hop == s.hop; });
    // Once when it becomes a suspect, and again when its counts change.
    if (before == suspects_.end() || !(*before == s)) {
      emit_for(log_target_, log::Level::Warn, "{}", ringbuffer::suspect_message(s));
    }
  }
  suspects_ = std::move(now);
}

void ClientReport::add_distribution(report::Snapshot& s, const DistributionSums& sums) const {
  const DistributionFigures f = distribution_figures(sums);
  for (const DistributionRow& r : kDistributionRows) {
    s.totals.push_back(f.*r.figure);
    s.interval.push_back(f.*r.figure);
  }
  if (!distribution_.histogram) return;
  // A stat record carries the interval's buckets, the final record the run's.
  const SparseHistogram sparse = to_sparse(sums.rtt);
  s.json_only.push_back({"rtt_hist_count", sparse.count});
  s.json_only.push_back({"rtt_hist_gamma_ppm", kHistGammaPpm});
  s.json_only.push_back({"rtt_hist_index", std::vector<std::uint64_t>(sparse.index.begin(), sparse.index.end())});
}

void ClientReport::take_interval(report::Snapshot& s) {
  snapshot_extended_ = extended_rows();
  const IntervalFigures fig = accumulator_.take();
  for (const ClientRow& r : kClientRows) {
    if (!in_table(r, stamps_, snapshot_extended_, false, one_way_)) continue;
    s.totals.push_back(figure(r, fig.cumulative, fig.rtt, fig.extended));
    s.interval.push_back(figure(r, fig.delta, fig.rtt, fig.extended));
  }
  if (distribution_accumulator_) add_distribution(s, distribution_accumulator_->take());
  if (flows_.empty()) return;
  const VerdictTick t = verdict_.judge(distribution_accumulator_ ? take_flow_distributions() : accumulator_.samples());
  if (t.verdict_off) emit_for(log_target_, log::Level::Info, "{}", verdict_off_message(*t.verdict_off));
  if (t.every_flow_degraded) {
    emit_for(log_target_, log::Level::Warn, "{}", every_flow_degraded_message(*t.every_flow_degraded));
  }
  if (t.every_flow_degraded_ended) {
    emit_for(log_target_, log::Level::Info, "{}", every_flow_degraded_ended_message());
  }
  for (const FlowChange& c : t.changes) {
    const FlowIdentity& f = flows_[c.flow];
    switch (c.kind) {
      case FlowChange::Degraded:
        emit_for(log_target_, log::Level::Warn, "{}", degraded_message(c.flow + 1, f.local_port, f.port, c.reason));
        // Where the flow goes now: its path is traced again at once, ahead of the others.
        if (c.flow < paths_.size()) paths_[c.flow]->retrace.store(true, std::memory_order_relaxed);
        break;
      case FlowChange::StillDegraded:
        emit_for(log_target_, log::Level::Warn, "{}",
                 still_degraded_message(c.flow + 1, f.local_port, f.port, c.reason));
        break;
      case FlowChange::Recovered:
        emit_for(log_target_, log::Level::Info, "{}", recovered_message(c.flow + 1, f.local_port, f.port));
        break;
    }
  }
  if (!paths_.empty()) localise_suspects();
}

std::span<const FlowSample> ClientReport::take_flow_distributions() noexcept {
  const std::span<const FlowSample> plain = accumulator_.samples();
  for (std::size_t i = 0; i < flow_previous_.size() && i < distribution_.sessions.size(); ++i) {
    *flow_now_ = DistributionSums{};
    add_session_distribution(*distribution_.sessions[i], *flow_now_);
    DistributionSums& before = flow_previous_[i];
    histogram_difference(flow_now_->rtt, before.rtt, flow_interval_->rtt);
    histogram_difference(flow_now_->ipdv, before.ipdv, flow_interval_->ipdv);
    flow_interval_->ipdv_sum_ns =
        flow_now_->ipdv_sum_ns >= before.ipdv_sum_ns ? flow_now_->ipdv_sum_ns - before.ipdv_sum_ns : 0;
    before = *flow_now_;
    flow_distribution_[i] = distribution_figures(*flow_interval_);
    flow_samples_[i] = i < plain.size() ? plain[i] : FlowSample{};
    // The median of a flow is what the delay condition compares, beside its fastest reply.
    flow_samples_[i].rtt_ns = flow_distribution_[i].rtt_p50_ns;
  }
  return flow_samples_;
}

void ClientReport::take_final(report::Snapshot& s) {
  snapshot_extended_ = extended_rows();
  const FinalFigures fig = final_figures(sessions_);
  for (const ClientRow& r : kClientRows) {
    if (in_table(r, stamps_, snapshot_extended_, false, one_way_))
      s.totals.push_back(figure(r, fig.totals, fig.rtt, fig.extended));
  }
  s.interval = s.totals;
  if (distribution_accumulator_) {
    // The whole run's, not the last interval's: every session's counts as they ended.
    auto run = std::make_unique<DistributionSums>();
    read_distributions(distribution_.sessions, *run);
    add_distribution(s, *run);
  }
}

report::Records ClientReport::write(const report::Snapshot& s) const {
  report::Records records = TableMode::write(s);
  // Taken after the server turned out to be a plain one: the records of a table without the
  // extended rows, whose values are all the snapshot holds.
  if (extended_ && !snapshot_extended_) records.front().front().kind = &plain_own_;
  if (flows_.empty()) return records;
  const bool final = s.event == report::Event::Final;
  report::RecordGroup group;
  group.reserve(flows_.size());
  for (std::size_t i = 0; i < flows_.size(); ++i) {
    // A session's figures as a record of the flow table: the last interval's, or at the end
    // the run's (the sessions have stopped).
    report::Record f = report::record_of(extended_ && !snapshot_extended_ ? plain_flow_kind_ : flow_kind_, s);
    ClientTotals delta;
    if (final) {
      const FinalFigures run = flow_final_figures(*sessions_[i]);
      for (const ClientRow& r : kClientRows) {
        if (in_table(r, stamps_, snapshot_extended_, true, one_way_)) {
          f.totals.push_back(figure(r, run.totals, run.rtt, run.extended));
        }
      }
      if (flow_now_) {
        // The session's whole run, as the final record's percentiles are.
        auto run_sums = std::make_unique<DistributionSums>();
        add_session_distribution(*distribution_.sessions[i], *run_sums);
        const DistributionFigures d = distribution_figures(*run_sums);
        for (const DistributionRow& r : kDistributionRows) f.totals.push_back(d.*r.figure);
      }
      f.interval = f.totals;
    } else {
      const FlowFigures& fig = accumulator_.flows()[i];
      delta = fig.delta;
      for (const ClientRow& r : kClientRows) {
        if (!in_table(r, stamps_, snapshot_extended_, true, one_way_)) continue;
        f.totals.push_back(figure(r, fig.cumulative, fig.rtt, fig.extended));
        // A gauge read from the session (hops_forward) is its reading, not an increase.
        f.interval.push_back(figure(r, r.row.kind == Kind::Gauge ? fig.cumulative : fig.delta, fig.rtt, fig.extended));
      }
      if (flow_now_) {
        const DistributionFigures& d = flow_distribution_[i];
        for (const DistributionRow& r : kDistributionRows) {
          f.totals.push_back(d.*r.figure);
          f.interval.push_back(d.*r.figure);
        }
      }
    }
    const bool degraded = verdict_.degraded(i);
    f.totals.push_back(degraded);
    f.interval.push_back(degraded);
    if (!paths_.empty()) {
      // The final record's path is the one the flow ended with, read afresh.
      std::vector<std::string> hops;
      std::uint64_t changes = 0;
      if (final) {
        const std::lock_guard lock(paths_[i]->mutex);
        hops = paths_[i]->hops;
        changes = paths_[i]->changes;
      } else {
        hops = path_copies_[i];
        changes = path_changes_[i];
      }
      f.totals.push_back(changes);
      f.interval.push_back(changes);
      if (!hops.empty()) f.tail = " path=" + path_text(hops);
      f.json_only.push_back({"path", std::move(hops)});
    }
    f.tag = tag();
    f.labels = labels();
    f.labels.push_back({"session", std::uint64_t{i + 1}, true});
    f.labels.push_back({"port", std::uint64_t{flows_[i].port}, true});
    f.labels.push_back({"local_port", std::uint64_t{flows_[i].local_port}, false});
    f.labels.push_back({"local_addr", flows_[i].local_addr, false});
    f.labels.push_back({"remote_addr", flows_[i].remote_addr, false});
    if (final || flow_line_due(delta, degraded)) {
      f.line = final ? report::Line::Final : report::Line::Interval;
      f.head = fmt::format("flow {} {}->{}", i + 1, flows_[i].local_port, flows_[i].port);
      f.nested = true;
    }
    group.push_back(std::move(f));
  }
  // The hops the degraded flows share, beside their records (JSON only: text lines have the
  // WARN line).
  if (!final) {
    for (const ringbuffer::Suspect& sus : suspects_) {
      report::Record r = report::record_of(suspect_kind_, s);
      for (const std::size_t v : {sus.degraded_flows, sus.degraded_total, sus.healthy_flows, sus.healthy_total}) {
        r.totals.push_back(v);
        r.interval.push_back(v);
      }
      r.tag = tag();
      r.labels = labels();
      r.labels.push_back({"hop", sus.hop, true});
      group.push_back(std::move(r));
    }
  }
  records.push_back(std::move(group));
  return records;
}

}  // namespace echovane::client
