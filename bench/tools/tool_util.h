#pragma once
// Small pieces the benchmark tools share: their "--name value" command lines, IPv4 addresses,
// socket buffers, a stop flag for SIGINT/SIGTERM, and percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace echovane::bench {

// Walks a tool's "--name value" pairs in order, calling set(name, value) for each; `set`
// returns false for a name the tool does not take. An unknown name, or a last name without
// its value, ends the program with status 2.
template <typename Set>
void parse_options(int argc, char** argv, Set set) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", name.c_str());
      std::exit(2);
    }
    if (!set(name, argv[i + 1])) {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
}

// host:port as an IPv4 socket address; a host that is not a dotted IPv4 address ends the
// program with status 2.
inline sockaddr_in ipv4_address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
    std::exit(2);
  }
  return a;
}

// Sets a socket buffer with the option that may exceed the system cap (`force_option`, root
// only), falling back to the capped `option`.
inline void force_buffer(int fd, int force_option, int option, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
}

// Set by SIGINT or SIGTERM once stop_on_signals() has run.
inline volatile std::sig_atomic_t stop_requested = 0;

// Installs the handlers without SA_RESTART, so that a blocking call the signal interrupts
// returns EINTR and the tool's loop sees stop_requested.
inline void stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop_requested = 1; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The q-quantile of sorted values (nearest rank), 0 when there are none.
inline std::int64_t percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace echovane::bench
