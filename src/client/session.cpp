#include "client/session.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "client/extended.h"
#include "client/stamp_numbers.h"
#include "client/target_log.h"
#include "common/nothrow.h"
#include "common/uint128.h"
#include "log/log.h"
#include "log/repeat.h"
#include "ringbuffer/ring_buffer.h"
#include "runtime/companion.h"
#include "runtime/periodic_timer.h"
#include "runtime/random.h"
#include "socket/hop_probe.h"
#include "socket/stamps.h"
#include "socket/udp.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using asio::ip::udp;
using ringbuffer::bump;
using runtime::Companion;
// Send periods below this are waited for by yielding rather than with a timer.
constexpr std::chrono::nanoseconds kSpinBelowPeriod{50'000};

// Receive calls (a datagram each, or a batch with kernel stamps) per readiness before the
// receive loop lets the send loop run again.
constexpr int kReceiveBatch = 16;
// Tracers a session behind its schedule sends in a row before it yields to its executor. Then
// neither the tick nor the send suspends, and without a yield the receive loop, and the
// cancellation that stops the session (posted to this executor), would never run. No more than
// the receive loop reads per turn, so that reading keeps abreast of sending.
constexpr unsigned kYieldEvery = kReceiveBatch;
// A session that sleeps between sends still sends a tick that fell due less than this long ago,
// at once, instead of skipping it: it wakes some tens of microseconds after each deadline, and
// at 10 000/s one wake-up slower than a period would otherwise cost the tick due meanwhile.
// Bounded to kCatchUpTicks ticks in a row, so that a session that stalled sends no long burst.
constexpr std::chrono::nanoseconds kCatchUpSpan{1'000'000};
constexpr std::int64_t kCatchUpTicks = 16;
// A second of the send grid that serves all but this fraction of its ticks keeps up: ticks
// skipped now and then at high rates, while the receive loop has its turn, are not falling behind.
constexpr std::uint64_t kShortfallDivisor = 100;
static_assert(socket::StampReader::kDatagramRoom == tracer::kExtendedSize);
// Sends whose transmission stamps may be outstanding at once; a stamp that takes longer to
// come back is not matched and its sample falls back to the session clock.
constexpr std::uint64_t kMaxStampsInFlight = 4096;
// The longest request --size asks for.
constexpr std::size_t kMaxRequestSize = 1472;

// A session's path tracing (--trace-paths): what its trace loop and its receive path share.
struct TraceState {
  std::shared_ptr<TracePacer> pacer;
  std::shared_ptr<FlowPath> path;
  unsigned max_hops = 30;
  std::chrono::nanoseconds interval{};
  bool v6 = false;
  asio::ip::address server;
  std::uint32_t round = 0;
  // The hop being asked (0: none), and its answer once it came: who, and whether it ends the
  // trace (the server answered, or a host said it cannot be reached).
  unsigned ttl = 0;
  bool answered = false;
  bool ends = false;
  asio::ip::address answer;
  asio::steady_timer* wake = nullptr;  // the trace loop's wait for the answer
  // The last trace's hops (none for a silent one), for pacing by router.
  std::vector<std::optional<asio::ip::address>> last;
  std::array<std::uint8_t, tracer::kTracerSize> probe_buf{};
};

struct SessionState {
  SessionState(udp::socket s, ringbuffer::RingBuffer w, SessionClock c,
               std::shared_ptr<ringbuffer::ClientSessionCounters> k, std::uint64_t key_, runtime::TaskId i,
               bool kernel_stamps, bool read_marks, bool icmp_queued)
      : socket(std::move(s)),
        window(std::move(w)),
        clock(c),
        counters(std::move(k)),
        key(key_),
        id(i),
        numbers(kernel_stamps ? std::min(window.capacity(), kMaxStampsInFlight) : 1),
        reader(kernel_stamps || read_marks || icmp_queued ? std::make_unique<socket::StampReader>() : nullptr),
        kernel_stamps_(kernel_stamps),
        icmp_queued_(icmp_queued) {}

  udp::socket socket;
  ringbuffer::RingBuffer window;
  SessionClock clock;
  std::shared_ptr<ringbuffer::ClientSessionCounters> counters;
  std::uint64_t key;
  std::uint64_t payload = 0;
  runtime::TaskId id;
  // Set when the session stops: a receive that completed just before must not count.
  bool stopping = false;
  // Room for the longest padded extended Tracer (--size), zeros after byte 63; an unpadded one
  // uses the first 64 bytes, a plain one the first 32.
  std::array<std::uint8_t, kMaxRequestSize> send_buf{};
  std::size_t send_size = tracer::kTracerSize;  // bytes of send_buf the next send sends
  std::array<std::uint8_t, tracer::kExtendedSize> recv_buf{};
  // With --extended: the run's choice (null without), whether this session's first reply may
  // still decide it (--no-probe), and the flow's directional loss count.
  std::shared_ptr<ExtendedRun> extended;
  bool first_reply_decides = false;
  LossAttribution attribution;
  // --one-way: the real-time clock just before each send, by window slot (the window's
  // capacity, a power of two, so that a matched reply's slot still holds its own time); empty
  // without.
  std::vector<std::uint64_t> sent_realtime;
  std::uint64_t sent_realtime_mask = 0;
  std::uint8_t dscp = 0;  // sent with every request
  // --per-flow: the flow's number and ports for the hop-count line (flow 0: no line), and
  // whether a reply has reported the TTL yet (a first reading is no change).
  std::size_t flow = 0;
  std::uint16_t local_port = 0;
  std::string log_target;  // the target in a run of many: the lines' "target" field
  std::uint16_t server_port = 0;
  bool hops_forward_known = false;
  bool hops_reverse_known = false;
  // Kernel stamps: which sequence each transmission stamp belongs to, and the buffers for
  // reading datagrams and stamps a batch at a time (on the heap, never in a coroutine frame).
  // Under --extended the user-stamp path reads through them too, for the replies' TOS byte
  // and TTL; without either there is none.
  StampNumbers numbers;
  std::unique_ptr<socket::StampReader> reader;
  // Keeps the ERROR line of a failure that repeats with every Tracer to one a second.
  log::RepeatLimiter repeats;
  // While the session drains: woken once no Tracer is unanswered any more.
  asio::steady_timer* drain_wake = nullptr;
  // --trace-paths: the tracing (null without), and whether an ICMP report was read from the
  // error queue since the last send (see count_error).
  std::unique_ptr<TraceState> trace;
  bool icmp_unclaimed = false;
  bool kernel() const noexcept { return kernel_stamps_; }
  // IP_RECVERR is on: ICMP reports arrive on the error queue and are counted from there.
  bool icmp_queued() const noexcept { return icmp_queued_; }

 private:
  bool kernel_stamps_;
  bool icmp_queued_;
};

// How a reply arrived: its TOS byte and TTL, -1 where the system did not say, and with
// --one-way when, on the real-time clock (0 without).
struct ReplyMarks {
  int tos = -1;
  int ttl = -1;
  std::uint64_t realtime_ns = 0;
  std::size_t length = 0;  // the reply's full length (0: not known)
};

// The per-datagram failures that are logged at ERROR, each a message of its own to the limiter.
enum class Failure : unsigned { Send, Recv, ErrorQueue };

// Logs a failure at ERROR, unless the same failure with the same error was logged less than a
// second ago: then it is only counted, and the next line says how many came meanwhile. The text
// is built only when a line is written.
void log_failure(SessionState& st, Failure what, const std::error_code& ec) {
  if (!log::enabled(log::Level::Error, log::Target::Client)) return;
  const log::RepeatLimiter::Verdict v = st.repeats.occurred(static_cast<unsigned>(what), ec, log::repeat_clock_ns());
  if (!v.write) return;
  const std::string_view name = what == Failure::Send ? "send" : what == Failure::Recv ? "recv" : "error queue";
  log::emit(log::Level::Error, log::Target::Client, "{}",
            log::repeat_text(fmt::format("Session {} {} error: {}", st.id, name, socket::os_error_text(ec)), v));
}

void drain_error_queue(SessionState& st);

void count_unreachable(SessionState& st, ErrorKind kind, const std::error_code& ec, std::string_view dir) {
  auto& c = *st.counters;
  std::string_view what = "port unreachable";
  std::atomic<std::uint64_t>* counter = &c.icmp_port_unreachable;
  if (kind == ErrorKind::HostUnreachable) {
    what = "host unreachable";
    counter = &c.icmp_host_unreachable;
  } else if (kind == ErrorKind::NetworkUnreachable) {
    what = "network unreachable";
    counter = &c.icmp_network_unreachable;
  }
  bump(*counter);
  // Unreachable reports arrive once per Tracer while a path is down: the error text (a
  // std::string) is built only when the line is written.
  if (log::enabled(log::Level::Debug, log::Target::Client)) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} {} on {}: {}", st.id, what, dir,
              socket::os_error_text(ec));
  }
}

