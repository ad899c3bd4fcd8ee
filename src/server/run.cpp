#include "server/run.h"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/output.h"
#include "log/log.h"
#include "post_actor/actor.h"
#include "runtime/final_record.h"
#include "runtime/nothrow.h"
#include "runtime/signal.h"
#include "runtime/task.h"
#include "server/report.h"
#include "server/session.h"
#include "server/statistics.h"
#include "socket/fd_limit.h"
#include "socket/resolve.h"
#include "socket/udp.h"

namespace echovane::server {
namespace {

using asio::ip::udp;
using log::Level;
using log::Target;

// Only the IP is used; an IPv6 address is bound with flow information and scope 0.
asio::ip::address bind_address(const asio::ip::address& resolved) {
  if (resolved.is_v6()) return asio::ip::address_v6(resolved.to_v6().to_bytes(), 0);
  return resolved;
}

struct BoundSocket {
  udp::socket socket;
  asio::io_context* context;  // the worker whose I/O driver the socket is registered with
};

}  // namespace

asio::awaitable<int> run_server(runtime::Runtime& rt, ServerSettings settings) {
  const auto start = std::chrono::steady_clock::now();
  log::emit_fields(Level::Info, Target::Server,
                   {{"target", std::string_view{settings.target}},
                    {"base_port", settings.base_port},
                    {"num_sessions", settings.num_sessions}},
                   "Starting server");

  // Listening from the start: an interrupt that arrives while the ports are being bound is
  // held and handled once serving begins, instead of killing the process half set up.
  runtime::InterruptListener interrupt(co_await asio::this_coro::executor);

  const auto last = socket::last_port_of(settings.base_port, settings.num_sessions);
  if (!last) {
    write_error(last.error());
    co_return 1;
  }
  const std::uint16_t first_port = settings.base_port;
  const std::uint16_t last_port = *last;

  const auto resolved = co_await socket::resolve_target(settings.target);
  if (!resolved) {
    write_error(resolved.error());
    co_return 1;
  }
  const asio::ip::address ip = bind_address(resolved->ip);
  const std::string ip_text = ip.to_string();
  if (resolved->count > 1) {
    log::emit(Level::Warn, Target::Server, "target '{}' resolved to multiple addresses; binding only to {}",
              settings.target, ip_text);
  }
  log::emit_fields(Level::Info, Target::Server, {{"resolved_ip", std::string_view{ip_text}}},
                   "Resolved target address");

  // Every port is bound before any session starts, so a clash leaves nothing running. The
  // sockets go round-robin over the workers: sessions of different ports run on different
  // threads.
  std::vector<BoundSocket> bound;
  bound.reserve(settings.num_sessions);
  socket::ensure_fd_limit(settings.num_sessions);
  for (std::uint32_t port = first_port; port <= last_port; ++port) {
    const udp::endpoint ep(ip, static_cast<std::uint16_t>(port));
    asio::io_context& worker = rt.next_worker();
    auto sock = socket::create_udp_socket(worker, ep, settings.recv_buffer, settings.send_buffer,
                                           /*answer_from_destination=*/true);
    if (!sock) {
      write_error(fmt::format("failed to bind {}: {}", ep, sock.error()));
      co_return 1;
    }
    bound.push_back(BoundSocket{std::move(sock).value(), &worker});
  }

  const auto home = rt.main().get_executor();
  std::vector<runtime::TaskHandle> sessions;
  std::vector<std::shared_ptr<ServerSessionCounters>> counters;
  std::vector<StatsSession> stats_sessions;
  sessions.reserve(bound.size());
  counters.reserve(bound.size());
  stats_sessions.reserve(bound.size());
  for (std::size_t i = 0; i < bound.size(); ++i) {
    auto c = std::make_shared<ServerSessionCounters>();
    counters.push_back(c);
    stats_sessions.push_back(StatsSession{static_cast<std::uint16_t>(first_port + i), c});
    sessions.push_back(runtime::spawn(
        home, *bound[i].context, runtime::next_task_id(),
        run_server_session(std::move(bound[i].socket), c, settings.key, first_port, last_port)));
  }
  bound.clear();

  ServerStatsState stats_state = make_stats_state(std::move(stats_sessions), settings.interval,
                                                  settings.tag, settings.output, start);

  post_actor::RunPublisher publisher = post_actor::start_publishing(rt, settings.post_config);
  auto channel = runtime::make_final_record_channel();
  runtime::TaskHandle stats = runtime::spawn(
      home, rt.main(), runtime::next_task_id(),
      run_server_statistics(std::move(stats_state), channel.state, std::move(publisher.sender)));
  publisher.sender.reset();

  const std::error_code signal_ec = co_await interrupt.wait();
  if (signal_ec) {
    log::emit(Level::Error, Target::Server, "Failed to listen for shutdown signal: {}", signal_ec.message());
  } else {
    log::emit(Level::Info, Target::Server, "Shutdown signal received, stopping server");
  }

  // All sessions are asked to stop before any is awaited, so none keeps serving while an
  // earlier one winds down.
  for (auto& h : sessions) h.cancel();
  for (auto& h : sessions) {
    const runtime::JoinResult r = co_await h.join();
    if (r.end == runtime::TaskEnd::Crashed) {
      log::emit(Level::Error, Target::Server, "Server task error: {}", r.what);
    }
  }

  CounterValues totals;
  for (const auto& c : counters) totals += read_counters(*c);

  if (settings.output == OutputFormat::Json) {
    std::string record = snapshot_json(SnapshotEvent::Final, std::chrono::system_clock::now(), settings.tag,
                                       uptime_ms(start, std::chrono::steady_clock::now()), totals);
    record += '\n';
    write_stdout(record);
  } else {
    write_stdout(final_line(std::chrono::system_clock::now(), settings.tag, totals));
  }

  // A fresh record for the collector.
  std::optional<std::string> for_collector;
  if (settings.post_config) {
    for_collector = snapshot_json(SnapshotEvent::Final, std::chrono::system_clock::now(), settings.tag,
                                  uptime_ms(start, std::chrono::steady_clock::now()), totals);
  }
  co_await post_actor::finish_publishing(publisher, channel.sender, std::move(for_collector), stats,
                                         Target::Server);
  co_return 0;
}

}  // namespace echovane::server
