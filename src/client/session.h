#pragma once
// One client session: sends a Tracer at the configured rate on its connected socket, matches
// the reflections in its sequence window and classifies send and receive failures.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "common/session_clock.h"
#include "common/stamp_source.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/histogram.h"
#include "runtime/task.h"

namespace echovane::client {

struct SessionSetup {
  asio::ip::udp::socket socket;       // connected to `target`; the session's only socket
  SessionClock clock;                 // the process's session clock
  asio::ip::udp::endpoint target;     // the server port, for the start-up log line
  std::shared_ptr<ringbuffer::ClientSessionCounters> counters;
  std::uint64_t key = 0;
  std::uint64_t rate = 1;     // Tracers per second
  std::uint64_t timeout = 1;  // seconds; window = timeout × rate
  runtime::TaskId id = 0;     // the task id the session is spawned with
  // Origin of the send grid. The run passes the instant it meant the session to start, so
  // that the stagger between sessions survives a late start of the task on a busy worker;
  // unset means the moment the session starts.
  std::optional<std::chrono::steady_clock::time_point> schedule_start;
  // Round-trip and delay-variation histograms, allocated by the run only when percentiles are
  // asked for; null keeps none.
  std::shared_ptr<ringbuffer::SessionDistribution> distribution;
  // Kernel: `socket` has kernel stamps turned on (socket::enable_kernel_stamps), and round
  // trips are timed by them.
  StampSource stamps = StampSource::User;
};

// Runs until cancelled; returns at once when the window refuses the timeout or rate. Must run
// on a context driven by a single thread (a runtime worker): its receive loop runs beside it
// on the same executor and shares its state without a lock.
asio::awaitable<void> run_client_session(SessionSetup setup);

// The send schedule's period: floor(10^9 / rate) ns (1 s for rate 1).
std::chrono::nanoseconds send_period(std::uint64_t rate) noexcept;
// The wait before the first Tracer: floor(floor(10^9 / rate) / (rate + 1)) ns.
std::chrono::nanoseconds initial_delay(std::uint64_t rate) noexcept;

// Which counter a failed send or receive goes to.
enum class ErrorKind { PortUnreachable, HostUnreachable, NetworkUnreachable, Other };
ErrorKind classify_error(const std::error_code& ec) noexcept;

}  // namespace echovane::client
