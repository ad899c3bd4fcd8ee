#pragma once
// The counters of one client session. The session is the only writer; the statistics task
// reads them every interval (and takes out the interval round-trip extremes), and the run
// reads them after the session has stopped. Every update is one atomic operation, so no lock
// is needed; the three groups sit on separate cache lines so that the statistics task's
// exchanges of the round-trip extremes (group 2) do not bounce the line the session hits on
// every Tracer.
#include <atomic>
#include <cstdint>
#include <limits>

#include "common/counter.h"

namespace echovane::ringbuffer {

inline constexpr std::uint64_t kNoSample = std::numeric_limits<std::uint64_t>::max();

// What only a session's live record holds besides its counters, each at its place in the
// record's cache-line layout; a reading of the counters holds neither.
struct NoRoundTripSums {
  friend bool operator==(const NoRoundTripSums&, const NoRoundTripSums&) = default;
};
struct NoRoundTripExtremes {
  friend bool operator==(const NoRoundTripExtremes&, const NoRoundTripExtremes&) = default;
};

struct LiveRoundTripSums {
  std::atomic<std::uint64_t> rtt_count{0};   // round-trip samples taken
  std::atomic<std::uint64_t> rtt_sum_ns{0};  // sum of those samples, ns
};

// Round-trip extremes, ns. The interval pair is exchanged back to its initial value by the
// statistics task at every tick; kNoSample means no sample yet.
struct alignas(64) LiveRoundTripExtremes {
  std::atomic<std::uint64_t> interval_rtt_min_ns{kNoSample};
  std::atomic<std::uint64_t> interval_rtt_max_ns{0};
  std::atomic<std::uint64_t> run_rtt_min_ns{kNoSample};
  std::atomic<std::uint64_t> run_rtt_max_ns{0};
};

// With --extended: what the reflector's reports add up to, in the live record only. The
// turnaround and network round-trip samples come in pairs, one of each per timed reply, so one
// count serves both sums. The interval extremes are exchanged by the statistics task at every
// tick, as the round trip's are; kNoSample means no sample yet.
struct NoExtendedSums {
  friend bool operator==(const NoExtendedSums&, const NoExtendedSums&) = default;
};
struct LiveExtendedSums {
  std::atomic<std::uint64_t> count{0};              // replies timed with a server report
  std::atomic<std::uint64_t> turnaround_sum_ns{0};  // sum of the server's send minus receive times
  std::atomic<std::uint64_t> rtt_net_sum_ns{0};     // sum of round trip minus turnaround
  std::atomic<std::uint64_t> interval_turnaround_max_ns{0};
  std::atomic<std::uint64_t> run_turnaround_max_ns{0};
  std::atomic<std::uint64_t> interval_rtt_net_min_ns{kNoSample};
  std::atomic<std::uint64_t> interval_rtt_net_max_ns{0};
  std::atomic<std::uint64_t> run_rtt_net_min_ns{kNoSample};
  std::atomic<std::uint64_t> run_rtt_net_max_ns{0};
  // With --one-way: replies whose one-way delays were taken, and the sums of those delays
  // (server receive minus client send, client receive minus server send, each on real-time
  // clocks), each an int64_t held in two's complement, since two hosts' clocks can put either
  // below zero; the sums wrap as the int64_t sums would.
  std::atomic<std::uint64_t> owd_count{0};
  std::atomic<std::uint64_t> owd_forward_sum_ns{0};
  std::atomic<std::uint64_t> owd_reverse_sum_ns{0};
};

// Each counter of a client session, declared once: the session's live record is a set of
// atomics with its round-trip sums and extremes, and every reading of it (of a session, or
// summed over sessions) a set of plain values with the same names.
template <typename T, typename Sums = NoRoundTripSums, typename Extremes = NoRoundTripExtremes,
          typename ExtendedSums = NoExtendedSums>
struct ClientCounterSet {
  // Group 1: written on every send and every matched reflection.
  T sent{};        // Tracers sent successfully (= next sequence - 1)
  T received{};    // matched reflections, duplicates included
  T lost{};        // slots reused before any reflection arrived
  T duplicated{};  // matched reflections of a Tracer already received
  T reordered{};   // first arrivals below a sequence matched earlier
  Sums sums{};

  // Group 2, a line of its own in the live record.
  Extremes extremes{};

  // Group 3: rare outcomes, on the third line in the live record (the extremes are padded to
  // a whole line).
  T too_low{};                   // older than the window, or sequence 0
  T too_high{};                  // a sequence not sent yet
  T icmp_port_unreachable{};     // send/recv: refused or reset
  T icmp_host_unreachable{};     // send/recv: host unreachable
  T icmp_network_unreachable{};  // send/recv: network unreachable
  T send_error{};                // other send failures
  T recv_error{};                // other receive failures
  // Samples timed on the session clock although kernel stamps were asked for: a stamp was
  // missing, or the reception stamp was not after the transmission stamp. Always 0 with user
  // stamps.
  T stamp_fallback{};

  // Group 4, with --extended only (0 otherwise), after the third line: of the Tracers counted
  // lost, those the server's count shows it never received, and those whose reply was lost
  // after it did. Each is attributed once a later reply of the flow tells, and never beyond
  // what `lost` has counted, so lost_forward + lost_reverse <= lost.
  T lost_forward{};
  T lost_reverse{};
  // Requests that reached the server with another DSCP than the one sent, and marked
  // Congestion Experienced (the server's report says so only when it could read the byte).
  T tos_changed_forward{};
  T ecn_ce_forward{};
  // Not a counter: 64 minus the TTL the server saw on the flow's latest reply that reported
  // one (the requests leave with TTL 64), 0 before it. Shown in flow records only.
  T hops_forward{};
  // The same for the way back, as the client received the replies: those whose DSCP differs
  // from the one the server saw on the request (byte 36, which its reply carries back), those
  // marked Congestion Experienced, and 64 minus the reply's TTL (the server sends with 64).
  T tos_changed_reverse{};
  T ecn_ce_reverse{};
  T hops_reverse{};
  ExtendedSums extended{};

  friend bool operator==(const ClientCounterSet&, const ClientCounterSet&) = default;
};

using ClientSessionCounters =
    ClientCounterSet<std::atomic<std::uint64_t>, LiveRoundTripSums, LiveRoundTripExtremes, LiveExtendedSums>;

static_assert(alignof(ClientSessionCounters) == 64);
static_assert(sizeof(ClientSessionCounters) == 6 * 64);

// Counter updates: bump (common/counter.h), and for the round-trip extremes a lowering and a
// raising step; the statistics task exchanges the interval extremes concurrently.
using echovane::bump;

inline void lower_to(std::atomic<std::uint64_t>& c, std::uint64_t v) noexcept {
  std::uint64_t cur = c.load(std::memory_order_relaxed);
  while (v < cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

inline void raise_to(std::atomic<std::uint64_t>& c, std::uint64_t v) noexcept {
  std::uint64_t cur = c.load(std::memory_order_relaxed);
  while (v > cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace echovane::ringbuffer
