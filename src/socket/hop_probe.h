#pragma once
// What tracing a flow's path needs of its socket: ICMP reports queued on the error queue (with
// the address of the router that sent them), and datagrams sent with a TTL / hop limit of their
// own. Linux only (ip(7) IP_RECVERR, ipv6(7) IPV6_RECVERR); elsewhere every call fails.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace echovane::socket {

// IP_RECVERR (IPV6_RECVERR on an IPv6 socket, and IP_RECVERR too for IPv4-mapped peers). From
// then on every ICMP report the socket gets is queued on its error queue, and it also sets the
// socket's pending error, which the next send or receive fails with unless the queue is read
// first: whoever turns this on must count ICMP reports from the queue alone.
std::error_code enable_icmp_reports(int fd, bool v6) noexcept;

// Sends `data` on the connected socket `fd` with this TTL / hop limit for this datagram only
// (an IP_TTL or IPV6_HOPLIMIT control message); the socket's own setting stays as it is.
// Non-blocking; the error as the system gave it.
std::error_code send_with_hop_limit(int fd, bool v6, std::span<const std::uint8_t> data, int hops) noexcept;

}  // namespace echovane::socket
