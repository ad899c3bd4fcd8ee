#include "socket/stamps.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "socket/udp.h"

#ifdef __linux__
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace echovane::socket {

std::uint64_t realtime_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

#ifdef __linux__
namespace {

// Software stamps both ways; OPT_ID numbers each sent datagram (in the report's ee_data) and
// OPT_TSONLY keeps the sent data out of the report, so a report costs no copy of the datagram
// and little room in the receive buffer.
constexpr unsigned kStampFlags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                                 SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;

// A report holds the three stamps and the extended error (with room for an offender address).
static_assert(CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6)) <=
              256);

int set_flags(int fd, unsigned flags) {
  const int value = static_cast<int>(flags);
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &value, sizeof value) == 0 ? 0 : errno;
}

std::uint64_t software_stamp(const cmsghdr* c) noexcept {
  scm_timestamping ts{};
  __builtin_memcpy(&ts, CMSG_DATA(c), sizeof ts);
  // The software stamp is the first of the three; the others are for hardware stamps.
  if (ts.ts[0].tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.ts[0].tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.ts[0].tv_nsec);
}

bool is_timestamping(const cmsghdr* c) noexcept {
  return c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
         c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping));
}

// The extended error comes at the socket family's own level: SOL_IP/IP_RECVERR on IPv4
// sockets, SOL_IPV6/IPV6_RECVERR on IPv6 ones (ip(7), ipv6(7)).
bool is_extended_error(const cmsghdr* c) noexcept {
  const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
  const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
  return (v4 || v6) && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err));
}

}  // namespace

std::optional<std::string> enable_kernel_stamps(int fd) {
  if (int err = set_flags(fd, kStampFlags)) return fmt::format("SO_TIMESTAMPING: {}", os_error_text(err));
  return std::nullopt;
}

void disable_kernel_stamps(int fd) noexcept { (void)set_flags(fd, 0); }

void make_room_for_stamps(int fd) noexcept {
  int current = 0;
  socklen_t len = sizeof current;
  // Linux reports twice the size asked for (its own bookkeeping included) and caps a request
  // at net.core.rmem_max; a smaller grant is still more room.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current / 2 >= kStampReceiveBuffer) return;
  const int want = kStampReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
}

std::error_code restart_stamp_numbering(int fd) noexcept {
  // The kernel restarts the count when OPT_ID is turned on while it was off.
  int err = set_flags(fd, kStampFlags & ~static_cast<unsigned>(SOF_TIMESTAMPING_OPT_ID));
  if (err == 0) err = set_flags(fd, kStampFlags);
  return err == 0 ? std::error_code() : std::error_code(err, std::system_category());
}

Result<StampWarmup, std::string> StampWarmup::start() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{fmt::format("socket: {}", os_error_text(errno))};
  StampWarmup warm(fd);
  if (auto reason = enable_kernel_stamps(fd)) return Err{std::move(*reason)};
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  // Without a usable loopback there is nothing to check against: the stamps are on anyway.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&self), len) != 0) {
    return warm;
  }
  StampReader reader;
  std::uint8_t byte[1] = {0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (::send(fd, byte, 1, 0) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) break;
    std::error_code ec;
    const auto d = reader.receive(fd, byte, ec);
    if (!ec && d.stamp_ns != 0) break;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // The transmission reports of these datagrams are never read; the socket holds only a few.
  return warm;
}

StampWarmup::~StampWarmup() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// IP_TOS arrives as one byte, IP_TTL and the IPv6 ones as an int.
int byte_or_int(const cmsghdr* c) noexcept {
  if (c->cmsg_len == CMSG_LEN(sizeof(unsigned char))) return *CMSG_DATA(c);
  int v = -1;
  if (c->cmsg_len >= CMSG_LEN(sizeof v)) __builtin_memcpy(&v, CMSG_DATA(c), sizeof v);
  return v;
}

// The reception stamp of a received datagram (0 when it had none), and the TOS byte and TTL
// it arrived with when the socket asked for them.
StampReader::Datagram reception_of(msghdr& msg, std::size_t length, std::size_t room) noexcept {
  StampReader::Datagram d{length < room ? length : room, length, 0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (is_timestamping(c)) {
      d.stamp_ns = software_stamp(c);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
      d.tos = byte_or_int(c);
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      d.ttl = byte_or_int(c);
    }
  }
  return d;
}

// A transmit stamp from one error-queue report, or nothing for any other report.
std::optional<StampReader::SentStamp> sent_stamp_of(msghdr& msg) noexcept {
  std::uint64_t stamp = 0;
  std::optional<std::uint32_t> number;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (is_timestamping(c)) {
      stamp = software_stamp(c);
    } else if (is_extended_error(c)) {
      sock_extended_err e{};
      __builtin_memcpy(&e, CMSG_DATA(c), sizeof e);
      // ICMP reports come here only with IP_RECVERR (path tracing); icmp_report_of() reads them.
      if (e.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && e.ee_errno == ENOMSG && e.ee_info == SCM_TSTAMP_SND) {
        number = e.ee_data;
      }
    }
  }
  if (!number || stamp == 0) return std::nullopt;
  return StampReader::SentStamp{*number, stamp};
}