// With IP_RECVERR on, every ICMP report is queued on the error queue, where drain_error_queue
// counts it, and also sets the socket's pending error, which the next send or receive fails
// with unless the queue was read first. Such a failure is the report already counted (or about
// to be, from the queue read here), not another one. A receive never fails with these errors of
// its own; a send does when the local route is missing, and that failure is counted as ever
// unless an ICMP report was read since the last send, which is the one it carries.
void count_error(SessionState& st, const std::error_code& ec, bool sending) {
  auto& c = *st.counters;
  const std::string_view dir = sending ? "send" : "recv";
  const ErrorKind kind = classify_error(ec);
  if (kind == ErrorKind::Other) {
    bump(sending ? c.send_error : c.recv_error);
    log_failure(st, sending ? Failure::Send : Failure::Recv, ec);
    return;
  }
  if (st.icmp_queued()) {
    drain_error_queue(st);
    const bool pending = !sending || st.icmp_unclaimed;
    st.icmp_unclaimed = false;
    if (pending) return;
  }
  count_unreachable(st, kind, ec, dir);
}

// Whether a send failed with the pending error of an ICMP report that the error queue counts
// (IP_RECVERR on), read here: such a send never went, and should go again.
bool failed_on_queued_report(SessionState& st, const std::error_code& ec) {
  if (!ec || !st.icmp_queued() || classify_error(ec) == ErrorKind::Other) return false;
  drain_error_queue(st);
  return std::exchange(st.icmp_unclaimed, false);
}

// The socket layer's errors are in the standard system category, Asio's in its own.
bool would_block(const std::error_code& ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == std::errc::operation_would_block ||
         ec == std::errc::resource_unavailable_try_again;
}

void on_hop_answer(SessionState& st, std::uint64_t sequence, const asio::ip::address& from, bool ends) {
  if (!st.trace) return;
  TraceState& tr = *st.trace;
  // A late answer to an earlier round, or to a hop already given up on, is not this hop's.
  if (tr.ttl == 0 || tr.answered || hop_probe_round(sequence) != tr.round || hop_probe_ttl(sequence) != tr.ttl) {
    return;
  }
  tr.answered = true;
  tr.answer = from;
  tr.ends = ends;
  if (tr.wake) tr.wake->cancel();
}

