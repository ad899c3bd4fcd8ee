#include "client/run.h"

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "client/fleet.h"
#include "client/probe.h"
#include "client/report.h"
#include "client/run_steps.h"
#include "client/session.h"
#include "client/summary.h"
#include "client/target_log.h"
#include "common/nothrow.h"
#include "common/output.h"
#include "common/session_clock.h"
#include "common/time_value.h"
#include "log/log.h"
#include "metrics/sink.h"
#include "post_actor/actor.h"
#include "report/reporter.h"
#include "ringbuffer/ring_buffer.h"
#include "runtime/random.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "socket/arrival.h"
#include "socket/fd_limit.h"
#include "socket/marks.h"
#include "socket/resolve.h"
#include "socket/stamps.h"
#include "socket/udp.h"
#include "tracer/extended.h"

namespace echovane::client {
namespace run_steps {

using namespace std::chrono_literals;
using asio::ip::udp;
using log::Level;
using log::Target;

// Whole seconds and whole rates are integer fields, as they always were; anything finer is a
// decimal one (interval=0.5, rate=0.25).
log::Field seconds_field(std::string_view name, TimeSpan span) {
  if (whole_seconds(span)) return {name, static_cast<std::uint64_t>(span.ns / kNanosPerSecond)};
  return {name, static_cast<double>(span.ns) / 1e9};
}
log::Field rate_field(std::string_view name, Rate rate) {
  if (whole_rate(rate)) return {name, static_cast<std::uint64_t>(rate.milli / 1000)};
  return {name, static_cast<double>(rate.milli) / 1e3};
}

std::uint64_t window_capacity(const ClientSettings& s) noexcept {
  const Uint128 slots = window_slots(s.timeout, s.rate);
  return slots > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(slots);
}

void log_window_mode(const ClientSettings& s) {
  const std::uint64_t capacity = window_capacity(s);
  log::emit(Level::Info, Target::Client, "ringbuffer mode: {} (capacity={})",
            std::has_single_bit(capacity) ? "PoT2" : "modulo", capacity);
}

// The "Starting client" line and the window's mode; `extra` (the time-stamp source, only when
// it was asked for) goes after no_probe. `rate` is per session, `total_rate` what all the
// sessions send together.
template <typename... Extra>
void log_start(const ClientSettings& s, Extra... extra) {
  const Rate total{s.rate.milli * s.num_sessions};
  log::emit_fields(
      Level::Info, Target::Client,
      {log::Field{"target", std::string_view{s.target}}, log::Field{"base_port", s.base_port},
       log::Field{"num_sessions", s.num_sessions}, seconds_field("interval", s.interval), rate_field("rate", s.rate),
       rate_field("total_rate", total), log::Field{"no_probe", s.no_probe}, extra..., log::Field{"tag", s.tag}},
      "Starting client");
  log_window_mode(s);
}

// --source as an address; none without it (the parser has checked the text).
std::optional<asio::ip::address> source_address(const ClientSettings& s) {
  if (!s.source) return std::nullopt;
  std::error_code ec;
  const auto ip = asio::ip::make_address(*s.source, ec);
  if (ec) return std::nullopt;
  return ip;
}

// A --source that is not one of this host's addresses stops the run before anything is
// resolved or sent, with the system's own reason, rather than as the probe's or the first
// session's bind failure.
bool source_is_local(const asio::any_io_executor& ex, const ClientSettings& s) {
  const auto ip = source_address(s);
  if (!ip) return true;
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(ip->is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(*ip, 0), ec);
  if (!ec) return true;
  write_error(fmt::format("--source {}: {}", *s.source, socket::os_error_text(ec)));
  return false;
}

// -4 / -6, or the family of --source, or the first address of either family.
// --dscp and --ecn: the TOS / traffic-class byte of every datagram; none leaves the default.
std::optional<int> traffic_class(const ClientSettings& s) noexcept {
  if (!s.dscp && !s.ecn) return std::nullopt;
  constexpr int kEct0 = 0x02;
  return (s.dscp.value_or(0) << 2) | (s.ecn ? kEct0 : 0);
}

// The marks of a session socket or the probe's: the traffic class, and under --extended the
// TTL / hop limit 64, so that the server's TTL tells the hops of the way there.
std::error_code mark_socket(int fd, bool v6, const ClientSettings& s) noexcept {
  if (const auto tos = traffic_class(s)) {
    if (const std::error_code ec = socket::set_traffic_class(fd, v6, *tos)) return ec;
  }
  if (!s.extended) return {};
  if (const std::error_code ec = socket::set_hop_limit(fd, v6, tracer::kReplyTtl)) return ec;
  // The replies' TOS byte and TTL, for the way back's marks and hop count. Without them those
  // figures stay 0, and the rest of the report is whole: not a reason to refuse the run.
  (void)socket::enable_arrival_marks(fd, v6);
  return {};
}

socket::AddressFamily address_family(const ClientSettings& s) noexcept {
  if (!s.family && s.source) {
    return s.source->find(':') != std::string::npos ? socket::AddressFamily::V6 : socket::AddressFamily::V4;
  }
  if (!s.family) return socket::AddressFamily::Any;
  return *s.family == Options::Family::V4 ? socket::AddressFamily::V4 : socket::AddressFamily::V6;
}

asio::awaitable<std::optional<asio::ip::address>> resolve(const ClientSettings& settings) {
  const auto resolved = co_await socket::resolve_target(settings.target, address_family(settings));
  if (!resolved) {
    write_error(resolved.error());
    co_return std::nullopt;
  }
  const std::string ip_text = resolved->ip.to_string();
  log::emit_fields(Level::Info, Target::Client, {{"resolved_ip", std::string_view{ip_text}}},
                   "Resolved target address");
  co_return resolved->ip;
}

// The server's port range: probed, or taken from the options with --no-probe.
asio::awaitable<std::optional<PortRange>> port_range(const ClientSettings& settings) {
  if (!settings.no_probe) {
    // A run given --duration ends by it even when it never gets past the probe; once a reply
    // has come, the duration counts again from the start of the statistics.
    ProbeSettings probe{settings.target, settings.base_port, settings.key,
                        probe_limit(settings.probe_timeout, settings.duration)};
    probe.family = address_family(settings);
    probe.source = source_address(settings);
    probe.extended = settings.extended;
    probe.traffic_class = traffic_class(settings);
    auto probed = co_await probe_server(std::move(probe));
    if (!probed) {
      switch (probed.error().kind) {
        case ProbeFailure::Connection:
          break;
        case ProbeFailure::NoReply:
          write_error(probed.error().text);
          break;
        case ProbeFailure::DurationPassed:
          log::emit(Level::Error, Target::Client, "{}", probed.error().text);
          break;
        case ProbeFailure::Stopped:
          break;
      }
      co_return std::nullopt;
    }
    co_return *probed;
  }
  const auto last = socket::last_port_of(settings.base_port, settings.num_sessions);
  if (!last) {
    write_error(last.error());
    co_return std::nullopt;
  }
  co_return PortRange{settings.base_port, *last};
}

// Every socket is made and connected before any session starts, so a failure leaves nothing
// sent. Sockets go round-robin over the workers, and each session runs on its socket's worker.
std::optional<std::vector<PreparedSession>> prepare_sockets(runtime::WorkerSet& workers, const asio::ip::address& ip,
                                                            const std::vector<std::uint16_t>& ports,
                                                            const ClientSettings& settings) {
  const auto source = source_address(settings);
  const udp::endpoint local = source       ? udp::endpoint(*source, 0)
                              : ip.is_v6() ? udp::endpoint(udp::v6(), 0)
                                           : udp::endpoint(udp::v4(), 0);
  std::vector<PreparedSession> prepared;
  prepared.reserve(ports.size());
  socket::ensure_fd_limit(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    asio::io_context& worker = workers.next();
    auto sock = socket::create_udp_socket(worker, local, settings.recv_buffer, settings.send_buffer);
    if (!sock) {
      write_error(fmt::format("session {} failed to bind socket: {}", i + 1, sock.error()));
      return std::nullopt;
    }
    const udp::endpoint server(ip, ports[i]);
    std::error_code connect_ec;
    sock->connect(server, connect_ec);
    if (connect_ec) {
      write_error(
          fmt::format("session {} failed to connect to {}: {}", i + 1, server, socket::os_error_text(connect_ec)));
      return std::nullopt;
    }
    if (const std::error_code mark_ec = mark_socket(sock->native_handle(), ip.is_v6(), settings)) {
      write_error(fmt::format("session {} failed to mark its datagrams: {}", i + 1, socket::os_error_text(mark_ec)));
      return std::nullopt;
    }
    prepared.push_back(PreparedSession{std::move(sock).value(), &worker, server});
  }
  return prepared;
}

// Sessions start D apart on an absolute grid, so their send schedules spread evenly over one
// send period without the waits' own latency adding up. Each session's send grid is anchored
// at its planned start, not at the moment its task happens to run, so a busy worker cannot
// squeeze two sessions together.
asio::awaitable<RunningSessions> spawn_sessions(runtime::Runtime& rt, std::vector<PreparedSession> prepared,
                                                const ClientSettings& settings, StampSource stamps,
                                                std::shared_ptr<ExtendedRun> extended, bool warn_rounding,
                                                std::string log_target) {
  const SessionClock& clock = SessionClock::process();
  const auto home = rt.main().get_executor();
  const auto stagger = stagger_delay(settings.num_sessions, settings.rate);
  RunningSessions running;
  running.tasks.reserve(prepared.size());
  running.counters.reserve(prepared.size());
  asio::steady_timer pace(co_await asio::this_coro::executor);
  // Every session's window rounds alike: the run says so once, for all of them.
  if (warn_rounding) ringbuffer::warn_rounded_capacity(window_capacity(settings), prepared.size());
  const auto spawn_start = std::chrono::steady_clock::now();
  std::shared_ptr<TracePacer> pacer;
  if (settings.trace_paths && !prepared.empty()) {
    pacer = std::make_shared<TracePacer>(settings.trace_rate, settings.max_hops, prepared.front().server.address());
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
    running.counters.push_back(c);
    if (settings.per_flow) {
      std::error_code local_ec;
      const auto local = prepared[i].socket.local_endpoint(local_ec);
      running.flows.push_back({local_ec ? std::uint16_t{0} : local.port(), prepared[i].server.port(),
                               local_ec ? std::string() : socket::endpoint_text(local),
                               socket::endpoint_text(prepared[i].server)});
    }
    const std::size_t flow = settings.per_flow ? i + 1 : 0;
    const std::uint16_t local_port = settings.per_flow ? running.flows.back().local_port : std::uint16_t{0};
    const runtime::TaskId id = runtime::next_task_id();
    SessionSetup setup{std::move(prepared[i].socket),
                       clock,
                       prepared[i].server,
                       c,
                       settings.key,
                       settings.rate,
                       settings.timeout,
                       id,
                       spawn_start + stagger * static_cast<std::int64_t>(i)};
    setup.stamps = stamps;
    if (settings.drain) setup.drain = settings.timeout;
    setup.extended = extended;
    setup.first_reply_decides = settings.no_probe;
    setup.dscp = settings.dscp.value_or(0);
    setup.flow = flow;
    setup.local_port = local_port;
    setup.log_target = log_target;
    if (pacer) {
      setup.pacer = pacer;
      setup.path = std::make_shared<FlowPath>();
      setup.max_hops = settings.max_hops;
      setup.trace_interval = settings.trace_interval;
      running.paths.push_back(setup.path);
    }
    if (settings.percentiles) {
      setup.distribution = std::make_shared<ringbuffer::SessionDistribution>();
      running.distributions.push_back(setup.distribution);
    }
    running.tasks.push_back(runtime::spawn(home, *prepared[i].context, id, run_client_session(std::move(setup))));
    if (stagger > 0ns) {
      pace.expires_at(spawn_start + stagger * static_cast<std::int64_t>(i + 1));
      (void)co_await pace.async_wait(runtime::use_nothrow);
    }
  }
  co_return running;
}

// The client's report, with each session's reading taken now as the first interval's baseline.
// `stamps` is the source in use, after any fallback.
std::shared_ptr<ClientReport> client_report(const RunningSessions& running, const ClientSettings& settings,
                                            StampSource stamps, std::shared_ptr<const ExtendedRun> extended) {
  std::vector<SessionReading> baseline;
  baseline.reserve(running.counters.size());
  for (const auto& c : running.counters) baseline.push_back(read_session(*c));
  auto report = std::make_shared<ClientReport>(running.counters, std::move(baseline), settings.tag,
                                               DistributionReport{running.distributions, settings.histogram},
                                               ClientStamps{stamps, settings.timestamps.has_value()}, running.flows,
                                               std::move(extended));
  if (!running.paths.empty()) report->trace_paths(running.paths);
  return report;
}

void log_session_end(const runtime::JoinResult& r, std::string_view target) {
  switch (r.end) {
    case runtime::TaskEnd::Normal:
      emit_for(target, Level::Info, "Session task completed");
      break;
    case runtime::TaskEnd::Cancelled:
      emit_for(target, Level::Debug, "Session task was cancelled");
      break;
    case runtime::TaskEnd::Crashed:
      emit_for(target, Level::Error, "Session task panicked: {}", r.what);
      break;
  }
}

void warn_no_kernel_stamps(std::string_view reason) {
  write_stderr(
      fmt::format("Warning: kernel time stamps are not available on this system ({}); using user "
                  "time stamps\n",
                  reason));
}

StampSource start_stamps(std::optional<StampSource> asked, std::optional<socket::StampWarmup>& warmup) {
  if (asked.value_or(StampSource::User) != StampSource::Kernel) return StampSource::User;
  auto warm = socket::StampWarmup::start();
  if (!warm) {
    warn_no_kernel_stamps(warm.error());
    return StampSource::User;
  }
  warmup.emplace(std::move(warm).value());
  return StampSource::Kernel;
}

// Turns kernel stamps on for every session socket. If one refuses, warns and turns them off
// again on the others: the run then goes on with user stamps. Transmission stamps wait in the
// receive buffer beside the replies, so unless --recv-buffer set its size, each socket's
// buffer is made larger where the system allows.
StampSource enable_stamps(std::vector<PreparedSession>& prepared, bool recv_buffer_set) {
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const int fd = prepared[i].socket.native_handle();
    if (auto reason = socket::enable_kernel_stamps(fd)) {
      warn_no_kernel_stamps(*reason);
      for (std::size_t j = 0; j < i; ++j) socket::disable_kernel_stamps(prepared[j].socket.native_handle());
      return StampSource::User;
    }
    if (!recv_buffer_set) socket::make_room_for_stamps(fd);
  }
  return StampSource::Kernel;
}

}  // namespace run_steps

