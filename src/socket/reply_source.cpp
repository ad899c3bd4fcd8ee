#include "socket/reply_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

// IP_PKTINFO and IPV6_RECVPKTINFO with struct in_pktinfo / in6_pktinfo are the Linux (and
// glibc) interface; elsewhere the destination is not learnt and replies take the system's
// source, as for a specific bind address.
#if defined(__linux__) && defined(IP_PKTINFO) && defined(IPV6_RECVPKTINFO)
#define ECHOVANE_HAVE_PKTINFO 1
#else
#define ECHOVANE_HAVE_PKTINFO 0
#endif

namespace echovane::socket {
namespace {

// Writes one control message holding `value` at the start of `control`; returns its space.
template <typename T>
std::size_t put_control(std::span<unsigned char, kReplyControlSize> control, int level, int type,
                        const T& value) noexcept {
  static_assert(CMSG_SPACE(sizeof(T)) <= kReplyControlSize);
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control.data());
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  return CMSG_SPACE(sizeof value);
}

}  // namespace

bool reply_source_supported() noexcept { return ECHOVANE_HAVE_PKTINFO != 0; }

std::error_code enable_destination_info(int fd, bool v6) noexcept {
#if ECHOVANE_HAVE_PKTINFO
  const int on = 1;
  // An IPv6 socket also receives IPv4 datagrams (from v4-mapped senders); IPV6_RECVPKTINFO
  // reports their destination as a v4-mapped address too.
  const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                    : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) return {errno, asio::system_category()};
  return {};
#else
  (void)fd;
  (void)v6;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

#if ECHOVANE_HAVE_PKTINFO
namespace {

// The destination information of a received datagram: one of the two pktinfo records, as the
// socket's family reports it, or neither when the datagram carried none.
struct Destination {
  std::optional<in_pktinfo> v4;
  std::optional<in6_pktinfo> v6;
};

Destination destination_of(const msghdr& received) noexcept {
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  msghdr& msg = const_cast<msghdr&>(received);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      return {in, std::nullopt};
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      return {std::nullopt, in};
    }
  }
  return {};
}

}  // namespace
#endif

std::size_t reply_control_for(const msghdr& received, std::span<unsigned char, kReplyControlSize> out) noexcept {
#if ECHOVANE_HAVE_PKTINFO
  const Destination d = destination_of(received);
  if (d.v4) {
    // ipi_spec_dst is the local address the datagram was delivered to, as routing names
    // it (for a broadcast that is the interface's address, not the broadcast address).
    in_pktinfo reply{};
    reply.ipi_spec_dst = d.v4->ipi_spec_dst;
    return put_control(out, IPPROTO_IP, IP_PKTINFO, reply);
  }
  if (d.v6) {
    in6_pktinfo reply{};
    reply.ipi6_addr = d.v6->ipi6_addr;
    // The interface matters only for a link-local source, which is ambiguous without it;
    // otherwise routing picks the way out, as for any other reply.
    if (IN6_IS_ADDR_LINKLOCAL(&d.v6->ipi6_addr)) reply.ipi6_ifindex = d.v6->ipi6_ifindex;
    return put_control(out, IPPROTO_IPV6, IPV6_PKTINFO, reply);
  }
#else
  (void)received;
  (void)out;
#endif
  return 0;
}

std::size_t reached_address(const msghdr& received, std::span<unsigned char, 16> out) noexcept {
#if ECHOVANE_HAVE_PKTINFO
  const Destination d = destination_of(received);
  // The local address, as the reply's source is chosen from it above.
  if (d.v4) {
    std::memcpy(out.data(), &d.v4->ipi_spec_dst, 4);
    return 4;
  }
  if (d.v6) {
    std::memcpy(out.data(), &d.v6->ipi6_addr, 16);
    return 16;
  }
#else
  (void)received;
  (void)out;
#endif
  return 0;
}

}  // namespace echovane::socket
