#pragma once
// Test helpers for loopback sockets: addresses on 127.0.0.1, an ephemeral port bound there, and
// an in-test Tracer server on its own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

#include "tracer/tracer.h"

namespace echovane::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds `fd` (UDP or TCP) to an ephemeral port on 127.0.0.1 and returns that port.
inline std::uint16_t bind_loopback(int fd) {
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback UDP port that nothing listens on (bound and released at once): a datagram sent
// there draws an ICMP port unreachable.
inline std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint16_t port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// A UDP socket on an ephemeral loopback port, served by its own thread until destroyed: every
// 32-byte datagram is decoded and handed to `on_tracer` (on that thread) with its sender; a
// datagram of any other length is ignored. Handing a Tracer over allocates nothing.
class TracerServer {
 public:
  // Where a Tracer came from.
  class Peer {
   public:
    void answer(std::span<const std::uint8_t> bytes) const {
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr_), len_);
    }

   private:
    friend class TracerServer;
    int fd_ = -1;
    sockaddr_in addr_{};
    socklen_t len_ = sizeof addr_;
  };
  using Handler = std::function<void(const tracer::Tracer&, const Peer&)>;

  explicit TracerServer(Handler on_tracer)
      : on_tracer_(std::move(on_tracer)), fd_(::socket(AF_INET, SOCK_DGRAM, 0)), port_(bind_loopback(fd_)) {
    thread_ = std::thread([this] { loop(); });
  }
  TracerServer(const TracerServer&) = delete;
  TracerServer& operator=(const TracerServer&) = delete;
  ~TracerServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    std::array<std::uint8_t, 64> buf{};
    Peer from;
    from.fd_ = fd_;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      from.len_ = sizeof from.addr_;
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.addr_), &from.len_);
      if (n != 32 && n != 64) continue;  // a Tracer, or an extended one
      on_tracer_(*tracer::decode(std::span<const std::uint8_t>(buf.data(), 32)), from);
    }
  }

  Handler on_tracer_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace echovane::testing
