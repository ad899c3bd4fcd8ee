#pragma once
// What one server session counts. Written only by its session, read by the statistics task
// every interval and by the run at shutdown.
#include <atomic>
#include <cstdint>

#include "common/counter.h"

namespace echovane::server {

// Two groups on separate cache lines: the pair bumped for every datagram stays apart from
// the error counters that readers and rare paths touch, and from other sessions' records.
// Whenever no datagram is in hand,
//   packets_received == packets_sent + invalid_key + decode_error + send_error
//                       + not_allowed + rate_limited;
// recv_error is outside that sum (a failed receive yields no datagram).
struct ServerSessionCounters {
  // Group 1, updated per datagram.
  alignas(64) std::atomic<std::uint64_t> packets_received{0};  // datagrams received, any content
  std::atomic<std::uint64_t> packets_sent{0};                  // replies the system accepted
  // Group 2, the rejections and failures.
  alignas(64) std::atomic<std::uint64_t> invalid_key{0};  // 32+ bytes with a different key
  std::atomic<std::uint64_t> decode_error{0};             // shorter than 32 bytes
  std::atomic<std::uint64_t> recv_error{0};               // receive call failed
  std::atomic<std::uint64_t> send_error{0};               // reply could not be sent
  std::atomic<std::uint64_t> not_allowed{0};   // source outside the --allow ranges
  std::atomic<std::uint64_t> rate_limited{0};  // valid, but over its source's rate limit
};

static_assert(alignof(ServerSessionCounters) == 64);
static_assert(sizeof(ServerSessionCounters) == 128);

}  // namespace echovane::server