// An ICMP report from one error-queue report, or nothing for any other report.
bool icmp_report_of(msghdr& msg, StampReader::IcmpReport& out) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (!is_extended_error(c)) continue;
    sock_extended_err e{};
    __builtin_memcpy(&e, CMSG_DATA(c), sizeof e);
    constexpr std::uint8_t kIcmpTimeExceeded = 11;  // RFC 792
    constexpr std::uint8_t kIcmp6TimeExceeded = 3;  // RFC 4443
    if (e.ee_origin != SO_EE_ORIGIN_ICMP && e.ee_origin != SO_EE_ORIGIN_ICMP6) return false;
    out.time_exceeded =
        e.ee_origin == SO_EE_ORIGIN_ICMP ? e.ee_type == kIcmpTimeExceeded : e.ee_type == kIcmp6TimeExceeded;
    out.error = static_cast<int>(e.ee_errno);
    out.offender = asio::ip::address();
    // SO_EE_OFFENDER: the sender's address follows the extended error in the same message.
    const std::size_t room = c->cmsg_len - CMSG_LEN(0);
    const auto* offender = reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) + sizeof e;
    sa_family_t family = AF_UNSPEC;
    if (room >= sizeof e + sizeof family) __builtin_memcpy(&family, offender, sizeof family);
    if (family == AF_INET && room >= sizeof e + sizeof(sockaddr_in)) {
      sockaddr_in a{};
      __builtin_memcpy(&a, offender, sizeof a);
      asio::ip::address_v4::bytes_type b;
      __builtin_memcpy(b.data(), &a.sin_addr, b.size());
      out.offender = asio::ip::address_v4(b);
    } else if (family == AF_INET6 && room >= sizeof e + sizeof(sockaddr_in6)) {
      sockaddr_in6 a{};
      __builtin_memcpy(&a, offender, sizeof a);
      asio::ip::address_v6::bytes_type b;
      __builtin_memcpy(b.data(), &a.sin6_addr, b.size());
      const asio::ip::address_v6 v6(b);
      out.offender = v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                                       : asio::ip::address(v6);
    }
    return true;
  }
  return false;
}

std::error_code last_error() noexcept { return std::error_code(errno, std::system_category()); }

}  // namespace

StampReader::Datagram StampReader::receive(int fd, std::span<std::uint8_t> buf, std::error_code& ec) noexcept {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_[0];
  msg.msg_controllen = kControlSize;
  // MSG_TRUNC: the full length, even of a datagram longer than the buffer.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC);
  if (n < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return reception_of(msg, static_cast<std::size_t>(n), buf.size());
}

std::size_t StampReader::receive_batch(int fd, std::error_code& ec) noexcept {
  iovec iov[kBatch];
  mmsghdr msgs[kBatch] = {};
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{data_[i], kDatagramRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control_[i];
    msgs[i].msg_hdr.msg_controllen = kControlSize;
  }
  // A failure after the first datagram is kept by the kernel for the next call, so every
  // error (an ICMP report among them) is seen exactly once.
  const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    ec = last_error();
    return 0;
  }
  ec.clear();
  for (int i = 0; i < n; ++i) got_[i] = reception_of(msgs[i].msg_hdr, msgs[i].msg_len, kDatagramRoom);
  return static_cast<std::size_t>(n);
}

StampReader::ErrorReports StampReader::read_error_queue_batch(int fd, std::error_code& ec) noexcept {
  iovec iov[kBatch];
  mmsghdr msgs[kBatch] = {};
  for (std::size_t i = 0; i < kBatch; ++i) {
    // Transmit stamps carry no data (OPT_TSONLY); an ICMP report carries the start of the
    // datagram it is about, which tells which one it was.
    iov[i] = iovec{error_data_[i], kDatagramRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control_[i];
    msgs[i].msg_hdr.msg_controllen = kControlSize;
  }
  // Without IP_RECVERR the queue holds stamps only, and reading it leaves a pending socket
  // error (an ICMP report) where it is. With it, the reports are here too, and reading the
  // last of them clears the pending error.
  const int n = ::recvmmsg(fd, msgs, kBatch, MSG_ERRQUEUE | MSG_DONTWAIT, nullptr);
  if (n < 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  ErrorReports r{static_cast<std::size_t>(n), 0, 0};
  for (int i = 0; i < n; ++i) {
    if (const auto stamp = sent_stamp_of(msgs[i].msg_hdr)) {
      sent_[r.stamps++] = *stamp;
    } else if (icmp_report_of(msgs[i].msg_hdr, icmp_[r.icmp])) {
      const std::size_t size = std::min<std::size_t>(msgs[i].msg_len, kDatagramRoom);
      __builtin_memcpy(icmp_data_[r.icmp], error_data_[i], size);
      icmp_[r.icmp++].size = size;
    }
  }
  return r;
}

#else  // !__linux__

Result<StampWarmup, std::string> StampWarmup::start() {
  return Err{std::string("SO_TIMESTAMPING is not supported on this platform")};
}
StampWarmup::~StampWarmup() {}
std::optional<std::string> enable_kernel_stamps(int) {
  return std::string("SO_TIMESTAMPING is not supported on this platform");
}
void disable_kernel_stamps(int) noexcept {}
void make_room_for_stamps(int) noexcept {}
std::error_code restart_stamp_numbering(int) noexcept {
  return std::make_error_code(std::errc::operation_not_supported);
}
StampReader::Datagram StampReader::receive(int, std::span<std::uint8_t>, std::error_code& ec) noexcept {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return {};
}
std::size_t StampReader::receive_batch(int, std::error_code& ec) noexcept {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}
StampReader::ErrorReports StampReader::read_error_queue_batch(int, std::error_code& ec) noexcept {
  ec = std::make_error_code(std::errc::operation_not_supported);
  return {};
}

#endif

}  // namespace echovane::socket
