// The simplest possible reflector, as a baseline for the server benchmark: one thread, one
// port, blocking recvfrom/sendto, the same length and key check and the same reply bytes as
// an echovane server session. Ends on SIGINT or SIGTERM and prints what it reflected.
// With --busy-poll 1 it never sleeps: it polls with non-blocking receives in a tight loop,
// the latency reference for a busy-polling echovane server.
//
//   server_baseline_reflector --port 9000 --key 7 [--host 127.0.0.1] [--busy-poll 0]
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_util.h"
#include "tracer/tracer.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 9000;
  std::uint64_t key = 7;
  bool busy_poll = false;
  echovane::bench::parse_options(argc, argv, [&](const std::string& k, const char* v) {
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = std::atoi(v);
    else if (k == "--key")
      key = std::strtoull(v, nullptr, 10);
    else if (k == "--busy-poll")
      busy_poll = std::atoi(v) != 0;
    else
      return false;
    return true;
  });
  echovane::bench::stop_on_signals();  // the blocking receive returns EINTR

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = echovane::bench::ipv4_address(host, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  const auto p = static_cast<std::uint16_t>(port);
  std::uint8_t buf[32];
  std::uint64_t reflected = 0, rejected = 0;
  while (!echovane::bench::stop_requested) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, busy_poll ? MSG_DONTWAIT : 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    const auto t = echovane::tracer::decode(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (!t.ok() || t->key != key) {
      ++rejected;
      continue;
    }
    echovane::tracer::encode(echovane::tracer::reflect(*t, p, p), echovane::tracer::Bytes(buf, 32));
    if (::sendto(fd, buf, 32, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len) == 32) ++reflected;
  }
  std::printf("reflected=%llu rejected=%llu\n", static_cast<unsigned long long>(reflected),
              static_cast<unsigned long long>(rejected));
  ::close(fd);
  return 0;
}