// One ICMP report from the error queue (IP_RECVERR on). The datagram it is about says whose it
// is: a hop probe's goes to the tracing and counts nowhere; a Tracer's unreachable report is
// counted once in its counter, as it was when it came as a pending error. Time Exceeded for a
// Tracer (a routing loop) is no error of the flow, nor is any other report of no unreachable
// kind (those never failed a call without IP_RECVERR either).
void handle_icmp_report(SessionState& st, const socket::StampReader::IcmpReport& report,
                        std::span<const std::uint8_t> about) {
  st.icmp_unclaimed = true;
  if (auto t = tracer::decode(about); t && t->key == st.key && is_hop_probe(t->sequence)) {
    if (report.offender.is_unspecified()) return;
    // A probe that ran out of TTL names a router on the way; any other report ends the trace
    // there (the server's own port unreachable: the server was reached).
    on_hop_answer(st, t->sequence, report.offender, !report.time_exceeded);
    return;
  }
  if (report.time_exceeded) return;
  const std::error_code ec(report.error, std::system_category());
  const ErrorKind kind = classify_error(ec);
  if (kind != ErrorKind::Other) count_unreachable(st, kind, ec, "recv");
}

// Reads the error queue until it is empty, a batch of reports per call, handing each
// transmission stamp to the slot of the Tracer it belongs to. Without IP_RECVERR only stamps
// are queued there, and ICMP reports stay pending socket errors, counted once by the send or
// receive that sees them; with it (--trace-paths) they are queued here and counted here.
void drain_error_queue(SessionState& st) {
  const int fd = st.socket.native_handle();
  for (;;) {
    std::error_code ec;
    const auto got = st.reader->read_error_queue_batch(fd, ec);
    for (std::size_t i = 0; i < got.stamps; ++i) {
      const auto& stamp = st.reader->sent_stamp(i);
      if (auto sequence = st.numbers.take(stamp.number, stamp.stamp_ns); sequence && !is_hop_probe(*sequence)) {
        // --one-way: the kernel's stamp of the send, on the real-time clock, is closer to the
        // wire than the reading taken before it; only while the slot is still this Tracer's.
        if (!st.sent_realtime.empty() && st.window.awaits_sent_stamp(*sequence)) {
          st.sent_realtime[*sequence & st.sent_realtime_mask] = stamp.stamp_ns;
        }
        st.window.record_sent_stamp(*sequence, stamp.stamp_ns);
      }
    }
    for (std::size_t i = 0; i < got.icmp; ++i)
      handle_icmp_report(st, st.reader->icmp_report(i), st.reader->icmp_payload(i));
    if (got.reports == socket::StampReader::kBatch) continue;
    if (ec && !would_block(ec)) {
      bump(st.counters->recv_error);
      log_failure(st, Failure::ErrorQueue, ec);
    }
    return;
  }
}

// After a failed send, which may or may not have used a stamp number: take in the stamps of
// the sends before it, then start the numbering again so that numbers and sends line up.
void restart_stamp_numbers(SessionState& st) {
  drain_error_queue(st);
  if (const std::error_code ec = socket::restart_stamp_numbering(st.socket.native_handle())) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} cannot restart stamp numbers: {}", st.id,
              socket::os_error_text(ec));
  }
  st.numbers.restart();
}

// Hands what the window has counted lost meanwhile to the directional counts.
void settle_losses(SessionState& st) noexcept {
  auto& c = *st.counters;
  const LossAttribution::Moved m = st.attribution.settle(c.lost.load(std::memory_order_relaxed));
  if (m.forward != 0) bump(c.lost_forward, m.forward);
  if (m.reverse != 0) bump(c.lost_reverse, m.reverse);
}

// The marks the server saw on the request, when it could read them: another DSCP than the one
// sent (remarked on the way), and Congestion Experienced (RFC 3168: ECN bits 11).
void count_forward_marks(SessionState& st, const tracer::ExtendedReport& r) noexcept {
  if ((r.flags & tracer::kTosKnown) == 0) return;
  constexpr std::uint8_t kEcnMask = 0x03;
  constexpr std::uint8_t kCe = 0x03;
  if ((r.tos >> 2) != st.dscp) bump(st.counters->tos_changed_forward);
  if ((r.tos & kEcnMask) == kCe) bump(st.counters->ecn_ce_forward);
}

// The reply's own marks as it arrived: a DSCP other than the one the server saw on the request
// (which it sends the reply with, so a difference was remarked on the way back), and
// Congestion Experienced (the server never sends CE, so a queue on the way back set it).
void count_reverse_marks(SessionState& st, const tracer::ExtendedReport& r, ReplyMarks marks) noexcept {
  if (marks.tos < 0) return;
  constexpr int kEcnMask = 0x03;
  constexpr int kCe = 0x03;
  if ((r.flags & tracer::kTosKnown) != 0 && (marks.tos >> 2) != (r.tos >> 2)) bump(st.counters->tos_changed_reverse);
  if ((marks.tos & kEcnMask) == kCe) bump(st.counters->ecn_ce_reverse);
}

// One direction's hop count from a TTL that left with 64: true when it was read; `changed`
// when a reading before it differed.
bool read_hops(std::atomic<std::uint64_t>& h, bool& known, int ttl, bool& changed) noexcept {
  constexpr int kSentTtl = tracer::kReplyTtl;
  // A TTL above 64 (a sender that ignored ours) or none tells nothing.
  if (ttl < 0 || ttl > kSentTtl) return false;
  const auto hops = static_cast<std::uint64_t>(kSentTtl - ttl);
  changed = changed || (known && h.load(std::memory_order_relaxed) != hops);
  h.store(hops, std::memory_order_relaxed);
  known = true;
  return true;
}

// The requests leave with TTL 64 under --extended and the server answers with 64, so 64 minus
// the TTL the server saw is the number of routers on the way there, and 64 minus the reply's
// TTL as received the number on the way back. A change of either between two replies is a path
// change, logged once per change with --per-flow.
void note_hops(SessionState& st, const tracer::ExtendedReport& r, ReplyMarks marks) {
  auto& c = *st.counters;
  const std::uint64_t was_forward = c.hops_forward.load(std::memory_order_relaxed);
  const std::uint64_t was_reverse = c.hops_reverse.load(std::memory_order_relaxed);
  bool changed = false;
  if ((r.flags & tracer::kTtlKnown) != 0) read_hops(c.hops_forward, st.hops_forward_known, r.ttl, changed);
  read_hops(c.hops_reverse, st.hops_reverse_known, marks.ttl, changed);
  if (changed && st.flow != 0) {
    emit_for(st.log_target, log::Level::Info, "hop count of flow {} ({}->{}) changed: {} forward, {} back (was {}, {})",
             st.flow, st.local_port, st.server_port, c.hops_forward.load(std::memory_order_relaxed),
             c.hops_reverse.load(std::memory_order_relaxed), was_forward, was_reverse);
  }
}

