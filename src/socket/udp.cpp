#include "socket/udp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "log/log.h"
#include "socket/reply_source.h"

namespace echovane::socket {
namespace {

using asio::ip::udp;

// Closes the descriptor on every early return.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string fail(const char* what, const std::string& addr, int err) {
  return fmt::format("{} {}: {}", what, addr, os_error_text(err));
}

// The buffer options take a C int; larger requests are clamped rather than wrapped.
int clamp_buffer(std::uint64_t requested) {
  return requested > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(requested);
}

// Sets SO_RCVBUF or SO_SNDBUF and warns when the system grants less. Returns errno or 0.
int apply_buffer(int fd, int option, std::uint64_t requested, const std::string& addr, const char* message,
                 const char* requested_field, const char* actual_field) {
  const int value = clamp_buffer(requested);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return errno;
  int actual = 0;
  socklen_t len = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, option, &actual, &len) != 0) return 0;
  // The read-back value is widened with its sign, as the system reports it.
  const auto granted = static_cast<std::uint64_t>(static_cast<std::int64_t>(actual));
  if (requested > granted) {
    log::emit_fields(log::Level::Warn, log::Target::Socket,
                     {{"addr", std::string_view{addr}}, {requested_field, requested}, {actual_field, granted}}, "{}",
                     message);
  }
  return 0;
}

}  // namespace

std::string endpoint_text(const udp::endpoint& ep) {
  const auto ip = ep.address();
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_v6().to_string(), ep.port());
  return fmt::format("{}:{}", ip.to_string(), ep.port());
}

Result<udp::socket, std::string> create_udp_socket(asio::io_context& ctx, const udp::endpoint& addr,
                                                   std::optional<std::uint64_t> recv_buffer,
                                                   std::optional<std::uint64_t> send_buffer,
                                                   bool answer_from_destination) {
  const std::string name = endpoint_text(addr);
  const int family = addr.address().is_v6() ? AF_INET6 : AF_INET;

  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Err{fail("Failed to create socket for", name, errno)};

  if (recv_buffer) {
    if (int err = apply_buffer(fd.get(), SO_RCVBUF, *recv_buffer, name, "recv buffer size capped by OS",
                               "requested_recv_buffer", "actual_recv_buffer")) {
      return Err{fail("Failed to set recv buffer on", name, err)};
    }
  }
  if (send_buffer) {
    if (int err = apply_buffer(fd.get(), SO_SNDBUF, *send_buffer, name, "send buffer size capped by OS",
                               "requested_send_buffer", "actual_send_buffer")) {
      return Err{fail("Failed to set send buffer on", name, err)};
    }
  }

  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0) return Err{fail("Failed to set nonblocking on", name, errno)};
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Err{fail("Failed to set nonblocking on", name, errno)};
  }

  // A wildcard-bound socket answers each datagram from the address it reached, which it learns
  // only for datagrams queued after the option is set: set it before the first can arrive.
  if (answer_from_destination && addr.address().is_unspecified() && reply_source_supported()) {
    if (const std::error_code ec = enable_destination_info(fd.get(), addr.address().is_v6())) {
      return Err{fmt::format("Failed to enable destination address on {}: {}", name, os_error_text(ec))};
    }
  }

  if (::bind(fd.get(), static_cast<const sockaddr*>(addr.data()), static_cast<socklen_t>(addr.size())) != 0) {
    return Err{fail("Failed to bind", name, errno)};
  }

  asio::error_code ec;
  udp::socket sock(ctx);
  sock.assign(addr.protocol(), fd.get(), ec);
  if (ec) return Err{fmt::format("Failed to convert socket on {}: {}", name, os_error_text(ec))};
  fd.release();
  return sock;
}

}  // namespace echovane::socket
