// Kernel time stamps: the stamp-number map, and the socket layer on real loopback sockets of
// both families (numbering, restarting it, reception stamps, a drained error queue).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

#include "client/stamp_numbers.h"
#include "socket/arrival.h"
#include "socket/stamps.h"

namespace echovane {
namespace {

TEST(StampNumbers, MatchesEachNumberOnceAndRestartsAtZero) {
  client::StampNumbers m(8);
  m.sent(1, 1000);
  m.sent(2, 2000);
  m.sent(3, 3000);
  EXPECT_EQ(m.take(1, 2500), 2u);
  EXPECT_EQ(m.take(1, 2500), std::nullopt) << "a number is matched once";
  EXPECT_EQ(m.take(7, 9000), std::nullopt) << "a number never used";
  // A failed send of 4 may have used number 3: the count restarts, 4 is sent again as 0.
  m.restart();
  m.sent(4, 5000);
  EXPECT_EQ(m.take(0, 5100), 4u);
  // Number 2 is still the one 3 took before the restart.
  EXPECT_EQ(m.take(2, 3100), 3u);
  m.sent(5, 6000);  // number 1 again
  EXPECT_EQ(m.take(1, 1500), std::nullopt) << "a report from before the restart, older than the send";
  EXPECT_EQ(m.take(1, 6100), 5u);
}

TEST(StampNumbers, NumbersBeyondItsRoomAreOverwritten) {
  client::StampNumbers m(4);
  for (std::uint64_t s = 1; s <= 6; ++s) m.sent(s, 0);
  EXPECT_EQ(m.take(0, 1), std::nullopt);  // overwritten by number 4
  EXPECT_EQ(m.take(4, 1), 5u);
  EXPECT_EQ(m.take(1, 1), std::nullopt);
  EXPECT_EQ(m.take(5, 1), 6u);
  EXPECT_EQ(m.take(2, 1), 3u);
}

#ifdef __linux__

// A connected pair of UDP sockets on the loopback address of `family`.
struct Pair {
  int a = -1, b = -1;
  explicit Pair(int family) {
    a = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    b = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage sa{}, sb{};
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&sa);
      p->sin_family = AF_INET;
      p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* p = reinterpret_cast<sockaddr_in6*>(&sa);
      p->sin6_family = AF_INET6;
      p->sin6_addr = in6addr_loopback;
    }
    sb = sa;
    ::bind(a, reinterpret_cast<sockaddr*>(&sa), len);
    ::bind(b, reinterpret_cast<sockaddr*>(&sb), len);
    ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    ::getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len);
    ::connect(a, reinterpret_cast<sockaddr*>(&sb), len);
    ::connect(b, reinterpret_cast<sockaddr*>(&sa), len);
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
};

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 2000) == 1;
}

// Waits until the error queue of `fd` holds something (poll reports it as POLLERR), then reads
// what is queued in one batch: the transmit stamp among it, if any.
std::optional<socket::StampReader::SentStamp> next_stamp(socket::StampReader& r, int fd) {
  std::error_code ec;
  auto got = r.read_error_queue_batch(fd, ec);
  if (got.reports == 0) {
    wait_for(fd, 0);  // POLLERR is always reported
    got = r.read_error_queue_batch(fd, ec);
  }
  if (got.stamps == 0) return std::nullopt;
  return r.sent_stamp(0);
}

// True when the error queue of `fd` holds nothing: a read finds it empty.
bool error_queue_empty(socket::StampReader& r, int fd) {
  std::error_code ec;
  const auto got = r.read_error_queue_batch(fd, ec);
  return got.reports == 0 && ec == std::errc::resource_unavailable_try_again;
}

class KernelStamps : public ::testing::TestWithParam<int> {};

TEST_P(KernelStamps, NumberedTransmitStampsAndReceptionStamps) {
  // Without the warm-up the first datagrams may arrive unstamped while the kernel turns
  // reception stamping on.
  const auto warm = socket::StampWarmup::start();
  ASSERT_TRUE(warm.ok()) << warm.error();
  Pair p(GetParam());
  ASSERT_EQ(socket::enable_kernel_stamps(p.a), std::nullopt);
  auto reader = std::make_unique<socket::StampReader>();
  const std::array<std::uint8_t, 32> data{};
  std::vector<std::uint32_t> numbers;
  std::uint64_t before = socket::realtime_ns();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(p.a, data.data(), data.size(), 0), 32);
    const auto s = next_stamp(*reader, p.a);
    ASSERT_TRUE(s);
    numbers.push_back(s->number);
    EXPECT_GE(s->stamp_ns, before);
    before = s->stamp_ns;
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(error_queue_empty(*reader, p.a)) << "drained";

  // Restarting the count: the next datagram is number 0 again.
  ASSERT_FALSE(socket::restart_stamp_numbering(p.a));
  ASSERT_EQ(::send(p.a, data.data(), data.size(), 0), 32);
  const auto restarted = next_stamp(*reader, p.a);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->number, 0u);

  // The peer echoes one datagram: its reception is stamped after its transmission.
  std::array<std::uint8_t, 64> buf{};
  ASSERT_TRUE(wait_for(p.b, POLLIN));
  while (::recv(p.b, buf.data(), buf.size(), 0) > 0) {
  }
  const std::uint64_t sent_at = socket::realtime_ns();
  ASSERT_EQ(::send(p.b, data.data(), 20, 0), 20);
  ASSERT_TRUE(wait_for(p.a, POLLIN));
  std::error_code ec;
  const auto d = reader->receive(p.a, buf, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(d.size, 20u);
  EXPECT_GE(d.stamp_ns, sent_at);
  reader->receive(p.a, buf, ec);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
}