// --one-way: the server's receive time minus this host's send time, and this host's receive
// time minus the server's send time, each on its host's real-time clock, summed as int64_t in
// two's complement (a clock ahead of the other puts one of them below zero). A reply whose
// flags say the server's clock is not synchronised gets the run's one WARN, if nothing has.
void take_one_way(SessionState& st, const tracer::ExtendedReport& r, std::uint64_t sequence,
                  std::uint64_t received_ns) {
  auto& e = st.counters->extended;
  const std::uint64_t sent_ns = st.sent_realtime[sequence & st.sent_realtime_mask];
  bump(e.owd_count);
  bump(e.owd_forward_sum_ns, r.receive_ns - sent_ns);
  bump(e.owd_reverse_sum_ns, received_ns - r.send_ns);
  ExtendedRun& run = *st.extended;
  if ((r.flags & tracer::kClockSynchronised) == 0 && !run.clock_warned.load(std::memory_order_relaxed) &&
      run.first_unsynchronised()) {
    warn_unsynchronised_clock(&run.server);
  }
}

// A matched reply under --extended: the window matches it as ever, and the server's report, if
// it came with one, gives the turnaround, the network's share of the round trip the window just
// took, and the flow's count for the loss attribution. Which of those the window did (a first
// arrival, a late one, a sample) is read from its own counters, which only this session writes.
void record_extended(SessionState& st, std::span<const std::uint8_t> datagram, std::uint64_t sequence,
                     std::uint64_t t_recv, std::uint64_t rx_stamp, ReplyMarks marks) {
  ExtendedRun& run = *st.extended;
  const std::optional<tracer::ExtendedReply> reply =
      run.is_plain() ? std::nullopt : tracer::decode_extended_reply(datagram);
  if (!reply && st.first_reply_decides && run.turn_plain()) warn_plain_server(run.server);
  st.first_reply_decides = false;
  if (!reply) {
    st.window.record_received(sequence, t_recv, rx_stamp);
    return;
  }
  // --size: a server that answers a padded request with 64 bytes does not pad (said once).
  if (marks.length != 0 && marks.length < st.send_size && !run.unpadded.load(std::memory_order_relaxed) &&
      run.first_unpadded()) {
    warn_unpadded_replies(run.server);
  }
  auto& c = *st.counters;
  const auto load = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
  const std::uint64_t received = load(c.received);
  const std::uint64_t duplicated = load(c.duplicated);
  const std::uint64_t reordered = load(c.reordered);
  const std::uint64_t samples = load(c.sums.rtt_count);
  const std::uint64_t sum = load(c.sums.rtt_sum_ns);
  st.window.record_received(sequence, t_recv, rx_stamp);
  if (load(c.received) == received || load(c.duplicated) != duplicated) return;  // not a first arrival
  st.attribution.reply(sequence, reply->report.flow_received, load(c.reordered) != reordered);
  settle_losses(st);
  count_forward_marks(st, reply->report);
  count_reverse_marks(st, reply->report, marks);
  note_hops(st, reply->report, marks);
  if (!st.sent_realtime.empty() && marks.realtime_ns != 0) take_one_way(st, reply->report, sequence, marks.realtime_ns);
  if (load(c.sums.rtt_count) == samples) return;  // no round trip taken
  const std::uint64_t rtt = load(c.sums.rtt_sum_ns) - sum;
  const tracer::ExtendedReport& r = reply->report;
  // A server clock that stepped back between the two readings gives no turnaround.
  const std::uint64_t turnaround = r.send_ns >= r.receive_ns ? r.send_ns - r.receive_ns : 0;
  const std::uint64_t net = rtt > turnaround ? rtt - turnaround : 0;
  auto& e = c.extended;
  bump(e.count);
  bump(e.turnaround_sum_ns, turnaround);
  bump(e.rtt_net_sum_ns, net);
  ringbuffer::raise_to(e.interval_turnaround_max_ns, turnaround);
  ringbuffer::raise_to(e.run_turnaround_max_ns, turnaround);
  ringbuffer::lower_to(e.interval_rtt_net_min_ns, net);
  ringbuffer::lower_to(e.run_rtt_net_min_ns, net);
  ringbuffer::raise_to(e.interval_rtt_net_max_ns, net);
  ringbuffer::raise_to(e.run_rtt_net_max_ns, net);
}

void handle_datagram(SessionState& st, std::span<const std::uint8_t> datagram, std::uint64_t t_recv,
                     std::uint64_t rx_stamp, ReplyMarks marks = {}) {
  auto decoded = tracer::decode(datagram);
  if (!decoded) {
    // The error text is a std::string: build it only when the line is written, so a flood of
    // short datagrams costs no allocation.
    if (log::enabled(log::Level::Debug, log::Target::Client)) {
      log::emit(log::Level::Debug, log::Target::Client, "Session {} decode error: {}", st.id, decoded.error().text());
    }
    return;
  }
  const tracer::Tracer& t = *decoded;
  if (t.key != st.key) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} invalid key {} received", st.id, t.key);
    return;
  }
  if (t.payload != st.payload) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} invalid payload", st.id);
    return;
  }
  // A hop probe's reply (the top bit of its sequence, which no Tracer reaches) is the server
  // answering the trace, never a Tracer of the window.
  if (st.trace && is_hop_probe(t.sequence)) {
    on_hop_answer(st, t.sequence, st.trace->server, true);
    return;
  }
  // The transmission stamp may be queued but not read yet.
  if (st.kernel() && st.window.awaits_sent_stamp(t.sequence)) drain_error_queue(st);
  if (st.extended) {
    record_extended(st, datagram, t.sequence, t_recv, rx_stamp, marks);
  } else {
    st.window.record_received(t.sequence, t_recv, rx_stamp);
  }
  if (st.drain_wake && st.window.unanswered() == 0) st.drain_wake->cancel();
}

