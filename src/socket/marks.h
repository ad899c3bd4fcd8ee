#pragma once
// The marks a client puts on its datagrams: the TOS / traffic-class byte (DSCP and ECN) and
// the TTL / hop limit, on a socket of either family.
#include <system_error>

namespace echovane::socket {

// IP_TOS for IPv4, IPV6_TCLASS for IPv6 (an IPv6 socket sending to an IPv4-mapped address
// uses the IPv4 option too, which is set as well where the system allows it).
std::error_code set_traffic_class(int fd, bool v6, int tos) noexcept;
// IP_TTL / IPV6_UNICAST_HOPS.
std::error_code set_hop_limit(int fd, bool v6, int hops) noexcept;

}  // namespace echovane::socket
