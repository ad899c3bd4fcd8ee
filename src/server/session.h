#pragma once
// One server session: reflects the Tracers that arrive on one port of the range.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "server/counters.h"
#include "server/source_limits.h"

namespace echovane::server {

struct SessionSettings {
  std::uint64_t key = 0;          // Tracers with another key are not answered
  std::uint16_t first_port = 0;   // the range written into every reply
  std::uint16_t last_port = 0;
  // Poll the socket without sleeping (yielding between polls): the reflector adds less to the
  // round trip, and the worker's processor is kept busy all the time.
  bool busy_poll = false;
  std::shared_ptr<SourceLimits> limits;  // null when no source limit is set
};

// Receives datagrams on `socket` in batches; a datagram from an allowed source, of at least
// 32 bytes, with the settings' key, and within its source's rate limit goes back to its sender
// with the port range written into it; anything else is counted and dropped. On a wildcard
// bind address each reply leaves from the address its request reached. Never ends by
// itself: it returns when cancelled. Per datagram there is no allocation and no lock.
asio::awaitable<void> run_server_session(asio::ip::udp::socket socket,
                                         std::shared_ptr<ServerSessionCounters> counters,
                                         SessionSettings settings);

}  // namespace echovane::server