// Waits until the socket is ready for `what`: true to go on and read, false when the session is
// stopping. A failed wait is counted and waited again.
asio::awaitable<bool> next_wake(SessionState& st, udp::socket::wait_type what) {
  for (;;) {
    auto [ec] = co_await st.socket.async_wait(what, runtime::use_nothrow);
    if (st.stopping || ec == asio::error::operation_aborted) co_return false;
    if (!ec) co_return true;
    count_error(st, ec, false);
  }
}

// With kernel stamps: up to a batch of datagrams in one call, each with its reception stamp.
// False once the socket is empty: a short batch says so without another call.
bool receive_stamped(SessionState& st) {
  std::error_code ec;
  const std::size_t n = st.reader->receive_batch(st.socket.native_handle(), ec);
  const std::uint64_t t_recv = st.clock.now();
  if (n == 0) {
    if (would_block(ec)) return false;
    count_error(st, ec, false);
    return true;
  }
  for (std::size_t i = 0; i < n && !st.stopping; ++i) {
    const auto& got = st.reader->datagram_info(i);
    // --one-way: the kernel's reception stamp is on the real-time clock already.
    std::uint64_t realtime = 0;
    if (!st.sent_realtime.empty()) realtime = got.stamp_ns != 0 ? got.stamp_ns : socket::realtime_ns();
    handle_datagram(st, st.reader->datagram(i), t_recv, got.stamp_ns,
                    ReplyMarks{got.tos, got.ttl, realtime, got.length});
  }
  return n == socket::StampReader::kBatch;
}

// One datagram, time-stamped by the session clock as the receive returns. False once the
// socket is empty.
bool receive_one(SessionState& st) {
  std::error_code ec;
  std::size_t n = 0;
  ReplyMarks marks;
  if (st.reader) {
    // --extended: a receive with room for the reply's TOS byte and TTL.
    const auto got = st.reader->receive(st.socket.native_handle(), st.recv_buf, ec);
    n = got.size;
    marks = ReplyMarks{got.tos, got.ttl, 0, got.length};
  } else {
    n = st.socket.receive(asio::buffer(st.recv_buf), 0, ec);
  }
  const std::uint64_t t_recv = st.clock.now();
  if (would_block(ec)) return false;
  if (ec) {
    count_error(st, ec, false);
    return true;
  }
  if (!st.sent_realtime.empty()) marks.realtime_ns = socket::realtime_ns();
  handle_datagram(st, std::span<const std::uint8_t>(st.recv_buf.data(), n), t_recv, 0, marks);
  return true;
}

// Waits for readability, then drains what is queued with non-blocking receives: one
// suspension per burst rather than per datagram. Queued transmission stamps are the error
// queue loop's (and each send's) to read, and a reply whose stamp is not read yet reads it.
asio::awaitable<void> receive_loop(std::shared_ptr<SessionState> st) {
  for (;;) {
    // Not in the loop's condition: GCC 12 miscompiles a co_await there.
    const bool ready = co_await next_wake(*st, udp::socket::wait_read);
    if (!ready) co_return;
    for (int i = 0; i < kReceiveBatch && !st->stopping; ++i) {
      if (!(st->kernel() ? receive_stamped(*st) : receive_one(*st))) break;
    }
  }
}

// With kernel stamps: the reactor reports a queued transmission stamp as an error condition,
// not as readable, so this loop waits for that and drains the queue each time, keeping stamps
// from taking the receive buffer's room from replies.
asio::awaitable<void> error_queue_loop(std::shared_ptr<SessionState> st) {
  for (;;) {
    const bool ready = co_await next_wake(*st, udp::socket::wait_error);
    if (!ready) co_return;
    drain_error_queue(*st);
  }
}

// Sends the encoded Tracer, waiting for room in the socket's buffer when it is full.
// Returns operation_aborted when the session is being stopped meanwhile.
asio::awaitable<std::error_code> send_tracer(SessionState& st) {
  for (;;) {
    std::error_code ec;
    st.socket.send(asio::buffer(st.send_buf.data(), st.send_size), socket::kSendFlags, ec);
    if (ec && st.kernel()) restart_stamp_numbers(st);
    // The Tracer has not gone yet, so it goes now.
    if (failed_on_queued_report(st, ec)) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    auto [wait_ec] = co_await st.socket.async_wait(udp::socket::wait_write, runtime::use_nothrow);
    if (wait_ec) co_return wait_ec;
  }
}

// Sends the hop probe for `ttl` (try `attempt`); false when it could not go. A failure is no
// error of the flow: hop probes count nowhere.
bool send_hop_probe(SessionState& st, unsigned ttl, unsigned attempt) {
  TraceState& tr = *st.trace;
  const std::uint64_t sequence = hop_probe_sequence(tr.round, attempt, ttl);
  tracer::encode(tracer::Tracer{sequence, st.key, st.payload, 0, 0, 0},
                 std::span<std::uint8_t, tracer::kTracerSize>(tr.probe_buf.data(), tracer::kTracerSize));
  const std::uint64_t not_before = st.kernel() ? socket::realtime_ns() : 0;
  std::error_code ec =
      socket::send_with_hop_limit(st.socket.native_handle(), tr.v6, tr.probe_buf, static_cast<int>(ttl));
  // The probe has not gone yet, so it goes now.
  if (failed_on_queued_report(st, ec)) {
    ec = socket::send_with_hop_limit(st.socket.native_handle(), tr.v6, tr.probe_buf, static_cast<int>(ttl));
  }
  if (ec) {
    // Kernel stamps: the numbering restarts as after any failed send.
    if (st.kernel()) restart_stamp_numbers(st);
    if (log::enabled(log::Level::Debug, log::Target::Client)) {
      log::emit(log::Level::Debug, log::Target::Client, "Session {} hop probe send error: {}", st.id,
                socket::os_error_text(ec));
    }
    return false;
  }
  // The probe takes a transmit-stamp number like any datagram; its stamp is taken and dropped.
  if (st.kernel()) st.numbers.sent(sequence, not_before);
  return true;
}

