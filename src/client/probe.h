#pragma once
// The probe exchange: before the sessions start, ask the server (at its base port) which port
// range it serves, re-sending the request every second until a valid reply arrives.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace echovane::client {

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Checks one received datagram against the request's key and payload. The error is the
// ERROR line to log: "Probe decode error: {}", "Invalid key in probe response", "Invalid
// payload in probe response", or, for a reply whose last port is below its first, "Invalid
// port range in probe response: {} to {}" (no range could be drawn from it).
Result<PortRange, std::string> check_probe_reply(std::span<const std::uint8_t> datagram, std::uint64_t key,
                                                 std::uint64_t payload);

// Probes `host`:`port` from an IPv4 socket on the current executor and returns the server's
// range. Probing goes on until a valid reply arrives. The error is the text for
// "Probe connection error: {}" (bind, resolution or connect failed), already logged.
asio::awaitable<Result<PortRange, std::string>> probe_server(std::string host, std::uint16_t port,
                                                             std::uint64_t key);

}  // namespace echovane::client
