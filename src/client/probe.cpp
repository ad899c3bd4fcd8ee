/*
 * Asks the server for its port range over one connected UDP socket until a reply passes the
 * checks, a limit passes or the run stops the probe. probe_server resolves, opens and connects the
 * socket, then starts companion coroutines for the resending and the time limit while it reads the
 * replies itself. They meet in one ProbeShared: what ends the probe early sets timed_out and
 * cancels the socket, which wakes the receive loop. The socket must be connected and the request
 * encoded before the sender starts, and the companions are stopped before the socket is closed.
 */
#include "client/probe.h"

#include <fmt/format.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "client/target_log.h"
#include "common/nothrow.h"
#include "common/os_error.h"
#include "common/time_value.h"
#include "log/log.h"
#include "runtime/companion.h"
#include "runtime/periodic_timer.h"
#include "runtime/random.h"
#include "socket/marks.h"
#include "socket/resolve.h"
#include "socket/udp.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using asio::ip::udp;
using runtime::Companion;
using namespace std::chrono_literals;
// Held by shared_ptr in each coroutine that uses it, so the socket and the request buffer outlive
// any operation still pending on them.
struct ProbeShared {
  explicit ProbeShared(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  // An extended request uses all of it, a plain one the first 32 bytes.
  std::array<std::uint8_t, tracer::kExtendedSize> request{};
  std::size_t request_size = tracer::kTracerSize;
  std::string target_addr;
  udp::endpoint server;    // the address probed, named in the hint and the time-out
  // Counts successful sends only; a failed one does not bring the hint nearer.
  std::uint64_t sent = 0;  // requests sent so far
  bool timed_out = false;  // set by the time limit; the receive loop then gives up
  std::string log_target;  // the "target" field of every line, or none
};

// Sends the request at once and then every second; late ticks are delivered, not skipped.
// A tick that finds the hint's number of requests sent and still no valid reply says once
// what is likely wrong; probing goes on.
asio::awaitable<void> resend_loop(std::shared_ptr<ProbeShared> p) {
  const auto ex = co_await asio::this_coro::executor;
  runtime::PeriodicTimer every_second(ex, 1s, runtime::MissedTicks::Burst);
  for (;;) {
    if (co_await every_second.tick()) co_return;
    // Tested before the send: with no send failing, requests 1 to 5 go out at 0 to 4 s and the
    // hint comes at the 5 s tick, ahead of the sixth.
    if (p->sent == kProbeHintAfterRequests) {
      emit_for(p->log_target, log::Level::Warn,
               "no probe reply from {} after {} requests; check that a server runs there with the same "
               "--key and --base-port, and that UDP is not filtered",
               p->server, p->sent);
    }
    auto [ec, n] = co_await p->socket.async_send(asio::buffer(p->request.data(), p->request_size), socket::kSendFlags,
                                                 runtime::use_nothrow);
    // Cancelling the socket aborts a pending send too, so the time limit or a stop can end this
    // loop here.
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      ++p->sent;
      log::emit_fields(log::Level::Info, log::Target::Client, {{"target_addr", std::string_view{p->target_addr}}},
                       "Probe sent {} bytes", n);
      continue;
    }
    emit_for(p->log_target, log::Level::Error, "Probe send error: {}", os_error_text(ec));
    // Ticks that fell due meanwhile are delivered back to back, so without this wait a failing
    // send could be retried and logged in a burst.
    asio::steady_timer pause(ex, 1s);
    auto [wait_ec] = co_await pause.async_wait(runtime::use_nothrow);
    if (wait_ec) co_return;
  }
}

// Ends the probing at `deadline` by waking the receive loop, which sees `timed_out`.
asio::awaitable<void> give_up_at(std::shared_ptr<ProbeShared> p, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(runtime::use_nothrow);
  // The timer was cancelled, so the probe ended before its deadline and timed_out must stay false.
  if (ec) co_return;
  // The receive loop tells this cancellation from a real receive error by the flag alone.
  p->timed_out = true;
  std::error_code ignored;
  p->socket.cancel(ignored);
}