// Waits on `timer` for `span`; false when the session is stopping.
asio::awaitable<bool> trace_wait(SessionState& st, asio::steady_timer& timer, std::chrono::nanoseconds span) {
  timer.expires_after(span);
  (void)co_await timer.async_wait(runtime::use_nothrow);
  if (st.stopping) co_return false;
  co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
}

// The trace's outcome, once it has ended: the hops, and the log line of a first path or a
// changed one.
void publish_path(SessionState& st, std::vector<std::string> hops) {
  TraceState& tr = *st.trace;
  FlowPath& p = *tr.path;
  std::vector<std::string> was;
  bool first = false;
  bool changed = false;
  {
    const std::lock_guard lock(p.mutex);
    first = p.hops.empty();
    changed = !first && !same_path(p.hops, hops);
    if (changed) {
      ++p.changes;
      was = p.hops;
    }
    p.hops = hops;
  }
  if (first) {
    emit_for(st.log_target, log::Level::Info, "path of flow {} ({}->{}): {}", st.flow, st.local_port, st.server_port,
             path_text(hops));
  } else if (changed) {
    emit_for(st.log_target, log::Level::Info, "path of flow {} ({}->{}) changed: {} (was {})", st.flow, st.local_port,
             st.server_port, path_text(hops), path_text(was));
  } else if (log::enabled(log::Level::Debug, log::Target::Client)) {
    emit_for(st.log_target, log::Level::Debug, "path of flow {} ({}->{}) traced again: {}", st.flow, st.local_port,
             st.server_port, path_text(hops));
  }
}

// Pause between two looks at the pacer while a probe waits for its turn.
constexpr std::chrono::milliseconds kPermitPoll{100};

// One trace of the flow's path: TTL 1, 2, ... up to the server's answer or max_hops, each hop
// asked up to kHopTries times, kHopWait each. False when the session is stopping.
asio::awaitable<bool> trace_round(SessionState& st, asio::steady_timer& timer, bool urgent) {
  TraceState& tr = *st.trace;
  ++tr.round;
  std::vector<std::string> hops;
  std::vector<std::optional<asio::ip::address>> found(tr.max_hops);
  auto sent = std::chrono::steady_clock::now();  // the last probe's
  for (unsigned ttl = 1; ttl <= tr.max_hops; ++ttl) {
    tr.ttl = ttl;
    tr.answered = false;
    for (unsigned attempt = 0; attempt < kHopTries && !tr.answered; ++attempt) {
      const auto waiting_since = std::chrono::steady_clock::now();
      while (!tr.pacer->permit(std::chrono::steady_clock::now(), ttl, tr.last[ttl - 1], urgent, waiting_since)) {
        if (!co_await trace_wait(st, timer, kPermitPoll)) co_return false;
        if (tr.answered) break;  // a late answer to the try before
      }
      if (tr.answered) break;
      if (!send_hop_probe(st, ttl, attempt)) {
        if (!co_await trace_wait(st, timer, kHopWait)) co_return false;
        continue;
      }
      sent = std::chrono::steady_clock::now();
      tr.wake = &timer;
      const bool going = co_await trace_wait(st, timer, kHopWait);
      tr.wake = nullptr;
      if (!going) co_return false;
    }
    tr.ttl = 0;
    if (!tr.answered) {
      hops.emplace_back(kSilentHop);
      continue;
    }
    found[ttl - 1] = tr.answer;
    tr.pacer->learned(ttl, tr.answer, sent);
    hops.push_back(tr.answer.to_string());
    if (tr.ends) break;
  }
  tr.last = std::move(found);
  publish_path(st, std::move(hops));
  co_return true;
}

// The session's path tracing: a trace at the start, then one every --trace-interval, and one
// at once when the report flags the flow degraded, which goes ahead of the other flows' traces.
asio::awaitable<void> trace_loop(std::shared_ptr<SessionState> st) {
  TraceState& tr = *st->trace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The flag is looked at once a second between traces: soon enough for a verdict taken at
    // each interval, and a sleeping session costs one wake-up a second.
    while (std::chrono::steady_clock::now() < next && !tr.path->retrace.load(std::memory_order_relaxed)) {
      const auto left = next - std::chrono::steady_clock::now();
      if (!co_await trace_wait(*st, timer, std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)))) {
        co_return;
      }
    }
    const bool urgent = tr.path->retrace.exchange(false, std::memory_order_relaxed);
    if (urgent) tr.pacer->urgent(true);
    const bool going = co_await trace_round(*st, timer, urgent);
    if (urgent) tr.pacer->urgent(false);
    if (!going) co_return;
    next = std::chrono::steady_clock::now() + tr.interval;
  }
}

