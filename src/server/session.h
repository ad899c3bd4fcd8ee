#pragma once
// One server session: reflects the Tracers that arrive on one port of the range.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/counters.h"
#include "server/source_limits.h"

namespace echovane::server {

struct SessionSettings {
  std::uint64_t key = 0;         // Tracers with another key are not answered
  std::uint16_t first_port = 0;  // the range written into every reply
  std::uint16_t last_port = 0;
  // Poll the socket without sleeping (yielding between polls): the reflector adds less to the
  // round trip, and the worker's processor is kept busy all the time.
  bool busy_poll = false;
  std::shared_ptr<SourceLimits> limits;  // null when no source limit is set
};

// Whether `sender` is one of this server's own sockets: a port of the range at an address the
// server holds it on. That is the bound address; on a wildcard bind (`bound` unspecified) every
// address of the host, of which a session knows the address the request reached (`reached`,
// when the system reported it) and the loopback ones. No other socket of the host can send
// from there, since the server holds those ports. A v4-mapped address is its IPv4 address.
bool is_own_socket(const asio::ip::udp::endpoint& sender, const asio::ip::address& bound,
                   const std::optional<asio::ip::address>& reached, std::uint16_t first_port,
                   std::uint16_t last_port) noexcept;

// Receives datagrams on `socket` in batches; a datagram from an allowed source, of at least
// 32 bytes, with the settings' key, not a reply (bytes 24-31 zero) nor from one of the
// server's own sockets, and within its source's rate limit goes back to its sender with the
// port range written into it; anything else is counted and dropped. Answering a reply would
// let one spoofed datagram set two reflectors (or one with itself) answering each other for
// ever. On a wildcard bind address each reply leaves from the address its request reached.
// Never ends by itself: it returns when cancelled. Per datagram there is no allocation and
// no lock.
asio::awaitable<void> run_server_session(asio::ip::udp::socket socket, std::shared_ptr<ServerSessionCounters> counters,
                                         SessionSettings settings);

}  // namespace echovane::server