Err<ProbeError> connection_error(const ProbeSettings& settings, std::string text) {
  emit_for(settings.log_target, log::Level::Error, "Probe connection error: {}", text);
  return Err{ProbeError{ProbeFailure::Connection, std::move(text)}};
}

}  // namespace

Result<PortRange, std::string> check_probe_reply(std::span<const std::uint8_t> datagram, std::uint64_t key,
                                                 std::uint64_t payload) {
  auto decoded = tracer::decode(datagram);
  if (!decoded) return Err{fmt::format("Probe decode error: {}", decoded.error().text())};
  if (decoded->key != key) return Err{std::string("Invalid key in probe response")};
  // The payload is drawn once per probe and repeated in its resends, so an answer to any of them
  // passes while one to another probe is refused.
  if (decoded->payload != payload) return Err{std::string("Invalid payload in probe response")};
  // The range's lowest port is its first: port 0 is in it exactly when the first is 0.
  if (decoded->last_port < decoded->first_port || decoded->first_port == 0) {
    return Err{fmt::format("Invalid port range in probe response: {} to {}", decoded->first_port, decoded->last_port)};
  }
  return PortRange{decoded->first_port, decoded->last_port};
}

std::optional<ProbeLimit> probe_limit(std::optional<TimeSpan> probe_timeout,
                                      std::optional<TimeSpan> duration) noexcept {
  // With a 5 s time-out and a 10 s duration the time-out is chosen, with 10 s and 5 s the
  // duration; 5 s and 5 s give the time-out because of the <=.
  if (probe_timeout && (!duration || *probe_timeout <= *duration)) {
    return ProbeLimit{ProbeLimit::Kind::ProbeTimeout, *probe_timeout};
  }
  if (duration) return ProbeLimit{ProbeLimit::Kind::Duration, *duration};
  return std::nullopt;
}

