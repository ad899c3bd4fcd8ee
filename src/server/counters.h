#pragma once
// What one server session counts. Written only by its session, read by the statistics task
// every interval and by the run at shutdown.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/counter.h"

namespace echovane::server {

// Each counter of a server session, declared once: the session's live record is a set of
// atomics, and every reading of it (of a session, or summed over sessions) a set of plain
// values with the same names. `Line` splits the set into two groups on separate cache lines
// in the live record: the pair bumped for every datagram stays apart from the error counters
// that readers and rare paths touch, and from other sessions' records.
// Whenever no datagram is in hand,
//   packets_received == packets_sent + invalid_key + reply_ignored + decode_error
//                       + send_error + not_allowed + rate_limited;
// recv_error is outside that sum (a failed receive yields no datagram).
template <typename T, std::size_t Line = alignof(T)>
struct ServerCounterSet {
  // Group 1, updated per datagram.
  alignas(Line) T packets_received{};  // datagrams received, any content
  T packets_sent{};                    // replies the system accepted
  // Group 2, the rejections and failures.
  alignas(Line) T invalid_key{};  // 32+ bytes with a different key
  T decode_error{};               // shorter than 32 bytes
  T recv_error{};                 // receive call failed
  T send_error{};                 // reply could not be sent
  T not_allowed{};                // source outside the --allow ranges
  T rate_limited{};               // valid, but over its source's rate limit
  T reply_ignored{};              // a reply (bytes 24-31 not zero) or from one of our own ports

  friend bool operator==(const ServerCounterSet&, const ServerCounterSet&) = default;
};

using ServerSessionCounters = ServerCounterSet<std::atomic<std::uint64_t>, 64>;

static_assert(alignof(ServerSessionCounters) == 64);
static_assert(sizeof(ServerSessionCounters) == 128);

}  // namespace echovane::server
