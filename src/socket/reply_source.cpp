#include "socket/reply_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "socket/udp.h"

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

// In the category of Asio's own errors, so that a result compares equal to the asio::error
// values the session tests for (would_block above all).
std::error_code last_error() noexcept { return {errno, asio::system_category()}; }

// Writes one control message holding `value` at the start of `control`; returns its space.
template <typename T, std::size_t N>
std::size_t put_control(std::array<unsigned char, N>& control, int level, int type, const T& value) noexcept {
  static_assert(CMSG_SPACE(sizeof(T)) <= N);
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
  // An IPv6 socket also receives IPv4 datagrams (as v4-mapped senders); IPV6_RECVPKTINFO
  // reports their destination as a v4-mapped address too.
  const int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                    : ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) return last_error();
  return {};
#else
  (void)fd;
  (void)v6;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

AddressedDatagram::AddressedDatagram() noexcept {
  static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kControlSize);
  static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kControlSize);
}

std::size_t AddressedDatagram::receive(int fd, std::error_code& ec) noexcept {
  iovec iov{bytes_.data(), bytes_.size()};
  msghdr msg{};
  msg.msg_name = sender_.data();
  msg.msg_namelen = static_cast<socklen_t>(sender_.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = received_control_.data();
  msg.msg_controllen = received_control_.size();
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) {
    ec = last_error();
    return 0;
  }
  ec.clear();
  sender_.resize(msg.msg_namelen);
  reply_control_size_ = 0;
#if ECHOVANE_HAVE_PKTINFO
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      // ipi_spec_dst is the local address the datagram was delivered to, as routing names
      // it (for a broadcast that is the interface's address, not the broadcast address).
      in_pktinfo out{};
      out.ipi_spec_dst = in.ipi_spec_dst;
      reply_control_size_ = put_control(reply_control_, IPPROTO_IP, IP_PKTINFO, out);
      break;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo in{};
      std::memcpy(&in, CMSG_DATA(c), sizeof in);
      in6_pktinfo out{};
      out.ipi6_addr = in.ipi6_addr;
      // The interface matters only for a link-local source, which is ambiguous without it;
      // otherwise routing picks the way out, as for any other reply.
      if (IN6_IS_ADDR_LINKLOCAL(&in.ipi6_addr)) out.ipi6_ifindex = in.ipi6_ifindex;
      reply_control_size_ = put_control(reply_control_, IPPROTO_IPV6, IPV6_PKTINFO, out);
      break;
    }
  }
#endif
  return static_cast<std::size_t>(n) < bytes_.size() ? static_cast<std::size_t>(n) : bytes_.size();
}

void AddressedDatagram::send_reply(int fd, std::size_t length, std::error_code& ec) noexcept {
  iovec iov{bytes_.data(), length};
  msghdr msg{};
  msg.msg_name = sender_.data();
  msg.msg_namelen = static_cast<socklen_t>(sender_.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (reply_control_size_ != 0) {
    msg.msg_control = reply_control_.data();
    msg.msg_controllen = reply_control_size_;
  }
  if (::sendmsg(fd, &msg, kSendFlags) < 0) {
    ec = last_error();
    return;
  }
  ec.clear();
}

}  // namespace echovane::socket
