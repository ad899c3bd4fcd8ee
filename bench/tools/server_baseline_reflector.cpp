// The simplest possible reflector, as a baseline for the server benchmark: one thread, one
// port, blocking recvfrom/sendto, the same length and key check and the same reply bytes as
// an echovane server session. Ends on SIGINT or SIGTERM and prints what it reflected.
//
//   server_baseline_reflector --port 9000 --key 7 [--host 127.0.0.1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tracer/tracer.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 9000;
  std::uint64_t key = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--host") host = argv[i + 1];
    else if (k == "--port") port = std::atoi(argv[i + 1]);
    else if (k == "--key") key = std::strtoull(argv[i + 1], nullptr, 10);
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART: the blocking receive returns EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  const auto p = static_cast<std::uint16_t>(port);
  std::uint8_t buf[32];
  std::uint64_t reflected = 0, rejected = 0;
  while (!stop) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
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
