#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include "log/log.h"
#include "log_capture.h"
#include "socket/udp.h"

namespace echovane::socket {
namespace {

using asio::ip::udp;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int int_option(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, option, &v, &len), 0);
  return v;
}

udp::endpoint ep(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(CreateUdpSocket, BoundNonBlockingCloseOnExecPerFamily) {
  asio::io_context ctx;
  for (const char* ip : {"127.0.0.1", "::1", "::"}) {
    SCOPED_TRACE(ip);
    auto r = create_udp_socket(ctx, ep(ip, 0), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    udp::socket& s = *r;
    const int fd = s.native_handle();
    const udp::endpoint local = s.local_endpoint();
    EXPECT_EQ(local.address(), asio::ip::make_address(ip));
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(local.protocol(), ep(ip, 0).protocol());
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if (local.address().is_v6()) {
      // The IPv6-only setting is left as a plain socket bound the same way has it (Linux
      // turns it on by itself when binding a specific IPv6 address).
      const int plain = ::socket(AF_INET6, SOCK_DGRAM, 0);
      ASSERT_GE(plain, 0);
      const udp::endpoint any_port = ep(ip, 0);
      ASSERT_EQ(::bind(plain, static_cast<const sockaddr*>(any_port.data()), static_cast<socklen_t>(any_port.size())),
                0);
      EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), int_option(plain, IPPROTO_IPV6, IPV6_V6ONLY));
      ::close(plain);
    }
  }
}

TEST(CreateUdpSocket, BindFailuresNameTheAddressAndLeakNothing) {
  asio::io_context ctx;
  auto held = create_udp_socket(ctx, ep("127.0.0.1", 0), std::nullopt, std::nullopt);
  ASSERT_TRUE(held.ok()) << held.error();
  const unsigned short port = held->local_endpoint().port();
  auto held6 = create_udp_socket(ctx, ep("::1", 0), std::nullopt, std::nullopt);
  ASSERT_TRUE(held6.ok()) << held6.error();
  const unsigned short port6 = held6->local_endpoint().port();

  struct Case {
    udp::endpoint addr;
    std::string expected;
  };
  const Case cases[] = {
      {ep("127.0.0.1", port), fmt::format("Failed to bind 127.0.0.1:{}: Address already in use (os error 98)", port)},
      {ep("::1", port6), fmt::format("Failed to bind [::1]:{}: Address already in use (os error 98)", port6)},
      // TEST-NET-1 is never a local address.
      {ep("192.0.2.1", 5000), "Failed to bind 192.0.2.1:5000: Cannot assign requested address (os error 99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::size_t before = open_descriptors();
    // A buffer request too makes sure the early steps' descriptor is closed on the bind failure.
    auto r = create_udp_socket(ctx, c.addr, std::uint64_t{65536}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(open_descriptors(), before);
  }
}

// The log as the program installs it for text lines, with standard error captured.
class SocketWarnings : public testing::LogCapture {
 protected:
  asio::io_context ctx_;
};

struct BufferCase {
  const char* name;
  std::optional<std::uint64_t> recv;
  std::optional<std::uint64_t> send;
  bool recv_warns;
  bool send_warns;
};

TEST_F(SocketWarnings, ShrunkBufferWarnsOnceWithRequestedAndGrantedSize) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const BufferCase cases[] = {
      {"none", std::nullopt, std::nullopt, false, false},
      // The system raises tiny requests to its minimum: granted exceeds requested.
      {"below minimum", 1, 1, false, false},
      {"recv shrunk", kGiB, std::nullopt, true, false},
      {"send shrunk", std::nullopt, kGiB, false, true},
      {"both shrunk", kGiB, kGiB, true, true},
      // 2^31 and more do not fit the option's int: clamped, never wrapped to a small or
      // negative value, and the warning carries the full request.
      {"2^31", std::uint64_t{1} << 31, std::nullopt, true, false},
      {"2^32 + 1000 (low bits 1000)", (std::uint64_t{1} << 32) + 1000, std::nullopt, true, false},
      {"u64 max", std::nullopt, std::numeric_limits<std::uint64_t>::max(), false, true},
  };
  // What the system grants for the largest request the option takes.
  const auto system_cap = [](int option) {
    const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int big = std::numeric_limits<int>::max();
    EXPECT_EQ(::setsockopt(plain, SOL_SOCKET, option, &big, sizeof big), 0);
    const int granted = int_option(plain, SOL_SOCKET, option);
    ::close(plain);
    return granted;
  };
  const int recv_cap = system_cap(SO_RCVBUF);
  const int send_cap = system_cap(SO_SNDBUF);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create_udp_socket(ctx_, ep("127.0.0.1", 0), c.recv, c.send);
    ASSERT_TRUE(r.ok()) << r.error();
    const int fd = r->native_handle();
    EXPECT_NE(r->local_endpoint().port(), 0);

    std::string expected;
    if (c.recv_warns) {
      expected += fmt::format(
          " WARN echovane::socket: recv buffer size capped by OS addr=127.0.0.1:0 "
          "requested_recv_buffer={} actual_recv_buffer={}\n",
          *c.recv, int_option(fd, SOL_SOCKET, SO_RCVBUF));
    }
    if (c.send_warns) {
      expected += fmt::format(
          " WARN echovane::socket: send buffer size capped by OS addr=127.0.0.1:0 "
          "requested_send_buffer={} actual_send_buffer={}\n",
          *c.send, int_option(fd, SOL_SOCKET, SO_SNDBUF));
    }
    std::string out = cap_.take();
    std::string stripped;
    std::size_t pos = 0;
    while (pos < out.size()) {
      const std::size_t end = out.find('\n', pos);
      const std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      stripped += std::regex_replace(line, stamp, "");
      pos = end == std::string::npos ? out.size() : end + 1;
    }
    EXPECT_EQ(stripped, expected);
    // A request wrapped to its low 32 bits would get a small buffer instead of the cap.
    if (c.recv_warns) {
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), recv_cap);
    }
    if (c.send_warns) {
      EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_SNDBUF), send_cap);
    }
  }
}

}  // namespace
}  // namespace echovane::socket
