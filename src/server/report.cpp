#include "server/report.h"

namespace echovane::server {
namespace {

using report::Format;
using report::Kind;
using report::Row;
using report::Show;

// Every counter of the server's records, named once: its record row, the session counter it
// is read from and its place in CounterValues. Interval lines always show the first two.
struct ServerRow {
  Row row;
  std::atomic<std::uint64_t> ServerSessionCounters::*live;
  std::uint64_t CounterValues::*value;
};
const ServerRow kServerRows[] = {
    {{"packets_received", "packets_received", Kind::Counter, Format::Count, Show::Always, 10, 10},
     &ServerSessionCounters::packets_received, &CounterValues::packets_received},
    {{"packets_sent", "packets_sent", Kind::Counter, Format::Count, Show::Always, 20, 20},
     &ServerSessionCounters::packets_sent, &CounterValues::packets_sent},
    {{"invalid_key", "invalid_key", Kind::Counter, Format::Count, Show::NonZero, 30, 30},
     &ServerSessionCounters::invalid_key, &CounterValues::invalid_key},
    {{"decode_error", "decode_error", Kind::Counter, Format::Count, Show::NonZero, 40, 40},
     &ServerSessionCounters::decode_error, &CounterValues::decode_error},
    {{"recv_error", "recv_error", Kind::Counter, Format::Count, Show::NonZero, 50, 50},
     &ServerSessionCounters::recv_error, &CounterValues::recv_error},
    {{"send_error", "send_error", Kind::Counter, Format::Count, Show::NonZero, 60, 60},
     &ServerSessionCounters::send_error, &CounterValues::send_error},
};

void append_values(std::vector<std::uint64_t>& out, const CounterValues& v) {
  for (const ServerRow& r : kServerRows) out.push_back(v.*r.value);
}

}  // namespace

CounterValues& CounterValues::operator+=(const CounterValues& o) noexcept {
  for (const ServerRow& r : kServerRows) this->*r.value += o.*r.value;
  return *this;
}

CounterValues read_counters(const ServerSessionCounters& c) noexcept {
  CounterValues v;
  for (const ServerRow& r : kServerRows) v.*r.value = (c.*r.live).load(std::memory_order_relaxed);
  return v;
}

CounterValues increase(const CounterValues& now, const CounterValues& before) noexcept {
  CounterValues d;
  for (const ServerRow& r : kServerRows) {
    d.*r.value = now.*r.value > before.*r.value ? now.*r.value - before.*r.value : 0;
  }
  return d;
}

const report::Table& server_table() {
  static const report::Table table = report::table_of(kServerRows);
  return table;
}

ServerReport::ServerReport(CountersList sessions, std::optional<std::string> tag)
    : TableMode(server_table(), std::move(tag)), sessions_(std::move(sessions)) {
  baseline_.reserve(sessions_.size());
  for (const auto& session : sessions_) baseline_.push_back(read_counters(*session));
}

void ServerReport::take_interval(report::Snapshot& s) {
  CounterValues increases;
  CounterValues totals;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const CounterValues now = read_counters(*sessions_[i]);
    increases += increase(now, baseline_[i]);
    totals += now;
    baseline_[i] = now;
  }
  append_values(s.totals, totals);
  append_values(s.interval, increases);
}

void ServerReport::take_final(report::Snapshot& s) {
  CounterValues totals;
  for (const auto& session : sessions_) totals += read_counters(*session);
  append_values(s.totals, totals);
  s.interval = s.totals;
}

}  // namespace echovane::server