std::string probe_target_addr(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  (void)asio::ip::make_address_v6(host, ec);
  // Only text that parses as an IPv6 address gets brackets: "::1" and 7000 give "[::1]:7000",
  // while a host name or an IPv4 address stays bare.
  if (!ec) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The settings are taken by value: the coroutine reads them after it has suspended, when a
// caller's temporary could be gone.
asio::awaitable<Result<PortRange, ProbeError>> probe_server(ProbeSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  auto shared =
      std::make_shared<ProbeShared>(settings.socket_context ? udp::socket(*settings.socket_context) : udp::socket(ex));
  shared->target_addr = probe_target_addr(settings.host, settings.port);
  shared->log_target = settings.log_target;
  udp::socket& sock = shared->socket;

  const auto resolved = co_await socket::resolve_endpoints(settings.host, settings.port, settings.family);
  if (!resolved) co_return connection_error(settings, resolved.error().message());
  if (resolved->empty()) {
    co_return connection_error(settings, fmt::format("target '{}' resolved to no{} addresses", settings.host,
                                                     socket::family_text(settings.family)));
  }
  // The family of the first address, as for the sessions: a server that listens on one
  // family only is reached over the same one by the probe and by the sessions.
  const bool v6 = resolved->front().address().is_v6();
  std::error_code ec;
  sock.open(v6 ? udp::v6() : udp::v4(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported below.
  if (!ec && settings.traffic_class) ec = socket::set_traffic_class(sock.native_handle(), v6, *settings.traffic_class);
  if (!ec && settings.extended) ec = socket::set_hop_limit(sock.native_handle(), v6, tracer::kReplyTtl);
  if (!ec)
    sock.bind(settings.source ? udp::endpoint(*settings.source, 0) : udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) co_return connection_error(settings, os_error_text(ec));
  // Starts as a failure so that only a successful connect can clear it.
  std::error_code connect_ec = asio::error::host_not_found;
  for (const udp::endpoint& entry : *resolved) {
    if (entry.address().is_v6() != v6) continue;
    // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel passes on only
    // datagrams from that address and can report ICMP errors on the socket.
    sock.connect(entry, connect_ec);
    if (!connect_ec) {
      shared->server = entry;
      break;
    }
  }
  if (connect_ec) co_return connection_error(settings, os_error_text(connect_ec));

  tracer::Tracer request{0, settings.key, runtime::random_u64(), 0, 0, 0};
  if (settings.extended) {
    tracer::encode_extended_request(request, shared->request);
    shared->request_size = tracer::kExtendedSize;
  } else {
    tracer::encode(request, std::span<std::uint8_t, tracer::kTracerSize>(shared->request.data(), tracer::kTracerSize));
  }

  auto sender = Companion::start(ex, resend_loop(shared));
  std::shared_ptr<Companion> limit;
  if (settings.limit) {
    const auto deadline = std::chrono::steady_clock::now() + duration_from(settings.limit->span);
    limit = Companion::start(ex, give_up_at(shared, deadline));
  }
  if (settings.stop) {
    // A stop() made before bind() found no callback to run, so it is picked up here and the
    // receive loop is never entered.
    if (settings.stop->stopped()) shared->timed_out = true;
    // A weak pointer, so that a ProbeStop that outlives the probe does not keep its socket alive.
    settings.stop->bind([weak = std::weak_ptr<ProbeShared>(shared)] {
      if (const auto p = weak.lock()) {
        p->timed_out = true;
        std::error_code ignored;
        p->socket.cancel(ignored);
      }
    });
  }
  std::array<std::uint8_t, tracer::kExtendedSize> reply{};
  std::optional<PortRange> range;
  while (!range && !shared->timed_out) {
    auto [recv_ec, n] = co_await sock.async_receive(asio::buffer(reply), runtime::use_nothrow);
    if (recv_ec) {
      if (shared->timed_out) break;
      emit_for(shared->log_target, log::Level::Error, "Probe receive error: {}", os_error_text(recv_ec));
      // A receive error, such as a refused port, does not end the probe: the server may still come
      // up, and the sender keeps asking.
      continue;
    }
    auto checked = check_probe_reply(std::span<const std::uint8_t>(reply.data(), n), settings.key, request.payload);
    if (!checked) {
      emit_for(shared->log_target, log::Level::Error, "{}", checked.error());
      continue;
    }
    range = *checked;
    // Both are needed: a plain server may answer an extended request with a plain reply, which
    // leaves this false.
    range->extended = settings.extended && tracer::is_extended(std::span<const std::uint8_t>(reply.data(), n));
  }
  co_await sender->stop();
  if (limit) co_await limit->stop();
  sock.close(ec);
  // From here on a stop() only sets its flag.
  if (settings.stop) settings.stop->bind({});
  // A range already received wins over a stop that came at the same time.
  if (!range && settings.stop && settings.stop->stopped()) {
    co_return Err{ProbeError{ProbeFailure::Stopped, std::string("probe stopped")}};
  }
  if (!range) {
    // The limit is set here: without a range the loop ends only through timed_out, which a stop
    // (handled above) or the limit's own timer sets.
    if (settings.limit->kind == ProbeLimit::Kind::Duration) {
      co_return Err{
          ProbeError{ProbeFailure::DurationPassed, fmt::format("no valid probe reply from {} within --duration {}",
                                                               shared->server, seconds_text(settings.limit->span))}};
    }
    co_return Err{ProbeError{ProbeFailure::NoReply, fmt::format("no valid probe reply from {} within {} s",
                                                                shared->server, seconds_text(settings.limit->span))}};
  }
  emit_for(settings.log_target, log::Level::Info, "Probe response ports {} to {}", range->first, range->last);
  co_return *range;
}

}  // namespace echovane::client