// The session's window and shared state, or none when the window cannot be made (its
// reason is logged by the window).
std::shared_ptr<SessionState> make_state(SessionSetup& setup) {
  auto window = ringbuffer::RingBuffer::create(setup.timeout, setup.rate, setup.counters, setup.clock.scale(),
                                               std::move(setup.distribution), setup.stamps);
  if (!window) return nullptr;
  const bool v6 = setup.target.address().is_v6();
  bool tracing = setup.pacer && setup.path;
  if (tracing) {
    if (const std::error_code ec = socket::enable_icmp_reports(setup.socket.native_handle(), v6)) {
      emit_for(setup.log_target, log::Level::Warn, "session {} cannot trace its path: {}", setup.id,
               socket::os_error_text(ec));
      tracing = false;
    }
  }
  auto st = std::make_shared<SessionState>(std::move(setup.socket), std::move(*window), setup.clock,
                                           std::move(setup.counters), setup.key, setup.id,
                                           setup.stamps == StampSource::Kernel, setup.extended != nullptr, tracing);
  if (tracing) {
    st->trace = std::make_unique<TraceState>();
    TraceState& tr = *st->trace;
    tr.pacer = std::move(setup.pacer);
    tr.path = std::move(setup.path);
    tr.max_hops = setup.max_hops;
    tr.interval = duration_from(setup.trace_interval);
    tr.v6 = v6;
    tr.server = setup.target.address();
    tr.last.resize(setup.max_hops);
  }
  st->extended = std::move(setup.extended);
  st->first_reply_decides = st->extended && setup.first_reply_decides;
  if (st->extended && st->extended->one_way) {
    st->sent_realtime.assign(st->window.capacity(), 0);
    st->sent_realtime_mask = st->window.capacity() - 1;
  }
  st->dscp = setup.dscp;
  st->flow = setup.flow;
  st->log_target = std::move(setup.log_target);
  st->local_port = setup.local_port;
  st->server_port = setup.target.port();
  // Receives and sends both run on the socket's non-blocking path first. The descriptor is
  // non-blocking already and FIONBIO fails only for a bad descriptor, so the error is not
  // acted on: at worst each call would wait inside the system call.
  std::error_code nb_ec;
  st->socket.non_blocking(true, nb_ec);
  return st;
}

void log_pace(std::string_view target, runtime::TaskId id, Rate rate, const SendPace::Report& r) {
  if (r.change == SendPace::Change::FellBehind) {
    emit_for(target, log::Level::Warn, "session {} cannot keep up with --rate {}: sent {} of {} in the last second", id,
             rate_text(rate), r.sent, r.due);
  } else {
    emit_for(target, log::Level::Info, "session {} keeps up with --rate {} again", id, rate_text(rate));
  }
}

// After the sending has stopped: waits until no Tracer is unanswered, `limit` has passed or the
// session is cancelled again, while the receive loop goes on matching replies. True when the
// wait ran its course (nothing left, or the limit passed), false when a cancellation cut it.
asio::awaitable<bool> wait_for_replies(SessionState& st, const Companion& receiver, TimeSpan limit) {
  co_await asio::this_coro::reset_cancellation_state();
  asio::steady_timer wake(co_await asio::this_coro::executor);
  st.drain_wake = &wake;
  const auto deadline = std::chrono::steady_clock::now() + duration_from(limit);
  bool completed = true;
  while (st.window.unanswered() != 0 && !receiver.done()) {
    wake.expires_at(deadline);
    auto [ec] = co_await wake.async_wait(runtime::use_nothrow);
    if (!ec) break;  // the limit
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      completed = false;
      break;
    }
  }
  st.drain_wake = nullptr;
  co_return completed;
}

// Waits the session's initial delay; false when the session was cancelled meanwhile.
asio::awaitable<bool> wait_initial_delay(asio::any_io_executor ex, Rate rate) {
  asio::steady_timer delay(ex, initial_delay(rate));
  auto [ec] = co_await delay.async_wait(runtime::use_nothrow);
  if (ec) co_return false;
  co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
}

}  // namespace

// In thousandths of a Tracer per second, 10^9 ns / rate is 10^12 / milli; a whole rate gives
// exactly floor(10^9 / rate) as ever.
constexpr Uint128 kNsInThousandths = Uint128{1'000'000'000'000};

std::chrono::nanoseconds send_period(Rate rate) noexcept {
  const Uint128 milli = rate.milli == 0 ? 1000 : rate.milli;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(kNsInThousandths / milli));
}

std::chrono::nanoseconds initial_delay(Rate rate) noexcept {
  const Uint128 milli = rate.milli == 0 ? 1000 : rate.milli;
  // period / (rate + 1), with the rate in thousandths.
  const Uint128 period = kNsInThousandths / milli;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(period * 1000 / (milli + 1000)));
}

SendPace::SendPace(Clock::time_point start, std::chrono::nanoseconds period, std::uint64_t window) noexcept
    : second_end_(start + std::chrono::seconds(1)),
      period_ns_(std::max<std::int64_t>(period.count(), 1)),
      window_(window) {}

std::uint64_t SendPace::due_before(std::uint64_t second) const noexcept {
  // The grid points start + k × period before start + `second` seconds.
  const Uint128 ns = Uint128{second} * 1'000'000'000u;
  const auto period = static_cast<Uint128>(period_ns_);
  return static_cast<std::uint64_t>((ns + period - 1) / period);
}

SendPace::Report SendPace::served(Clock::time_point next) noexcept {
  // The tick just served was due at the previous `next`, which fell in the current second.
  ++sent_;
  Report report;
  while (next >= second_end_) {
    const std::uint64_t due = due_before(second_ + 1) - due_before(second_);
    const bool short_second = sent_ + due / kShortfallDivisor < due;
    backlog_ = short_second ? backlog_ + (due - sent_) : 0;
    if (!warned_ && backlog_ > window_) {
      warned_ = true;
      report = {Change::FellBehind, sent_, due};
    } else if (warned_ && !recovered_ && !short_second) {
      recovered_ = true;
      report = {Change::CaughtUp, sent_, due};
    }
    ++second_;
    second_end_ += std::chrono::seconds(1);
    sent_ = 0;
  }
  return report;
}

ErrorKind classify_error(const std::error_code& ec) noexcept {
  if (ec.category() != std::system_category() && ec.category() != asio::system_category()) {
    return ErrorKind::Other;
  }
  switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
      return ErrorKind::PortUnreachable;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    default:
      return ErrorKind::Other;
  }
}

