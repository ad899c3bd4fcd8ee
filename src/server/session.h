#pragma once
// One server session: reflects the Tracers that arrive on one port of the range.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "server/counters.h"

namespace echovane::server {

// Receives datagrams on `socket` one at a time; a datagram of at least 32 bytes whose key is
// `key` goes back to its sender with the range `first_port`..`last_port` written into it,
// anything else is counted and dropped. Never ends by itself: it returns when cancelled.
// Per datagram there is no allocation, no lock and at most one send.
asio::awaitable<void> run_server_session(asio::ip::udp::socket socket,
                                         std::shared_ptr<ServerSessionCounters> counters,
                                         std::uint64_t key, std::uint16_t first_port,
                                         std::uint16_t last_port);

}  // namespace echovane::server
