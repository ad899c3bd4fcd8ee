#include "client/run.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <bit>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/duration.h"
#include "common/output.h"
#include "client/probe.h"
#include "client/session.h"
#include "client/session_clock.h"
#include "common/time_text.h"
#include "log/log.h"
#include "post_actor/actor.h"
#include "ringbuffer/client_stats.h"
#include "ringbuffer/client_stats_task.h"
#include "runtime/final_record.h"
#include "runtime/nothrow.h"
#include "runtime/signal.h"
#include "runtime/random.h"
#include "runtime/task.h"
#include "socket/fd_limit.h"
#include "socket/resolve.h"
#include "socket/udp.h"

namespace echovane::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using log::Level;
using log::Target;

struct PreparedSession {
  udp::socket socket;
  asio::io_context* context;  // the worker the socket is registered with, and the session runs on
  udp::endpoint server;
};

std::string final_record_json(const ClientSettings& s, std::chrono::steady_clock::time_point start,
                              const ringbuffer::FinalFigures& fig) {
  ringbuffer::ClientRecord r;
  r.event = "final";
  if (s.tag) r.tag = *s.tag;
  r.timestamp = rfc3339_utc_nanos(std::chrono::system_clock::now());
  r.uptime_ms = uptime_ms(start, std::chrono::steady_clock::now());
  r.counters = fig.totals;
  r.rtt = fig.rtt;
  return ringbuffer::client_record_json(r);
}

}  // namespace

