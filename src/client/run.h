#pragma once
// Client mode: probe, run the measuring sessions, report, shut down on a stop signal.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/options.h"
#include "client/probe.h"
#include "common/run_settings.h"
#include "common/stamp_source.h"
#include "post_actor/config.h"
#include "runtime/runtime.h"

namespace echovane::client {

struct ClientSettings : RunSettings, Options {
  std::optional<post_actor::PostConfig> post_config;
};

// The pause between two session spawns: floor(10^9 / (num_sessions × rate)) ns for two or
// more sessions (0 when that product exceeds 10^9), none for a single session.
std::chrono::nanoseconds stagger_delay(std::uint16_t num_sessions, Rate rate) noexcept;

// The server port of each session: round-robin over `range` from `start`.
std::vector<std::uint16_t> session_ports(PortRange range, std::uint16_t start, std::uint16_t count);

// As run_server: returns the exit status (0 after shutdown, 1 after a start-up failure).
asio::awaitable<int> run_client(runtime::Runtime& rt, ClientSettings settings);

}  // namespace echovane::client
