#pragma once
// The server's statistics as values: reading a session's counters, interval arithmetic, the
// server's record table, and its records (the run's and, per port, "port" records), which the
// sinks render as JSON records, interval lines, final summary and metrics. No I/O here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/pipeline.h"
#include "report/record.h"
#include "server/counters.h"

namespace echovane::server {

// One reading of the counters (of a session, or summed over sessions).
using CounterValues = ServerCounterSet<std::uint64_t>;
CounterValues& operator+=(CounterValues& a, const CounterValues& b) noexcept;

// Relaxed loads, one after another.
CounterValues read_counters(const ServerSessionCounters& c) noexcept;

// `now` − `before` per counter, 0 where the reading went down.
CounterValues increase(const CounterValues& now, const CounterValues& before) noexcept;

// The rows a run shows besides the six every run has, each only when its limit is set, so
// that a run without the limits writes exactly what it always did.
struct ExtraRows {
  bool not_allowed = false;   // --allow is given
  bool rate_limited = false;  // --max-rate-per-source is given
};

// The server's record table: one row per counter shown, in the order of CounterValues.
report::Table server_table(ExtraRows extra = {});

// Whether a port gets a record: it received something (a datagram, or a failed receive) in
// the interval, or, for the final record, during the run.
bool port_record_due(const CounterValues& counts) noexcept;
// Whether a port gets an interval text line: invalid keys, ignored replies, decode errors,
// receive or send errors in the interval.
bool port_line_due(const CounterValues& increases) noexcept;

// The server's part of the reporting pipeline: the sums over its sessions, per interval and
// for the run, written from server_table(); with per-port records, after them a group of one
// "port" record per port that received anything (a "port_final" at the end of the run), whose
// table is the server's, labelled with the port's number (a metric label: the metrics
// endpoint serves them as the "port" series), the ports with rejections or errors in the
// interval with a line.
class ServerReport final : public report::TableMode {
 public:
  using CountersList = std::vector<std::shared_ptr<ServerSessionCounters>>;

  // Takes the baseline from the counters as they stand now. `ports[i]` is session i's port,
  // given only for per-port records.
  ServerReport(CountersList sessions, std::optional<std::string> tag, ExtraRows extra = {},
               std::vector<std::uint16_t> ports = {});
  void take_interval(report::Snapshot& s) override;
  void take_final(report::Snapshot& s) override;
  report::Records write(const report::Snapshot& s) const override;

 private:
  std::vector<std::uint64_t CounterValues::*> shown_;  // the figure of each row of the table
  CountersList sessions_;
  std::vector<CounterValues> baseline_;   // per session, the reading of the last tick
  std::vector<CounterValues> increases_;  // per session, over the last interval
  std::vector<std::uint16_t> ports_;      // empty without per-port records
  report::RecordKind port_kind_;          // the table's rows, in the "port" series
};

}  // namespace echovane::server
