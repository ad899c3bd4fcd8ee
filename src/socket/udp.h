#pragma once
// Making the session sockets: create, size the buffers, make non-blocking, bind, register.
#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "common/result.h"

namespace echovane::socket {

// Creates a UDP socket bound to `addr` (its family chooses the socket's), with the optional
// receive and send buffer sizes applied before binding, registered with `ctx`. Every failure
// comes back as the finished message, e.g. "Failed to bind 0.0.0.0:5000: Address already in
// use (os error 98)". Sizes of 2^31 bytes or more are clamped to the largest value the socket
// option takes, so the system's cap (and the "capped by OS" warning) applies instead of a
// wrapped 32-bit value. With `answer_from_destination` and a wildcard `addr`, the socket reports
// each datagram's destination address (see socket/reply_source.h) from before it is bound.
Result<asio::ip::udp::socket, std::string> create_udp_socket(asio::io_context& ctx, const asio::ip::udp::endpoint& addr,
                                                             std::optional<std::uint64_t> recv_buffer,
                                                             std::optional<std::uint64_t> send_buffer,
                                                             bool answer_from_destination = false);

// "0.0.0.0:5000", "[::1]:5000".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);
// The error text of the whole program (common/os_error.h), under the name the session code
// has always called it by.
using echovane::os_error_text;

// Flags for sends on session sockets: never raise SIGPIPE where the platform can say so.
#ifdef MSG_NOSIGNAL
inline constexpr asio::socket_base::message_flags kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr asio::socket_base::message_flags kSendFlags = 0;
#endif

}  // namespace echovane::socket

// Lets endpoints go straight into log and error messages, formatted only when printed.
template <>
struct fmt::formatter<asio::ip::udp::endpoint> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const asio::ip::udp::endpoint& ep, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(echovane::socket::endpoint_text(ep), ctx);
  }
};
