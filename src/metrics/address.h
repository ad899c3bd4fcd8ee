#pragma once
// Where the metrics endpoint listens: a literal address and a port, never a host name, so that
// what the operator wrote is exactly what is bound.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace echovane::metrics {

struct ListenAddress {
  std::string ip;          // IPv4 dotted quad or IPv6 text, without brackets
  bool v6 = false;         // `ip` is an IPv6 address
  std::uint16_t port = 0;  // 0 lets the system choose
};

// "IPv4:PORT" or "[IPv6]:PORT" with a decimal port in 0..=65535; nothing for any other text
// (a host name, a missing port, brackets around IPv4, an IPv6 zone).
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// The address as it is written on the command line: "127.0.0.1:9464", "[::1]:9464".
std::string to_string(const ListenAddress& address);

}  // namespace echovane::metrics
