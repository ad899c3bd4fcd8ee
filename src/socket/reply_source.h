#pragma once
// Replies that leave from the address their request reached. A socket bound to a wildcard
// address (0.0.0.0 or ::) would otherwise answer from whatever source the routing picks for
// the sender, and a client that reached the host through a secondary address drops a reply
// that comes from another one.
#include <cstddef>
#include <span>
#include <system_error>

struct msghdr;

namespace echovane::socket {

// Whether this platform reports a datagram's destination and lets a send choose its source.
bool reply_source_supported() noexcept;

// Asks the system to attach each received datagram's destination address to it, on the
// descriptor `fd` of a socket of the family `v6` names. Only datagrams queued after this call
// carry the address, so it is made before the socket is bound. Returns the error of the socket
// option, or an empty error code.
std::error_code enable_destination_info(int fd, bool v6) noexcept;

// Space for the control messages of one received datagram, and for those of its reply.
inline constexpr std::size_t kReplyControlSize = 64;

// Reads the destination reported in the control messages of `received` and writes into `out`
// the control message that makes a reply leave from it. Returns the bytes written, 0 when no
// destination was reported (the reply then takes the system's source). `out` must be aligned
// for a control message header.
std::size_t reply_control_for(const msghdr& received, std::span<unsigned char, kReplyControlSize> out) noexcept;

// Copies the local address that `received` reached, as its control messages report it, into
// `out` in network byte order. Returns its length: 4 (IPv4), 16 (IPv6), or 0 when none was
// reported.
std::size_t reached_address(const msghdr& received, std::span<unsigned char, 16> out) noexcept;

}  // namespace echovane::socket
