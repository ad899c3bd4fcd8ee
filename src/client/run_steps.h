#pragma once
// The steps of a client run that a run of one target and a run of many share: the settings
// turned into socket marks and addresses, the sockets made and connected, the sessions
// spawned, their report. Each takes the target's address and ports as arguments, so a run of
// many targets takes them once per target.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/extended.h"
#include "client/report.h"
#include "client/run.h"
#include "common/stamp_source.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socket/resolve.h"
#include "socket/stamps.h"

namespace echovane::client::run_steps {

struct PreparedSession {
  asio::ip::udp::socket socket;
  asio::io_context* context;  // the worker the socket is registered with, and the session runs on
  asio::ip::udp::endpoint server;
};

// The sessions once spawned: their tasks, and the counters each of them writes.
struct RunningSessions {
  std::vector<runtime::TaskHandle> tasks;
  IntervalAccumulator::CountersList counters;
  ringbuffer::DistributionList distributions;    // empty without --percentiles
  std::vector<FlowIdentity> flows;               // with --per-flow: each session's five-tuple
  std::vector<std::shared_ptr<FlowPath>> paths;  // with --trace-paths: each session's path
};

// Whole seconds and whole rates as integer fields, anything finer as a decimal one.
log::Field seconds_field(std::string_view name, TimeSpan span);
log::Field rate_field(std::string_view name, Rate rate);
// The slots of each session's window as asked (--timeout × --rate), before any rounding.
std::uint64_t window_capacity(const ClientSettings& s) noexcept;
// The INFO line of the windows' mode ("ringbuffer mode: …"), said once at the start.
void log_window_mode(const ClientSettings& s);

// --source as an address; none without it.
std::optional<asio::ip::address> source_address(const ClientSettings& s);
// False, after the "Error: --source" line, when --source is not one of this host's addresses.
bool source_is_local(const asio::any_io_executor& ex, const ClientSettings& s);
// --dscp and --ecn: the TOS / traffic-class byte of every datagram; none leaves the default.
std::optional<int> traffic_class(const ClientSettings& s) noexcept;
// -4 / -6, or the family of --source, or the first address of either family.
socket::AddressFamily address_family(const ClientSettings& s) noexcept;

// Every session socket made and connected to `ip` at `ports` (one session each), spread over
// `workers`, or nothing after the "Error: " line of the first that failed.
std::optional<std::vector<PreparedSession>> prepare_sockets(runtime::WorkerSet& workers, const asio::ip::address& ip,
                                                            const std::vector<std::uint16_t>& ports,
                                                            const ClientSettings& settings);
// Spawns one session per prepared socket at an even stagger; `warn_rounding`: the run says
// here that the windows round their capacity (a run of many targets says it once itself);
// `log_target`: the target the sessions' lines name in a run of many.
asio::awaitable<RunningSessions> spawn_sessions(runtime::Runtime& rt, std::vector<PreparedSession> prepared,
                                                const ClientSettings& settings, StampSource stamps,
                                                std::shared_ptr<ExtendedRun> extended, bool warn_rounding = true,
                                                std::string log_target = {});
// The sessions' report, each session's reading taken now as the first interval's baseline.
std::shared_ptr<ClientReport> client_report(const RunningSessions& running, const ClientSettings& settings,
                                            StampSource stamps, std::shared_ptr<const ExtendedRun> extended);
// How a session's task ended; `target`: the target its lines name in a run of many.
void log_session_end(const runtime::JoinResult& r, std::string_view target = {});
void warn_no_kernel_stamps(std::string_view reason);
// The stamps a run asks for (user stamps when it asks for none): kernel stamps only when the
// system turns reception stamping on, which `warmup` then holds for the run; user stamps after
// one warning otherwise.
StampSource start_stamps(std::optional<StampSource> asked, std::optional<socket::StampWarmup>& warmup);
// Kernel stamps on every socket, or user stamps for all after a warning.
StampSource enable_stamps(std::vector<PreparedSession>& prepared, bool recv_buffer_set);

}  // namespace echovane::client::run_steps
