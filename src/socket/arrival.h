#pragma once
// What the system can tell about how a datagram arrived, for the extended reply: the kernel's
// receive stamp, the TOS / traffic-class byte and the TTL / hop limit, each a control message
// on the receive; and the control messages that mark a reply with a TOS byte and a TTL. Linux
// only (SO_TIMESTAMPNS, IP_RECVTOS, IP_RECVTTL, IPV6_RECVTCLASS, IPV6_RECVHOPLIMIT); elsewhere
// nothing is reported and replies go out with the socket's defaults.
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

struct msghdr;

namespace echovane::socket {

// Asks the system to attach the kernel's receive stamp to every datagram received on `fd`.
// Only datagrams queued after the call carry it. Returns the option's error.
std::error_code enable_receive_stamps(int fd) noexcept;
// Asks the system to attach the TOS byte and the TTL to every datagram received on `fd`, a
// socket of the family `v6` names. An IPv6 socket is asked for both the IPv6 and the IPv4
// forms, since it also receives IPv4 datagrams from v4-mapped senders. Only datagrams queued
// after the call carry them. Each costs every receive a control message (bench/arrival_bench).
// Returns the first option's error.
std::error_code enable_arrival_marks(int fd, bool v6) noexcept;

// Space a receive needs for these control messages together with the destination address
// (socket/reply_source.h), for either family.
inline constexpr std::size_t kArrivalControlSize = 192;

struct Arrival {
  std::uint64_t stamp_ns = 0;  // kernel receive stamp on CLOCK_REALTIME; 0 when there was none
  int tos = -1;                // TOS / traffic-class byte, -1 when not reported
  int ttl = -1;                // TTL / hop limit, -1 when not reported
};

// Reads the stamp, the TOS byte and the TTL from the control messages of `received`.
Arrival arrival_of(const msghdr& received) noexcept;

// Space for the reply marks of put_reply_marks.
inline constexpr std::size_t kReplyMarksSize = 48;

// Writes into `out` (aligned for a control message header) the control messages that send one
// datagram with TOS / traffic class `tos` and TTL / hop limit `ttl`; `ip_level` says whether
// the destination is IPv4 (also on an IPv6 socket, for a v4-mapped destination). Returns the
// bytes written (0 where the platform has no such messages).
std::size_t put_reply_marks(std::span<unsigned char, kReplyMarksSize> out, bool ip_level, int tos, int ttl) noexcept;

}  // namespace echovane::socket
