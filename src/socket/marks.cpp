#include "socket/marks.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

namespace echovane::socket {
namespace {

std::error_code set_int(int fd, int level, int name, int value) noexcept {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code set_traffic_class(int fd, bool v6, int tos) noexcept {
  if (!v6) return set_int(fd, IPPROTO_IP, IP_TOS, tos);
  if (const std::error_code ec = set_int(fd, IPPROTO_IPV6, IPV6_TCLASS, tos)) return ec;
  (void)set_int(fd, IPPROTO_IP, IP_TOS, tos);
  return {};
}

std::error_code set_hop_limit(int fd, bool v6, int hops) noexcept {
  if (!v6) return set_int(fd, IPPROTO_IP, IP_TTL, hops);
  if (const std::error_code ec = set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops)) return ec;
  (void)set_int(fd, IPPROTO_IP, IP_TTL, hops);
  return {};
}

}  // namespace echovane::socket