using namespace run_steps;

std::chrono::nanoseconds stagger_delay(std::uint16_t num_sessions, Rate rate) noexcept {
  if (num_sessions < 2) return 0ns;
  // In thousandths: 10^9 ns / (n × rate) = 10^12 / (n × milli).
  constexpr Uint128 kNsInThousandths = Uint128{1'000'000'000'000};
  const Uint128 product = Uint128{num_sessions} * rate.milli;  // rate is at most 2^64 × 1000
  if (product > kNsInThousandths || product == 0) return 0ns;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(kNsInThousandths / product));
}

std::vector<std::uint16_t> session_ports(PortRange range, std::uint16_t start, std::uint16_t count) {
  std::vector<std::uint16_t> ports;
  ports.reserve(count);
  std::uint16_t port = start;
  for (std::uint16_t i = 0; i < count; ++i) {
    ports.push_back(port);
    port = port >= range.last ? range.first : static_cast<std::uint16_t>(port + 1);
  }
  return ports;
}

asio::awaitable<int> run_client(runtime::Runtime& rt, ClientSettings settings) {
  if (settings.fleet()) co_return co_await run_fleet(rt, std::move(settings));
  const auto start = std::chrono::steady_clock::now();
  std::optional<socket::StampWarmup> stamp_warmup;
  StampSource stamps = start_stamps(settings.timestamps, stamp_warmup);
  if (settings.timestamps) {
    log_start(settings, log::Field{"timestamps", stamp_source_name(stamps)});
  } else {
    log_start(settings);
  }
  if (!source_is_local(co_await asio::this_coro::executor, settings)) co_return 1;
  const auto ip = co_await resolve(settings);
  if (!ip) co_return 1;
  // An IPv6 header is 20 bytes longer: 1452 bytes of UDP payload fill a 1500-byte link.
  constexpr std::uint16_t kMaxSizeV6 = 1452;
  if (settings.size && ip->is_v6() && !ip->to_v6().is_v4_mapped() && *settings.size > kMaxSizeV6) {
    write_error(fmt::format("--size {} is more than {} bytes, the most over IPv6 ({})", *settings.size, kMaxSizeV6,
                            ip->to_string()));
    co_return 1;
  }
  const auto range = co_await port_range(settings);
  if (!range) co_return 1;

  // Listening from here on: an interrupt during the socket set-up or the stagger is held and
  // handled once the sessions run. (While probing, with nothing measured yet, a stop signal
  // still ends the process at once.)
  runtime::InterruptListener interrupt(co_await asio::this_coro::executor);
  const auto start_port = static_cast<std::uint16_t>(runtime::random_range(range->first, range->last));
  auto prepared =
      prepare_sockets(rt.workers(), *ip, session_ports(*range, start_port, settings.num_sessions), settings);
  if (!prepared) co_return 1;
  if (stamps == StampSource::Kernel) stamps = enable_stamps(*prepared, settings.recv_buffer.has_value());
  auto publisher = post_actor::start_publishing(settings.post_config);
  if (!publisher) {
    write_error(publisher.error());
    co_return 1;
  }

  // --extended: plain from the start when the probe was answered by a plain server.
  std::shared_ptr<ExtendedRun> extended;
  if (settings.extended) {
    extended = std::make_shared<ExtendedRun>();
    extended->server = socket::endpoint_text(udp::endpoint(*ip, settings.base_port));
    if (!settings.no_probe && !range->extended) {
      extended->turn_plain();
      warn_plain_server(extended->server);
    }
    extended->one_way = settings.one_way;
    extended->size = settings.size.value_or(tracer::kExtendedSize);
    if (settings.one_way && !extended->is_plain() && !local_clock_synchronised() && extended->first_unsynchronised()) {
      warn_unsynchronised_clock(nullptr);
    }
  }
  RunningSessions sessions = co_await spawn_sessions(rt, std::move(*prepared), settings, stamps, extended);
  auto mode = client_report(sessions, settings, stamps, extended);
  report::ReportSetup report{mode, settings.output, duration_from(settings.interval), start, log::Target::Client};
  metrics::RunHistogram histogram;
  if (settings.percentiles) histogram = [mode](ringbuffer::DistributionSums& out) { mode->read_run_distribution(out); };
  metrics::add_endpoint_sink(report, settings.metrics, metrics::Mode::Client, std::move(histogram));
  if (settings.duration) report.duration = duration_from(*settings.duration);
  report.drain = settings.drain;
  // Keeps the final records for the summary, printed once the final record itself is out.
  std::shared_ptr<report::Records> kept;
  if (settings.summary) {
    kept = std::make_shared<report::Records>();
    report.sinks.push_back(std::make_unique<FinalRecordsKeeper>(kept));
  }
  co_await report::report_until_shutdown(rt, std::move(report), std::move(publisher).value(), interrupt, "sessions",
                                         sessions.tasks, [](const runtime::JoinResult& r) { log_session_end(r); });
  if (kept) write_stderr(summary_text(*kept, SummaryStyle{settings.target, summary_colour()}));
  co_return 0;
}

}  // namespace echovane::client