// A send that fails on a pending ICMP error leaves the error to the next call and the numbering
// to the restart: reading stamps neither reports nor clears it.
TEST_P(KernelStamps, ReadingStampsLeavesAPendingIcmpErrorInPlace) {
  Pair p(GetParam());
  ::close(p.b);  // nothing listens there now
  p.b = ::socket(GetParam(), SOCK_DGRAM, 0);
  ASSERT_EQ(socket::enable_kernel_stamps(p.a), std::nullopt);
  auto reader = std::make_unique<socket::StampReader>();
  const std::array<std::uint8_t, 32> data{};
  ASSERT_EQ(::send(p.a, data.data(), data.size(), 0), 32);
  const auto s = next_stamp(*reader, p.a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->number, 0u);
  // The port unreachable report is pending as the socket error, not on the error queue.
  EXPECT_TRUE(error_queue_empty(*reader, p.a));
  std::error_code ec;
  std::array<std::uint8_t, 32> buf{};
  reader->receive(p.a, buf, ec);
  EXPECT_EQ(ec, std::errc::connection_refused);
}

// Stamps wait in the receive buffer beside the replies: a stamped socket gets more room than
// the system's default where the system allows it, and never less than it had.
TEST(KernelStampRoom, ReceiveBufferGrowsWithinWhatTheSystemAllows) {
  Pair p(AF_INET);
  int before = 0;
  socklen_t len = sizeof before;
  ASSERT_EQ(::getsockopt(p.a, SOL_SOCKET, SO_RCVBUF, &before, &len), 0);
  socket::make_room_for_stamps(p.a);
  int after = 0;
  ASSERT_EQ(::getsockopt(p.a, SOL_SOCKET, SO_RCVBUF, &after, &len), 0);
  EXPECT_GE(after, before);
  std::ifstream rmem_max("/proc/sys/net/core/rmem_max");
  long cap = 0;
  if (rmem_max >> cap && cap * 2 > before) {
    EXPECT_GT(after, before);
  }
}

// What the session reads of a reply under --extended: the TOS byte and the TTL it arrived
// with (IPv4 and IPv6 control messages alike), and the full length of a datagram longer than
// the buffer, on both the one-datagram and the batch receive.
TEST_P(KernelStamps, ArrivalMarksAndFullLengthOfEachDatagram) {
  Pair p(GetParam());
  const bool v6 = GetParam() == AF_INET6;
  ASSERT_FALSE(socket::enable_arrival_marks(p.a, v6));
  const int tos = (46 << 2) | 2;
  const int hops = 61;
  ASSERT_EQ(::setsockopt(p.b, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &tos, sizeof tos), 0);
  ASSERT_EQ(::setsockopt(p.b, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &hops, sizeof hops), 0);
  auto reader = std::make_unique<socket::StampReader>();
  const std::array<std::uint8_t, 300> data{};
  for (const std::size_t size : {std::size_t{40}, std::size_t{300}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::send(p.b, data.data(), size, 0), static_cast<ssize_t>(size));
    ASSERT_TRUE(wait_for(p.a, POLLIN));
    std::array<std::uint8_t, 64> buf{};
    std::error_code ec;
    const auto one = reader->receive(p.a, buf, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(one.size, std::min<std::size_t>(size, 64));
    EXPECT_EQ(one.length, size);
    EXPECT_EQ(one.tos, tos);
    EXPECT_EQ(one.ttl, hops);

    ASSERT_EQ(::send(p.b, data.data(), size, 0), static_cast<ssize_t>(size));
    ASSERT_TRUE(wait_for(p.a, POLLIN));
    ASSERT_EQ(reader->receive_batch(p.a, ec), 1u);
    const auto& batched = reader->datagram_info(0);
    EXPECT_EQ(reader->datagram(0).size(), std::min<std::size_t>(size, 64));
    EXPECT_EQ(batched.length, size);
    EXPECT_EQ(batched.tos, tos);
    EXPECT_EQ(batched.ttl, hops);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, KernelStamps, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& p) { return p.param == AF_INET ? "IPv4" : "IPv6"; });

#endif

}  // namespace
}  // namespace echovane
