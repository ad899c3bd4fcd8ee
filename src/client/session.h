#pragma once
// One client session: sends a Tracer at the configured rate on its connected socket, matches
// the reflections in its sequence window and classifies send and receive failures.
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "client/extended.h"
#include "client/path_trace.h"
#include "common/session_clock.h"
#include "common/stamp_source.h"
#include "common/time_value.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/histogram.h"
#include "runtime/task.h"

namespace echovane::client {

struct SessionSetup {
  asio::ip::udp::socket socket;    // connected to `target`; the session's only socket
  SessionClock clock;              // the process's session clock
  asio::ip::udp::endpoint target;  // the server port, for the start-up log line
  std::shared_ptr<ringbuffer::ClientSessionCounters> counters;
  std::uint64_t key = 0;
  Rate rate = Rate::per_second(1);               // Tracers per second
  TimeSpan timeout = TimeSpan::from_seconds(1);  // window = ⌈timeout × rate⌉ slots
  runtime::TaskId id = 0;                        // the task id the session is spawned with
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
  // Set: the first cancellation stops the sending only. The session then waits up to this long
  // for the replies still due (less when every one has come), or until it is cancelled again,
  // and counts the Tracers still unanswered as lost unless that second cancellation cut the
  // wait short. Unset: a cancellation ends the session at once.
  std::optional<TimeSpan> drain;
  // --extended: the run's shared choice; null sends plain Tracers. With `first_reply_decides`
  // (no probe asked the server), a plain first reply makes the whole run plain.
  std::shared_ptr<ExtendedRun> extended;
  bool first_reply_decides = false;
  std::uint8_t dscp = 0;  // --dscp: what the requests are marked with (0 without)
  // --per-flow: the flow as its records name it (number, local and server port), for the INFO
  // line of a hop-count change; `flow` 0 logs none.
  std::size_t flow = 0;
  std::uint16_t local_port = 0;
  // In a run of many targets: the target's text ("host:port"), the "target" field of the
  // session's lines about its flow; empty in a run of one target.
  std::string log_target;
  // --trace-paths: the run's pacer of hop probes and this flow's path, which the report reads
  // (both null without), the longest path traced and the time between two traces.
  std::shared_ptr<TracePacer> pacer;
  std::shared_ptr<FlowPath> path;
  std::uint8_t max_hops = 30;
  TimeSpan trace_interval = TimeSpan::from_seconds(300);
};

// Runs until cancelled (with `drain`, until its drain ends); returns at once when the window
// refuses the timeout or rate. Must run
// on a context driven by a single thread (a runtime worker): its receive loop runs beside it
// on the same executor and shares its state without a lock.
asio::awaitable<void> run_client_session(SessionSetup setup);

// The send schedule's period: floor(10^9 / rate) ns (1 s for rate 1, 2 s for rate 0.5).
std::chrono::nanoseconds send_period(Rate rate) noexcept;
// The wait before the first Tracer: floor(floor(10^9 / rate) / (rate + 1)) ns.
std::chrono::nanoseconds initial_delay(Rate rate) noexcept;

// Whether a session sends what its schedule asks for, judged one second of its send grid at a
// time. A second in which it served more than 1% fewer ticks than fell due adds its shortfall to
// a backlog, and any other second clears the backlog. The session has fallen behind once the
// backlog exceeds its window, that is more than `timeout` seconds' worth of Tracers went
// unsent, which a skipped tick now and then or a short stall do not reach. It keeps up again at
// the first second that clears the backlog. Each change is reported once per session, so that a
// session on the edge of its rate does not flood the log.
class SendPace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Change { None, FellBehind, CaughtUp };
  struct Report {
    Change change = Change::None;
    std::uint64_t sent = 0;  // ticks served in the second that made the change
    std::uint64_t due = 0;   // grid points in that second
  };

  // `start` and `period` are the send grid's; `window` is the window's capacity in Tracers.
  SendPace(Clock::time_point start, std::chrono::nanoseconds period, std::uint64_t window) noexcept;

  // Counts one served tick; `next` is the deadline the schedule moved on to. Closes every
  // second of the grid that `next` has passed.
  Report served(Clock::time_point next) noexcept;

 private:
  std::uint64_t due_before(std::uint64_t second) const noexcept;

  Clock::time_point second_end_;  // the end of the grid second being counted
  std::int64_t period_ns_;
  std::uint64_t window_;
  std::uint64_t second_ = 0;   // the grid second being counted, from start_
  std::uint64_t sent_ = 0;     // ticks served in it so far
  std::uint64_t backlog_ = 0;  // shortfall of the short seconds in a row before it
  bool warned_ = false;        // FellBehind was reported
  bool recovered_ = false;     // CaughtUp was reported
};

// Which counter a failed send or receive goes to.
enum class ErrorKind { PortUnreachable, HostUnreachable, NetworkUnreachable, Other };
ErrorKind classify_error(const std::error_code& ec) noexcept;

}  // namespace echovane::client
