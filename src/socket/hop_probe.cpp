#include "socket/hop_probe.h"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "socket/udp.h"

namespace echovane::socket {

#ifdef __linux__

std::error_code enable_icmp_reports(int fd, bool v6) noexcept {
  const int on = 1;
  if (!v6) {
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return {errno, std::system_category()};
    return {};
  }
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) return {errno, std::system_category()};
  (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return {};
}

std::error_code send_with_hop_limit(int fd, bool v6, std::span<const std::uint8_t> data, int hops) noexcept {
  // The control buffer is on this plain function's stack, aligned as cmsghdr needs.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  if (::sendmsg(fd, &msg, kSendFlags | MSG_DONTWAIT) < 0) return {errno, std::system_category()};
  return {};
}

#else

std::error_code enable_icmp_reports(int, bool) noexcept { return std::make_error_code(std::errc::not_supported); }
std::error_code send_with_hop_limit(int, bool, std::span<const std::uint8_t>, int) noexcept {
  return std::make_error_code(std::errc::not_supported);
}

#endif

}  // namespace echovane::socket