asio::awaitable<void> run_client_session(SessionSetup setup) {
  const std::string target =
      log::enabled(log::Level::Debug, log::Target::Client) ? socket::endpoint_text(setup.target) : std::string();
  log::emit_fields(log::Level::Debug, log::Target::Client,
                   {{"target_addr", std::string_view{target}}, {"task_id", setup.id}}, "Starting session");

  const bool kernel = setup.stamps == StampSource::Kernel;
  const auto st = make_state(setup);
  if (!st) co_return;

  const auto ex = co_await asio::this_coro::executor;
  // Cancellation is seen as operation_aborted from an operation, or in the state checked at
  // each tick, never as an exception: the receive loop must always be stopped and awaited.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Only high rates, where the session's thread is busy with this session anyway, spin.
  const bool spin = send_period(setup.rate) < kSpinBelowPeriod;
  // A session that sleeps between sends has the next deadline armed before each send, so that
  // the send is followed by as little as possible before the thread sleeps.
  const auto grid_start = setup.schedule_start.value_or(std::chrono::steady_clock::now());
  runtime::PeriodicTimer schedule(ex, send_period(setup.rate), runtime::MissedTicks::Skip, grid_start,
                                  spin ? runtime::ArmNext::Later : runtime::ArmNext::AtTick);
  // A spinning session waits for no wake-up, and one behind its schedule already sends at once.
  if (!spin) schedule.set_catch_up(std::min(kCatchUpSpan, send_period(setup.rate) * kCatchUpTicks));
  SendPace pace(grid_start, send_period(setup.rate), st->window.capacity());
  if (!co_await wait_initial_delay(ex, setup.rate)) co_return;
  st->payload = runtime::random_u64();
  std::uint64_t sequence = 1;

  // A failing receive loop wakes the send loop, which then stops and reports the failure.
  auto receiver = Companion::start(ex, receive_loop(st), [&schedule] { schedule.cancel(); });
  std::shared_ptr<Companion> error_queue;
  if (kernel || st->icmp_queued()) {
    error_queue = Companion::start(ex, error_queue_loop(st), [&schedule] { schedule.cancel(); });
  }
  std::shared_ptr<Companion> tracing;
  if (st->trace) tracing = Companion::start(ex, trace_loop(st), [&schedule] { schedule.cancel(); });

  // Tracers sent since the loop last suspended.
  unsigned unbroken = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= schedule.next_deadline()) {
      if (++unbroken >= kYieldEvery) {
        unbroken = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
    } else {
      unbroken = 0;  // the tick, or the spin below, waits for the deadline
      // Arming a timer for a gap of a few microseconds costs more system calls than the send
      // itself; yielding to the executor until the deadline keeps the rate, and lets the
      // receive loop run in between.
      if (spin) {
        do {
          co_await asio::post(ex, asio::use_awaitable);
          if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        } while (std::chrono::steady_clock::now() < schedule.next_deadline() && !receiver->done());
      }
    }
    // A cancellation that arrived during a yield, or after the last wait had already completed.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    // A failed loop cancels the tick's wait, which a session behind its schedule never makes.
    if (receiver->done() || (error_queue && error_queue->done())) break;
    if (co_await schedule.tick()) break;  // cancelled (or woken by a failed receive loop)
    const tracer::Tracer request{sequence, st->key, st->payload, 0, 0, 0};
    if (st->extended && !st->extended->is_plain()) {
      tracer::encode_extended_request(request, tracer::ExtendedBytes(st->send_buf.data(), tracer::kExtendedSize));
      st->send_size = st->extended->size;
    } else {
      tracer::encode(request, std::span<std::uint8_t, tracer::kTracerSize>(st->send_buf.data(), tracer::kTracerSize));
      st->send_size = tracer::kTracerSize;
    }
    // The kernel's clock before the send, which the send's stamp cannot precede.
    // With --one-way it is also the send time the one-way delay counts from.
    const bool one_way = !st->sent_realtime.empty();
    const std::uint64_t not_before = kernel || one_way ? socket::realtime_ns() : 0;
    const std::uint64_t t_send = st->clock.now();
    const std::error_code ec = co_await send_tracer(*st);
    if (!ec) {
      if (kernel) st->numbers.sent(sequence, not_before);
      if (one_way) st->sent_realtime[sequence & st->sent_realtime_mask] = not_before;
      st->window.record_sent(sequence, t_send);
      st->icmp_unclaimed = false;
      if (st->extended) settle_losses(*st);
      // The stamp of a send is usually queued by the time the send returns: taking it now
      // keeps the error queue empty without a wake-up of its own.
      if (kernel) drain_error_queue(*st);
      ++sequence;
    } else if (ec == asio::error::operation_aborted) {
      break;
    } else {
      // The sequence is not consumed: the next tick sends it again with a new reading.
      count_error(*st, ec, true);
    }
    if (const SendPace::Report r = pace.served(schedule.next_deadline()); r.change != SendPace::Change::None) {
      log_pace(st->log_target, st->id, setup.rate, r);
    }
  }

  // Stopped by the run (not by a failed receive loop): with a drain, the replies still due are
  // waited for before the socket closes.
  bool count_rest_lost = false;
  if (setup.drain && !receiver->done() &&
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    count_rest_lost = co_await wait_for_replies(*st, *receiver, *setup.drain);
  }
  st->stopping = true;
  co_await asio::this_coro::reset_cancellation_state();
  co_await receiver->stop();
  if (error_queue) co_await error_queue->stop();
  if (tracing) co_await tracing->stop();
  // Nothing is matched any more: what is still unanswered after the full wait never came back.
  if (count_rest_lost) st->window.count_unanswered_as_lost();
  if (st->extended) settle_losses(*st);
  std::error_code close_ec;
  st->socket.close(close_ec);
}

}  // namespace echovane::client
