/*
 * Switches on the kernel's per-datagram control messages, reads them back after a receive, and
 * builds the ones that mark a reply. The enable calls decide what arrival_of can find; a message
 * that is absent leaves its field of Arrival at the default. Where one of the needed socket
 * options is undefined, stubs with the same signatures take over: enabling fails with
 * operation_not_supported, and the other two yield an empty Arrival and 0 bytes.
 */
#include "socket/arrival.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#if defined(__linux__) && defined(SO_TIMESTAMPNS) && defined(IP_RECVTOS) && defined(IP_RECVTTL) && \
    defined(IPV6_RECVTCLASS) && defined(IPV6_RECVHOPLIMIT)
#define ECHOVANE_HAVE_ARRIVAL_INFO 1
#else
#define ECHOVANE_HAVE_ARRIVAL_INFO 0
#endif

namespace echovane::socket {

#if ECHOVANE_HAVE_ARRIVAL_INFO
namespace {

int set_on(int fd, int level, int option) noexcept {
  const int on = 1;
  return ::setsockopt(fd, level, option, &on, sizeof on) == 0 ? 0 : errno;
}

// IP_TOS arrives as one byte, IP_TTL and the IPv6 ones as an int.
int byte_or_int(const cmsghdr* c) noexcept {
  // The length tells the forms apart, since cmsg_len counts the header plus the payload without
  // trailing padding.
  if (c->cmsg_len == CMSG_LEN(sizeof(unsigned char))) return *CMSG_DATA(c);
  int v = -1;
  // A payload shorter than an int leaves -1, the same value as not reported.
  if (c->cmsg_len >= CMSG_LEN(sizeof v)) std::memcpy(&v, CMSG_DATA(c), sizeof v);
  return v;
}

std::size_t put_int(unsigned char* at, int level, int type, int value) noexcept {
  cmsghdr c{};
  c.cmsg_level = level;
  c.cmsg_type = type;
  c.cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(at, &c, sizeof c);
  std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(at)), &value, sizeof value);
  // CMSG_SPACE includes the trailing padding, so a second message written at this offset has an
  // aligned header.
  return CMSG_SPACE(sizeof value);
}

}  // namespace

std::error_code enable_receive_stamps(int fd) noexcept {
  if (const int err = set_on(fd, SOL_SOCKET, SO_TIMESTAMPNS)) return {err, asio::system_category()};
  return {};
}

std::error_code enable_arrival_marks(int fd, bool v6) noexcept {
  // The first failure skips the remaining options, but those already set stay on.
  int err = set_on(fd, IPPROTO_IP, IP_RECVTOS);
  if (err == 0) err = set_on(fd, IPPROTO_IP, IP_RECVTTL);
  if (err == 0 && v6) err = set_on(fd, IPPROTO_IPV6, IPV6_RECVTCLASS);
  if (err == 0 && v6) err = set_on(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT);
  if (err != 0) return {err, asio::system_category()};
  return {};
}

Arrival arrival_of(const msghdr& received) noexcept {
  Arrival a;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  msghdr& msg = const_cast<msghdr&>(received);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      // Seconds are widened to 64 bits before scaling: 2 s and 5 ns become 2000000005.
      a.stamp_ns = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
      a.tos = byte_or_int(c);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      a.ttl = byte_or_int(c);
    }
  }
  return a;
}

std::size_t put_reply_marks(std::span<unsigned char, kReplyMarksSize> out, bool ip_level, int tos, int ttl) noexcept {
  // On 64-bit Linux each int message takes 24 bytes, so the two fill the 48 bytes exactly; another
  // mark would need a larger kReplyMarksSize.
  static_assert(2 * CMSG_SPACE(sizeof(int)) <= kReplyMarksSize);
  std::size_t n = put_int(out.data(), ip_level ? IPPROTO_IP : IPPROTO_IPV6, ip_level ? IP_TOS : IPV6_TCLASS, tos);
  n += put_int(out.data() + n, ip_level ? IPPROTO_IP : IPPROTO_IPV6, ip_level ? IP_TTL : IPV6_HOPLIMIT, ttl);
  return n;
}

#else

std::error_code enable_receive_stamps(int) noexcept { return std::make_error_code(std::errc::operation_not_supported); }
std::error_code enable_arrival_marks(int, bool) noexcept {
  return std::make_error_code(std::errc::operation_not_supported);
}
Arrival arrival_of(const msghdr&) noexcept { return {}; }
std::size_t put_reply_marks(std::span<unsigned char, kReplyMarksSize>, bool, int, int) noexcept { return 0; }

#endif

}  // namespace echovane::socket