std::chrono::nanoseconds stagger_delay(std::uint16_t num_sessions, std::uint64_t rate) noexcept {
  if (num_sessions < 2) return 0ns;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(std::uint64_t{num_sessions}, rate, &product) || product > 1'000'000'000u ||
      product == 0) {
    return 0ns;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1'000'000'000u / product));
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
  const auto start = std::chrono::steady_clock::now();
  log::emit_fields(Level::Info, Target::Client,
                   {{"target", std::string_view{settings.target}},
                    {"base_port", settings.base_port},
                    {"num_sessions", settings.num_sessions},
                    {"interval", settings.interval},
                    {"rate", settings.rate},
                    {"no_probe", settings.no_probe},
                    {"tag", settings.tag}},
                   "Starting client");

  std::uint64_t capacity = 0;
  if (__builtin_mul_overflow(settings.timeout, settings.rate, &capacity)) capacity = ~std::uint64_t{0};
  log::emit(Level::Info, Target::Client, "ringbuffer mode: {} (capacity={})",
            std::has_single_bit(capacity) ? "PoT2" : "modulo", capacity);

  const auto ex = co_await asio::this_coro::executor;
  const auto resolved = co_await socket::resolve_target(settings.target);
  if (!resolved) {
    write_error(resolved.error());
    co_return 1;
  }
  const asio::ip::address ip = resolved->ip;
  const std::string ip_text = ip.to_string();
  log::emit_fields(Level::Info, Target::Client, {{"resolved_ip", std::string_view{ip_text}}},
                   "Resolved target address");

  PortRange range;
  if (settings.no_probe) {
    const auto last = socket::last_port_of(settings.base_port, settings.num_sessions);
    if (!last) {
      write_error(last.error());
      co_return 1;
    }
    range = PortRange{settings.base_port, *last};
  } else {
    ProbeSettings probe{settings.target, settings.base_port, settings.key, std::nullopt};
    if (settings.probe_timeout) probe.time_limit = duration_from_seconds(*settings.probe_timeout);
    auto probed = co_await probe_server(std::move(probe));
    if (!probed) {
      if (probed.error().kind == ProbeFailure::NoReply) write_error(probed.error().text);
      co_return 1;
    }
    range = *probed;
  }

  // Listening from here on: an interrupt during the socket set-up or the stagger is held
  // and handled once the sessions run. (While probing, which may go on for ever, an
  // interrupt still ends the process at once.)
  runtime::InterruptListener interrupt(ex);

  const auto start_port = static_cast<std::uint16_t>(runtime::random_range(range.first, range.last));
  const std::vector<std::uint16_t> ports = session_ports(range, start_port, settings.num_sessions);

  // Every socket is made and connected before any session starts, so a failure leaves
  // nothing sent. Sockets go round-robin over the workers, and each session runs on its
  // socket's worker.
  const udp::endpoint local = ip.is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
  std::vector<PreparedSession> prepared;
  prepared.reserve(ports.size());
  socket::ensure_fd_limit(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    asio::io_context& worker = rt.next_worker();
    auto sock = socket::create_udp_socket(worker, local, settings.recv_buffer, settings.send_buffer);
    if (!sock) {
      write_error(fmt::format("session {} failed to bind socket: {}", i + 1, sock.error()));
      co_return 1;
    }
    const udp::endpoint server(ip, ports[i]);
    std::error_code connect_ec;
    sock->connect(server, connect_ec);
    if (connect_ec) {
      write_error(fmt::format("session {} failed to connect to {}: {}", i + 1, server,
                              socket::os_error_text(connect_ec)));
      co_return 1;
    }
    prepared.push_back(PreparedSession{std::move(sock).value(), &worker, server});
  }

  const SessionClock& clock = SessionClock::process();

  // Sessions start D apart on an absolute grid, so their send schedules spread evenly over
  // one send period without the waits' own latency adding up.
  const auto home = rt.main().get_executor();
  const auto stagger = stagger_delay(settings.num_sessions, settings.rate);
  std::vector<runtime::TaskHandle> sessions;
  ringbuffer::IntervalAccumulator::CountersList counters;
  sessions.reserve(prepared.size());
  counters.reserve(prepared.size());
  asio::steady_timer pace(ex);
  const auto spawn_start = std::chrono::steady_clock::now();
  // Each session's send grid is anchored at its planned start, not at the moment its task
  // happens to run, so a busy worker cannot squeeze two sessions together.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
    counters.push_back(c);
    const runtime::TaskId id = runtime::next_task_id();
    SessionSetup setup{std::move(prepared[i].socket), clock, prepared[i].server, c,
                       settings.key,                 settings.rate, settings.timeout, id,
                       spawn_start + stagger * static_cast<std::int64_t>(i)};
    sessions.push_back(runtime::spawn(home, *prepared[i].context, id, run_client_session(std::move(setup))));
    if (stagger > 0ns) {
      pace.expires_at(spawn_start + stagger * static_cast<std::int64_t>(i + 1));
      (void)co_await pace.async_wait(runtime::use_nothrow);
    }
  }
  prepared.clear();

  std::vector<ringbuffer::SessionReading> baseline;
  baseline.reserve(counters.size());
  for (const auto& c : counters) baseline.push_back(ringbuffer::read_session(*c));

  post_actor::RunPublisher publisher = post_actor::start_publishing(rt, settings.post_config);
  auto channel = runtime::make_final_record_channel();
  ringbuffer::ClientStatsInput stats_input{counters,
                                           std::move(baseline),
                                           duration_from_seconds(settings.interval),
                                           start,
                                           settings.output,
                                           settings.tag,
                                           channel.state,
                                           std::move(publisher.sender)};
  publisher.sender.reset();
  runtime::TaskHandle stats = runtime::spawn(home, rt.main(), runtime::next_task_id(),
                                             ringbuffer::run_client_stats(std::move(stats_input)));

  const std::error_code signal_ec = co_await interrupt.wait();
  if (signal_ec) {
    log::emit(Level::Error, Target::Client, "Failed to listen for shutdown signal: {}", signal_ec.message());
  } else {
    log::emit(Level::Info, Target::Client, "Shutdown signal received, stopping sessions");
  }

  for (auto& h : sessions) h.cancel();
  for (auto& h : sessions) {
    const runtime::JoinResult r = co_await h.join();
    switch (r.end) {
      case runtime::TaskEnd::Normal:
        log::emit(Level::Info, Target::Client, "Session task completed");
        break;
      case runtime::TaskEnd::Cancelled:
        log::emit(Level::Debug, Target::Client, "Session task was cancelled");
        break;
      case runtime::TaskEnd::Crashed:
        log::emit(Level::Error, Target::Client, "Session task panicked: {}", r.what);
        break;
    }
  }

  const ringbuffer::FinalFigures totals = ringbuffer::final_figures(counters);
  if (settings.output == OutputFormat::Json) {
    write_stdout(final_record_json(settings, start, totals) + "\n");
  } else {
    write_stdout(fmt::format("{} {}\n", local_datetime_millis(std::chrono::system_clock::now()),
                                         ringbuffer::final_text_body(settings.tag, totals.totals, totals.rtt)));
  }
  // A fresh copy for the collector.
  std::optional<std::string> for_collector;
  if (settings.post_config) for_collector = final_record_json(settings, start, totals);
  co_await post_actor::finish_publishing(publisher, channel.sender, std::move(for_collector), stats,
                                         Target::Client);
  co_return 0;
}

}  // namespace echovane::client
