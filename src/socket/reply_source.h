#pragma once
// Replies that leave from the address their request reached. A socket bound to a wildcard
// address (0.0.0.0 or ::) would otherwise answer from whatever source the routing picks for
// the sender, and a client that reached the host through a secondary address drops a reply
// that comes from another one.
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "tracer/tracer.h"

namespace echovane::socket {

// Whether this platform reports a datagram's destination and lets a send choose its source.
bool reply_source_supported() noexcept;

// Asks the system to attach each received datagram's destination address to it, on the
// descriptor `fd` of a socket of the family `v6` names. Only datagrams queued after this call
// carry the address, so it is made before the socket is bound. Returns the error of the socket
// option, or an empty error code.
std::error_code enable_destination_info(int fd, bool v6) noexcept;

// One datagram in hand with its sender and the address it was sent to, received and answered
// with control messages. Allocate it once per session on the heap: the control buffer needs
// the alignment of a control message header, which a coroutine frame does not guarantee.
class AddressedDatagram {
 public:
  AddressedDatagram() noexcept;

  // Receives one datagram from the non-blocking descriptor `fd` into `bytes()`, cut to its
  // size. Returns the datagram's length as received (at most the buffer's size); on failure
  // (would_block included) sets `ec` and returns 0.
  std::size_t receive(int fd, std::error_code& ec) noexcept;
  // Sends the first `length` bytes of `bytes()` to `sender()` from the address the datagram
  // reached (the system's choice when none was reported).
  void send_reply(int fd, std::size_t length, std::error_code& ec) noexcept;

  std::array<std::uint8_t, tracer::kTracerSize>& bytes() noexcept { return bytes_; }
  const asio::ip::udp::endpoint& sender() const noexcept { return sender_; }

 private:
  // Large enough for either family's packet information, aligned as a cmsghdr.
  static constexpr std::size_t kControlSize = 64;

  std::array<std::uint8_t, tracer::kTracerSize> bytes_{};
  asio::ip::udp::endpoint sender_;
  alignas(8) std::array<unsigned char, kControlSize> received_control_{};
  alignas(8) std::array<unsigned char, kControlSize> reply_control_{};
  std::size_t reply_control_size_ = 0;  // 0 when the destination was not reported
};

}  // namespace echovane::socket
