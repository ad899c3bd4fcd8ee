/*
 * Turns the live counters of the sessions into the values and records of the statistics output.
 * One table of rows drives the reading, summing, subtracting and selecting of counters, so values
 * and table columns stay in the same order. take_interval() compares each session with its
 * baseline and then moves the baseline on; take_final() sums the totals afresh. write() then adds
 * a record per active port, for an interval from what take_interval() left behind, so it has to
 * follow that call for the same snapshot.
 */
#include "server/report.h"

#include <fmt/format.h>

namespace echovane::server {
namespace {

using report::counter_row;
using report::Format;
using report::Kind;
using report::Presence;
using report::Row;
using report::Show;

// Every counter of the server's records, named once: its record row, the session counter it
// is read from, its place in CounterValues, and the option without which it is not shown
// (null: always shown). Interval lines always show the first two. reply_ignored is in every
// run's table but is written only once the run has ignored a reply, after invalid_key.
struct ServerRow {
  Row row;
  std::atomic<std::uint64_t> ServerSessionCounters::*live;
  std::uint64_t CounterValues::*value;
  bool ExtraRows::*shown_with = nullptr;
};
// A counter without a row here is silently left out of every reading, sum and difference below.
// The row order is also the order of the values in a snapshot.
const ServerRow kServerRows[] = {
    {counter_row("packets_received", Show::Always, 10), &ServerSessionCounters::packets_received,
     &CounterValues::packets_received},
    {counter_row("packets_sent", Show::Always, 20), &ServerSessionCounters::packets_sent, &CounterValues::packets_sent},
    {counter_row("invalid_key", Show::NonZero, 30), &ServerSessionCounters::invalid_key, &CounterValues::invalid_key},
    {counter_row("decode_error", Show::NonZero, 40), &ServerSessionCounters::decode_error,
     &CounterValues::decode_error},
    {counter_row("recv_error", Show::NonZero, 50), &ServerSessionCounters::recv_error, &CounterValues::recv_error},
    {counter_row("send_error", Show::NonZero, 60), &ServerSessionCounters::send_error, &CounterValues::send_error},
    {counter_row("not_allowed", Show::NonZero, 70), &ServerSessionCounters::not_allowed, &CounterValues::not_allowed,
     &ExtraRows::not_allowed},
    {counter_row("rate_limited", Show::NonZero, 80), &ServerSessionCounters::rate_limited, &CounterValues::rate_limited,
     &ExtraRows::rate_limited},
    {{"reply_ignored", "reply_ignored", Kind::Counter, Format::Count, Show::NonZero, 35, 35, Presence::OnceCounted},
     &ServerSessionCounters::reply_ignored,
     &CounterValues::reply_ignored},
};

bool shown(const ServerRow& r, ExtraRows extra) { return r.shown_with == nullptr || extra.*r.shown_with; }

void append_values(std::vector<std::uint64_t>& out, const CounterValues& v,
                   const std::vector<std::uint64_t CounterValues::*>& values) {
  for (const auto value : values) out.push_back(v.*value);
}

}  // namespace

CounterValues& operator+=(CounterValues& a, const CounterValues& b) noexcept {
  for (const ServerRow& r : kServerRows) a.*r.value += b.*r.value;
  return a;
}

// Each counter is loaded by itself, so a reading taken while the session runs is not one instant:
// packets_received may already include a datagram whose outcome is not yet counted.
CounterValues read_counters(const ServerSessionCounters& c) noexcept {
  CounterValues v;
  for (const ServerRow& r : kServerRows) v.*r.value = (c.*r.live).load(std::memory_order_relaxed);
  return v;
}

CounterValues increase(const CounterValues& now, const CounterValues& before) noexcept {
  CounterValues d;
  for (const ServerRow& r : kServerRows) {
    // Clamped because the values are unsigned: 7 after 3 gives 4, but 3 after 7 gives 0 rather
    // than wrapping to a huge number.
    d.*r.value = now.*r.value > before.*r.value ? now.*r.value - before.*r.value : 0;
  }
  return d;
}

report::Table server_table(ExtraRows extra) {
  report::Table table;
  for (const ServerRow& r : kServerRows) {
    if (shown(r, extra)) table.push_back(r.row);
  }
  return table;
}

// A failed receive yields no datagram, so recv_error is tested besides packets_received; the other
// counters come with a received datagram.
bool port_record_due(const CounterValues& c) noexcept { return c.packets_received != 0 || c.recv_error != 0; }

// Leaves out not_allowed and rate_limited: a port whose interval shows 500 received and 20 rate
// limited gets a record but no line of its own.
bool port_line_due(const CounterValues& d) noexcept {
  return d.invalid_key != 0 || d.reply_ignored != 0 || d.decode_error != 0 || d.recv_error != 0 || d.send_error != 0;
}

ServerReport::ServerReport(CountersList sessions, std::optional<std::string> tag, ExtraRows extra,
                           std::vector<std::uint16_t> ports)
    : TableMode(server_table(extra), std::move(tag)),
      sessions_(std::move(sessions)),
      increases_(sessions_.size()),
      ports_(std::move(ports)),
      port_kind_{"port", "port_final", table(), "port"} {
  // Must select by the same test and in the same order as server_table(), since values are matched
  // to the table's rows by position.
  for (const ServerRow& r : kServerRows) {
    if (shown(r, extra)) shown_.push_back(r.value);
  }
  baseline_.reserve(sessions_.size());
  // Counts made before this point stay out of the first interval's increases, though they are in
  // its totals.
  for (const auto& session : sessions_) baseline_.push_back(read_counters(*session));
}

void ServerReport::take_interval(report::Snapshot& s) {
  CounterValues increases;
  CounterValues totals;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const CounterValues now = read_counters(*sessions_[i]);
    increases_[i] = increase(now, baseline_[i]);
    increases += increases_[i];
    totals += now;
    // Stores the very reading used for the increase. A second load could include datagrams that
    // would then be missing from both intervals. With a baseline of 100 and a reading of 130, the
    // increase is 30 and the next interval starts from 130.
    baseline_[i] = now;
  }
  append_values(s.totals, totals, shown_);
  append_values(s.interval, increases, shown_);
}

