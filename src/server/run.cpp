#include "server/run.h"

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/output.h"
#include "common/time_value.h"
#include "log/log.h"
#include "metrics/sink.h"
#include "post_actor/actor.h"
#include "report/reporter.h"
#include "runtime/random.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "server/report.h"
#include "server/session.h"
#include "server/workers.h"
#include "socket/fd_limit.h"
#include "socket/resolve.h"
#include "socket/udp.h"

namespace echovane::server {
namespace {

using asio::ip::udp;
using log::Level;
using log::Target;

struct BoundSocket {
  udp::socket socket;
  asio::io_context* context;  // the worker whose I/O driver the socket is registered with
};

struct PortSpan {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// The sessions once spawned: their tasks, and the counters each of them writes.
struct RunningSessions {
  std::vector<runtime::TaskHandle> tasks;
  ServerReport::CountersList counters;
};

void log_start(const ServerSettings& settings) {
  log::emit_fields(Level::Info, Target::Server,
                   {{"target", std::string_view{settings.target}},
                    {"base_port", settings.base_port},
                    {"num_sessions", settings.num_sessions}},
                   "Starting server");
}

std::optional<PortSpan> port_span(const ServerSettings& settings) {
  const auto last = socket::last_port_of(settings.base_port, settings.num_sessions);
  if (!last) {
    write_error(last.error());
    return std::nullopt;
  }
  return PortSpan{settings.base_port, *last};
}

// Only the IP is used; an IPv6 address is bound with flow information and scope 0.
asio::ip::address bind_address(const asio::ip::address& resolved) {
  if (resolved.is_v6()) return asio::ip::address_v6(resolved.to_v6().to_bytes(), 0);
  return resolved;
}

asio::awaitable<std::optional<asio::ip::address>> resolve(const ServerSettings& settings) {
  const auto resolved = co_await socket::resolve_target(settings.target);
  if (!resolved) {
    write_error(resolved.error());
    co_return std::nullopt;
  }
  const asio::ip::address ip = bind_address(resolved->ip);
  const std::string ip_text = ip.to_string();
  if (resolved->count > 1) {
    log::emit(Level::Warn, Target::Server, "target '{}' resolved to multiple addresses; binding only to {}",
              settings.target, ip_text);
  }
  log::emit_fields(Level::Info, Target::Server, {{"resolved_ip", std::string_view{ip_text}}},
                   "Resolved target address");
  co_return ip;
}

// Every port is bound before any session starts, so a clash leaves nothing running. The
// sockets go round-robin over the workers: sessions of different ports run on different
// threads.
std::optional<std::vector<BoundSocket>> bind_ports(runtime::Runtime& rt, const asio::ip::address& ip, PortSpan ports,
                                                   const ServerSettings& settings) {
  std::vector<BoundSocket> bound;
  bound.reserve(settings.num_sessions);
  socket::ensure_fd_limit(settings.num_sessions);
  for (std::uint32_t port = ports.first; port <= ports.last; ++port) {
    const udp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    asio::io_context& worker = rt.next_worker();
    auto sock = socket::create_udp_socket(worker, ep, settings.recv_buffer, settings.send_buffer,
                                          /*answer_from_destination=*/true);
    if (!sock) {
      // The socket layer's message names the address and what failed ("Failed to bind ...").
      write_error(sock.error());
      return std::nullopt;
    }
    bound.push_back(BoundSocket{std::move(sock).value(), &worker});
  }
  return bound;
}

// The limits all sessions share, or null when no limit is set.
std::shared_ptr<SourceLimits> source_limits(const ServerSettings& settings) {
  if (settings.allow.empty() && !settings.max_rate_per_source) return nullptr;
  auto limits = std::make_shared<SourceLimits>();
  limits->allow = settings.allow;
  if (settings.max_rate_per_source) {
    limits->rate = std::make_unique<SourceRateLimiter>(*settings.max_rate_per_source, runtime::random_u64(),
                                                       std::chrono::steady_clock::now());
  }
  return limits;
}

RunningSessions spawn_sessions(runtime::Runtime& rt, std::vector<BoundSocket> bound, PortSpan ports,
                               const ServerSettings& settings) {
  const SessionSettings session{settings.key, ports.first, ports.last, settings.busy_poll, source_limits(settings)};
  const auto home = rt.main().get_executor();
  RunningSessions running;
  running.tasks.reserve(bound.size());
  running.counters.reserve(bound.size());
  for (BoundSocket& b : bound) {
    auto c = std::make_shared<ServerSessionCounters>();
    running.counters.push_back(c);
    running.tasks.push_back(
        runtime::spawn(home, *b.context, runtime::next_task_id(), run_server_session(std::move(b.socket), c, session)));
  }
  return running;
}

void log_session_end(const runtime::JoinResult& r) {
  if (r.end == runtime::TaskEnd::Crashed) log::emit(Level::Error, Target::Server, "Server task error: {}", r.what);
}

}  // namespace

asio::awaitable<int> run_server(runtime::Runtime& rt, ServerSettings settings) {
  const auto start = std::chrono::steady_clock::now();
  // Refused like the command line's own checks, before the server says it starts.
  const auto workers = worker_count(settings.workers, runtime::available_processors(), settings.num_sessions);
  if (!workers) {
    write_error(workers.error());
    co_return 1;
  }
  log_start(settings);
  // Listening from the start: an interrupt that arrives while the ports are being bound is
  // held and handled once serving begins, instead of killing the process half set up.
  runtime::InterruptListener interrupt(co_await asio::this_coro::executor);
  const auto ports = port_span(settings);
  if (!ports) co_return 1;
  const auto ip = co_await resolve(settings);
  if (!ip) co_return 1;
  // Before the first socket is placed: a socket stays on the worker it is registered with.
  rt.keep_workers(*workers);
  auto bound = bind_ports(rt, *ip, *ports, settings);
  if (!bound) co_return 1;
  auto publisher = post_actor::start_publishing(settings.post_config);
  if (!publisher) {
    write_error(publisher.error());
    co_return 1;
  }

  RunningSessions sessions = spawn_sessions(rt, std::move(*bound), *ports, settings);
  // The limits' counters are shown only in runs that set them.
  const ExtraRows extra{!settings.allow.empty(), settings.max_rate_per_source.has_value()};
  std::vector<std::uint16_t> report_ports;
  if (settings.per_port) {
    for (std::uint32_t port = ports->first; port <= ports->last; ++port)
      report_ports.push_back(static_cast<std::uint16_t>(port));
  }
  auto mode = std::make_shared<ServerReport>(sessions.counters, settings.tag, extra, std::move(report_ports));
  // Named first: GCC 12 destroys a temporary made inside a co_await expression twice.
  report::ReportSetup report{mode, settings.output, duration_from(settings.interval), start, Target::Server};
  metrics::add_endpoint_sink(report, settings.metrics, metrics::Mode::Server);
  if (settings.duration) report.duration = duration_from(*settings.duration);
  co_await report::report_until_shutdown(rt, std::move(report), std::move(publisher).value(), interrupt, "server",
                                         sessions.tasks, log_session_end);
  co_return 0;
}

}  // namespace echovane::server
