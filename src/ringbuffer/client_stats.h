#pragma once
// The client's statistics arithmetic and output lines, as plain functions: reading the
// sessions' counters, the per-interval differences and round-trip figures, the JSON record,
// the interval text line and the final summary.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "ringbuffer/counters.h"

namespace echovane::ringbuffer {

// The twelve counters that snapshots report, cumulative or per interval.
struct ClientTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t reordered = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;

  friend bool operator==(const ClientTotals&, const ClientTotals&) = default;
};

// One session's counters as read at a tick (each field read atomically on its own).
struct SessionReading {
  ClientTotals totals;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum_ns = 0;
};

// Round-trip figures of a record, ns; 0 when there was no sample.
struct RttFigures {
  std::uint64_t avg_ns = 0;
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;

  friend bool operator==(const RttFigures&, const RttFigures&) = default;
};

SessionReading read_session(const ClientSessionCounters& c) noexcept;

// What one tick yields: counters since the start of the run, their change over the interval
// and the interval's round-trip figures.
struct IntervalFigures {
  ClientTotals cumulative;
  ClientTotals delta;
  RttFigures rtt;
};

// The statistics task's per-session memory between ticks.
class IntervalAccumulator {
 public:
  using CountersList = std::vector<std::shared_ptr<ClientSessionCounters>>;

  // `baseline[i]` is session i's reading taken just before the task started.
  IntervalAccumulator(CountersList sessions, std::vector<SessionReading> baseline);

  // Reads every session, takes out its interval round-trip extremes (resetting them), and
  // returns the figures of the interval since the previous call.
  IntervalFigures take() noexcept;

 private:
  CountersList sessions_;
  std::vector<SessionReading> previous_;
};

// Run totals for the final record: counters summed over all sessions, the average of every
// sample of the run, the smallest run minimum and the largest run maximum.
struct FinalFigures {
  ClientTotals totals;
  RttFigures rtt;
};
FinalFigures final_figures(const IntervalAccumulator::CountersList& sessions) noexcept;

// "0", "532.00ns", "1.50µs", "2.35ms", "1.25s".
std::string round_trip_text(std::uint64_t ns);

// A snapshot record: "stat" per interval (cumulative counters, interval round trips) or
// "final" (run totals).
struct ClientRecord {
  std::string_view event;  // "stat" or "final"
  std::optional<std::string_view> tag;  // the "tag" key is absent when unset
  std::string timestamp;   // RFC 3339 UTC with nine fraction digits and +00:00
  std::uint64_t uptime_ms = 0;
  ClientTotals counters;
  RttFigures rtt;
};

// Compact JSON, keys in byte-wise sorted order.
std::string client_record_json(const ClientRecord& record);

// Body of an interval text line (interval counters), without time stamp or line end:
// "[lab] rtt_avg=1.52ms rtt_max=3.07ms rtt_min=812.40µs sent=1000 ... (icmp_port_unreachable=2)".
std::string interval_text_body(const std::optional<std::string>& tag, const ClientTotals& delta,
                               const RttFigures& rtt);

// Body of the final text line: "final [lab]: rtt_avg=... icmp_network_unreachable=0".
std::string final_text_body(const std::optional<std::string>& tag, const ClientTotals& totals,
                            const RttFigures& rtt);

}  // namespace echovane::ringbuffer
