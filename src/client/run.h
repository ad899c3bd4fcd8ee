#pragma once
// Client mode: probe, run the measuring sessions, report, shut down on a stop signal.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/probe.h"
#include "common/run_settings.h"
#include "common/stamp_source.h"
#include "post_actor/config.h"
#include "runtime/runtime.h"

namespace echovane::client {

struct ClientSettings : RunSettings {
  std::optional<post_actor::PostConfig> post_config;
  std::uint64_t rate = 32;    // Tracers per second per session, 1 ..= 10^9
  std::uint64_t timeout = 1;  // seconds; window = timeout × rate slots, at most 2^24
  bool no_probe = false;
  bool percentiles = false;  // round-trip and delay-variation histograms in every session
  bool histogram = false;    // and the round-trip buckets in JSON records
  std::optional<std::uint64_t> probe_timeout;  // seconds, at least 1: give up probing after it
  // Round-trip time stamps; unset when --timestamps was not given (user stamps, and no
  // "timestamps" in the start-up line or the records).
  std::optional<StampSource> timestamps;
  bool per_flow = false;  // flow records and the per-flow verdict
};

// The pause between two session spawns: floor(10^9 / (num_sessions × rate)) ns for two or
// more sessions (0 when that product exceeds 10^9), none for a single session.
std::chrono::nanoseconds stagger_delay(std::uint16_t num_sessions, std::uint64_t rate) noexcept;

// The server port of each session: round-robin over `range` from `start`.
std::vector<std::uint16_t> session_ports(PortRange range, std::uint16_t start, std::uint16_t count);

// As run_server: returns the exit status (0 after shutdown, 1 after a start-up failure).
asio::awaitable<int> run_client(runtime::Runtime& rt, ClientSettings settings);

}  // namespace echovane::client
