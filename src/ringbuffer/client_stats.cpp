/*
 * Turns the live atomic counters of the client's sessions into interval and whole-run figures, and
 * formats such figures as JSON or text. read_session() copies one session's counters through a
 * field table that the arithmetic walks too; IntervalAccumulator::take() subtracts the readings
 * kept from its previous call, while final_figures() sums the readings as they stand. take()
 * resets the interval extremes it reads, so two accumulators over the same sessions would split
 * the samples between them.
 */
#include "ringbuffer/client_stats.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/utf8.h"

namespace echovane::ringbuffer {
namespace {

// Relaxed order makes each load atomic but sets no order between counters, so values read together
// may belong to slightly different moments.
std::uint64_t load(const std::atomic<std::uint64_t>& c) noexcept {
  return c.load(std::memory_order_relaxed);
}

// Stops at zero where plain subtraction would wrap: 3 after 5 gives 0, not 2^64 - 2.
std::uint64_t diff(std::uint64_t now, std::uint64_t before) noexcept {
  return now >= before ? now - before : 0;
}

// Each of the twelve snapshot counters, with the session counter it is read from.
struct CounterField {
  std::uint64_t ClientTotals::*total;
  std::atomic<std::uint64_t> ClientSessionCounters::*live;
};
// Reading, differencing and summing all go through this table, so a counter missing here would
// stay at zero in every figure.
constexpr CounterField kCounterFields[] = {
    {&ClientTotals::sent, &ClientSessionCounters::sent},
    {&ClientTotals::received, &ClientSessionCounters::received},
    {&ClientTotals::lost, &ClientSessionCounters::lost},
    {&ClientTotals::duplicated, &ClientSessionCounters::duplicated},
    {&ClientTotals::too_low, &ClientSessionCounters::too_low},
    {&ClientTotals::too_high, &ClientSessionCounters::too_high},
    {&ClientTotals::reordered, &ClientSessionCounters::reordered},
    {&ClientTotals::icmp_port_unreachable, &ClientSessionCounters::icmp_port_unreachable},
    {&ClientTotals::icmp_host_unreachable, &ClientSessionCounters::icmp_host_unreachable},
    {&ClientTotals::icmp_network_unreachable, &ClientSessionCounters::icmp_network_unreachable},
    {&ClientTotals::send_error, &ClientSessionCounters::send_error},
    {&ClientTotals::recv_error, &ClientSessionCounters::recv_error},
};

// Applies `f(field_of_a, field_of_b)` to each of the twelve counters.
template <typename F>
void each_counter(ClientTotals& a, const ClientTotals& b, F f) {
  // `a` is not const, so `f` can take its field by reference and change it in place.
  for (const CounterField& field : kCounterFields) f(a.*field.total, b.*field.total);
}

}  // namespace

SessionReading read_session(const ClientSessionCounters& c) noexcept {
  SessionReading r;
  for (const CounterField& field : kCounterFields) r.totals.*field.total = load(c.*field.live);
  // Count and sum are two separate loads, so a sample recorded meanwhile may show in one of them
  // only; the next reading picks up the rest.
  r.rtt_count = load(c.rtt_count);
  r.rtt_sum_ns = load(c.rtt_sum_ns);
  return r;
}

IntervalAccumulator::IntervalAccumulator(CountersList sessions, std::vector<SessionReading> baseline)
    : sessions_(std::move(sessions)), previous_(std::move(baseline)) {
  // Keeps previous_[i] valid for each session. A session without a baseline gets an all-zero
  // reading, so its first interval covers everything it has counted so far.
  previous_.resize(sessions_.size());
}

// With two sessions whose `sent` went from 100 to 130 and from 40 to 50, the cumulative figure is
// 180 and the delta 40.
IntervalFigures IntervalAccumulator::take() noexcept {
  IntervalFigures out;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum = 0;
  // Also what a session without samples hands back, and as it is not below itself such a session
  // leaves the minimum alone.
  std::uint64_t min = kNoSample;
  std::uint64_t max = 0;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    ClientSessionCounters& c = *sessions_[i];
    const SessionReading now = read_session(c);
    // Exchanged, not read and reset, so a sample lands in exactly one interval.
    const std::uint64_t s_min = c.interval_rtt_min_ns.exchange(kNoSample, std::memory_order_relaxed);
    const std::uint64_t s_max = c.interval_rtt_max_ns.exchange(0, std::memory_order_relaxed);
    if (s_min < min) min = s_min;
    if (s_max > max) max = s_max;

    const SessionReading& before = previous_[i];
    each_counter(out.cumulative, now.totals, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    // Differences are taken per session before they are summed, so a counter that went down adds 0
    // and does not eat into another session's growth.
    ClientTotals d = now.totals;
    each_counter(d, before.totals, [](std::uint64_t& cur, std::uint64_t prev) { cur = diff(cur, prev); });
    each_counter(out.delta, d, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    rtt_count += diff(now.rtt_count, before.rtt_count);
    rtt_sum += diff(now.rtt_sum_ns, before.rtt_sum_ns);
    // Stores the very reading used for the delta; a fresh one would lose whatever was counted in
    // between.
    previous_[i] = now;
  }
  // Weighted by samples, not by sessions: two samples totalling 3000 ns and one of 6000 ns give
  // 9000 / 3 = 3000 ns. The division drops the fraction, and the check avoids dividing by zero.
  out.rtt.avg_ns = rtt_count == 0 ? 0 : rtt_sum / rtt_count;
  out.rtt.min_ns = min == kNoSample ? 0 : min;
  out.rtt.max_ns = max;
  return out;
}

// Sums the counters from zero, with no baseline taken off, and resets nothing, so a repeated call
// does not disturb the figures.
FinalFigures final_figures(const IntervalAccumulator::CountersList& sessions) noexcept {
  FinalFigures out;
  std::uint64_t rtt_count = 0;
  std::uint64_t rtt_sum = 0;
  std::uint64_t min = kNoSample;
  std::uint64_t max = 0;
  for (const auto& s : sessions) {
    const SessionReading r = read_session(*s);
    each_counter(out.totals, r.totals, [](std::uint64_t& acc, std::uint64_t v) { acc += v; });
    rtt_count += r.rtt_count;
    rtt_sum += r.rtt_sum_ns;
    // The run extremes are separate from the interval ones, which take() has been clearing at each
    // call.
    const std::uint64_t s_min = load(s->run_rtt_min_ns);
    const std::uint64_t s_max = load(s->run_rtt_max_ns);
    if (s_min < min) min = s_min;
    if (s_max > max) max = s_max;
  }
  out.rtt.avg_ns = rtt_count == 0 ? 0 : rtt_sum / rtt_count;
  out.rtt.min_ns = min == kNoSample ? 0 : min;
  out.rtt.max_ns = max;
  return out;
}

std::string round_trip_text(std::uint64_t ns) {
  // Zero is also how RttFigures says "no sample", and it is printed without a unit.
  if (ns == 0) return "0";
  const double v = static_cast<double>(ns);
  // The unit is chosen from the whole nanoseconds before rounding: 1500 gives "1.50µs", and 999999
  // is still in microseconds and gives "1000.00µs".
  if (ns < 1'000) return fmt::format("{:.2f}ns", v);
  if (ns < 1'000'000) return fmt::format("{:.2f}µs", v / 1e3);
  if (ns < 1'000'000'000) return fmt::format("{:.2f}ms", v / 1e6);
  return fmt::format("{:.2f}s", v / 1e9);
}

std::string client_record_json(const ClientRecord& r) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  const auto key = [&w](std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); };
  const auto num = [&w, &key](std::string_view k, std::uint64_t v) {
    key(k);
    w.Uint64(v);
  };
  const auto text = [&w, &key](std::string_view k, std::string_view v) {
    key(k);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  // Keys in byte-wise order, as a sorting serialiser would write them.
  w.StartObject();
  // The writer emits keys in call order and sorts nothing, so a new key has to be inserted at its
  // sorted place; "send_error" precedes "sent" because 'd' is below 't'.
  num("duplicated", r.counters.duplicated);
  text("event", r.event);
  num("icmp_host_unreachable", r.counters.icmp_host_unreachable);
  num("icmp_network_unreachable", r.counters.icmp_network_unreachable);
  num("icmp_port_unreachable", r.counters.icmp_port_unreachable);
  num("lost", r.counters.lost);
  num("received", r.counters.received);
  num("recv_error", r.counters.recv_error);
  num("reordered", r.counters.reordered);
  num("rtt_avg_ns", r.rtt.avg_ns);
  num("rtt_max_ns", r.rtt.max_ns);
  num("rtt_min_ns", r.rtt.min_ns);
  num("send_error", r.counters.send_error);
  num("sent", r.counters.sent);
  if (r.tag) text("tag", repair_utf8(*r.tag));
  text("timestamp", r.timestamp);
  num("too_high", r.counters.too_high);
  num("too_low", r.counters.too_low);
  num("uptime_ms", r.uptime_ms);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string interval_text_body(const std::optional<std::string>& tag, const ClientTotals& d,
                               const RttFigures& rtt) {
  std::string out;
  // Holds only a pointer to `out`, so writes through it and direct appends to the string can be
  // mixed freely.
  auto it = std::back_inserter(out);
  if (tag) fmt::format_to(it, "[{}] ", *tag);
  fmt::format_to(it, "rtt_avg={} rtt_max={} rtt_min={}", round_trip_text(rtt.avg_ns),
                 round_trip_text(rtt.max_ns), round_trip_text(rtt.min_ns));
  fmt::format_to(it, " sent={} received={} lost={} reordered={} duplicated={}", d.sent, d.received,
                 d.lost, d.reordered, d.duplicated);
  // These counters appear only when non-zero, unlike the five above, which are written even at
  // zero.
  const auto optional_piece = [&it](std::string_view name, std::uint64_t v) {
    if (v != 0) fmt::format_to(it, " {}={}", name, v);
  };
  optional_piece("too_low", d.too_low);
  optional_piece("too_high", d.too_high);
  optional_piece("send_error", d.send_error);
  optional_piece("recv_error", d.recv_error);
  // Checked up front so that empty parentheses are never written.
  if (d.icmp_port_unreachable != 0 || d.icmp_host_unreachable != 0 || d.icmp_network_unreachable != 0) {
    out += " (";
    // Puts a space before every piece but the first one written, whichever that is: 2 port and 1
    // network errors give " (icmp_port_unreachable=2 icmp_network_unreachable=1)".
    bool first = true;
    const auto icmp_piece = [&](std::string_view name, std::uint64_t v) {
      if (v == 0) return;
      fmt::format_to(it, "{}{}={}", first ? "" : " ", name, v);
      first = false;
    };
    icmp_piece("icmp_port_unreachable", d.icmp_port_unreachable);
    icmp_piece("icmp_host_unreachable", d.icmp_host_unreachable);
    icmp_piece("icmp_network_unreachable", d.icmp_network_unreachable);
    out += ')';
  }
  return out;
}

// Unlike the interval body, this writes all twelve counters even at zero, so the line has the same
// fields on every run.
std::string final_text_body(const std::optional<std::string>& tag, const ClientTotals& t,
                            const RttFigures& rtt) {
  std::string out = tag ? fmt::format("final [{}]:", *tag) : std::string("final:");
  auto it = std::back_inserter(out);
  fmt::format_to(it, " rtt_avg={} rtt_max={} rtt_min={}", round_trip_text(rtt.avg_ns),
                 round_trip_text(rtt.max_ns), round_trip_text(rtt.min_ns));
  // Placeholders are matched by position and all arguments have the same type, so a swapped pair
  // would compile and print under the wrong names.
  fmt::format_to(it,
                 " sent={} received={} lost={} reordered={} duplicated={} too_low={} too_high={}"
                 " send_error={} recv_error={} icmp_port_unreachable={} icmp_host_unreachable={}"
                 " icmp_network_unreachable={}",
                 t.sent, t.received, t.lost, t.reordered, t.duplicated, t.too_low, t.too_high,
                 t.send_error, t.recv_error, t.icmp_port_unreachable, t.icmp_host_unreachable,
                 t.icmp_network_unreachable);
  return out;
}

}  // namespace echovane::ringbuffer
