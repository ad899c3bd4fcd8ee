#pragma once
// The counters of one client session. The session is the only writer; the statistics task
// reads them every interval (and takes out the interval round-trip extremes), and the run
// reads them after the session has stopped. Every update is one atomic operation, so no lock
// is needed; the three groups sit on separate cache lines so that the statistics task's
// exchanges of group 2 do not bounce the line the session hits on every Tracer.
#include <atomic>
#include <cstdint>
#include <limits>

#include "common/counter.h"

namespace echovane::ringbuffer {

inline constexpr std::uint64_t kNoSample = std::numeric_limits<std::uint64_t>::max();

struct alignas(64) ClientSessionCounters {
  // Group 1: written on every send and every matched reflection.
  alignas(64) std::atomic<std::uint64_t> sent{0};  // Tracers sent successfully (= next sequence - 1)
  std::atomic<std::uint64_t> received{0};          // matched reflections, duplicates included
  std::atomic<std::uint64_t> lost{0};              // slots reused before any reflection arrived
  std::atomic<std::uint64_t> duplicated{0};        // matched reflections of a Tracer already received
  std::atomic<std::uint64_t> reordered{0};         // first arrivals below a sequence matched earlier
  std::atomic<std::uint64_t> rtt_count{0};         // round-trip samples taken
  std::atomic<std::uint64_t> rtt_sum_ns{0};        // sum of those samples, ns

  // Group 2: round-trip extremes, ns. The interval pair is exchanged back to its initial
  // value by the statistics task at every tick; kNoSample means no sample yet.
  alignas(64) std::atomic<std::uint64_t> interval_rtt_min_ns{kNoSample};
  std::atomic<std::uint64_t> interval_rtt_max_ns{0};
  std::atomic<std::uint64_t> run_rtt_min_ns{kNoSample};
  std::atomic<std::uint64_t> run_rtt_max_ns{0};

  // Group 3: rare outcomes.
  alignas(64) std::atomic<std::uint64_t> too_low{0};      // older than the window, or sequence 0
  std::atomic<std::uint64_t> too_high{0};                  // a sequence not sent yet
  std::atomic<std::uint64_t> icmp_port_unreachable{0};     // send/recv: refused or reset
  std::atomic<std::uint64_t> icmp_host_unreachable{0};     // send/recv: host unreachable
  std::atomic<std::uint64_t> icmp_network_unreachable{0};  // send/recv: network unreachable
  std::atomic<std::uint64_t> send_error{0};                // other send failures
  std::atomic<std::uint64_t> recv_error{0};                // other receive failures
  // Samples timed on the session clock although kernel stamps were asked for: a stamp was
  // missing, or the reception stamp was not after the transmission stamp. Always 0 with user
  // stamps.
  std::atomic<std::uint64_t> stamp_fallback{0};
};

static_assert(sizeof(ClientSessionCounters) == 3 * 64);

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