void ServerReport::take_final(report::Snapshot& s) {
  CounterValues totals;
  for (const auto& session : sessions_) totals += read_counters(*session);
  append_values(s.totals, totals, shown_);
  // The final record covers the whole run, so its increase is the total itself.
  s.interval = s.totals;
}

report::Records ServerReport::write(const report::Snapshot& s) const {
  report::Records records = TableMode::write(s);
  if (ports_.empty()) return records;
  // A port's figures: its totals (the run's at the end, when the sessions have stopped) and
  // its increases.
  const bool final = s.event == report::Event::Final;
  report::RecordGroup group;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    // For an interval the baseline is the reading just summed by take_interval(), so the ports'
    // totals add up to the snapshot's; a fresh reading could be ahead of it.
    const CounterValues totals = final ? read_counters(*sessions_[i]) : baseline_[i];
    const CounterValues& increases = final ? totals : increases_[i];
    // Tests the interval's increases, or the run's totals at the end: a port quiet in this
    // interval is skipped now but still gets its final record if it ever received anything.
    if (!port_record_due(increases)) continue;
    report::Record p = report::record_of(port_kind_, s);
    append_values(p.totals, totals, shown_);
    append_values(p.interval, increases, shown_);
    p.tag = tag();
    p.labels = labels();
    // `ports_` runs parallel to `sessions_`, so when it is not empty it needs a port for each
    // session.
    p.labels.push_back({"port", std::uint64_t{ports_[i]}, true});
    if (!final && port_line_due(increases)) {
      p.line = report::Line::Interval;
      p.head = fmt::format("port {}", ports_[i]);
      p.nested = true;
    }
    group.push_back(std::move(p));
  }
  // Added even when every port was skipped, so the group may be empty.
  records.push_back(std::move(group));
  return records;
}

}  // namespace echovane::server
