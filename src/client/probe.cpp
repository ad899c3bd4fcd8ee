#include "client/probe.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "client/companion.h"
#include "log/log.h"
#include "runtime/nothrow.h"
#include "runtime/periodic_timer.h"
#include "runtime/random.h"
#include "socket/udp.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
struct ProbeShared {
  explicit ProbeShared(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  std::array<std::uint8_t, tracer::kTracerSize> request{};
  std::string target_addr;
};

// Sends the request at once and then every second; late ticks are delivered, not skipped.
asio::awaitable<void> resend_loop(std::shared_ptr<ProbeShared> p) {
  const auto ex = co_await asio::this_coro::executor;
  runtime::PeriodicTimer every_second(ex, 1s, runtime::MissedTicks::Burst);
  for (;;) {
    if (co_await every_second.tick()) co_return;
    auto [ec, n] = co_await p->socket.async_send(asio::buffer(p->request), socket::kSendFlags, runtime::use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      log::emit_fields(log::Level::Info, log::Target::Client,
                       {{"target_addr", std::string_view{p->target_addr}}}, "Probe sent {} bytes", n);
      continue;
    }
    log::emit(log::Level::Error, log::Target::Client, "Probe send error: {}", socket::os_error_text(ec));
    asio::steady_timer pause(ex, 1s);
    auto [wait_ec] = co_await pause.async_wait(runtime::use_nothrow);
    if (wait_ec) co_return;
  }
}

Err<std::string> connection_error(std::string text) {
  log::emit(log::Level::Error, log::Target::Client, "Probe connection error: {}", text);
  return Err{std::move(text)};
}

}  // namespace

Result<PortRange, std::string> check_probe_reply(std::span<const std::uint8_t> datagram, std::uint64_t key,
                                                 std::uint64_t payload) {
  auto decoded = tracer::decode(datagram);
  if (!decoded) return Err{fmt::format("Probe decode error: {}", decoded.error().text())};
  if (decoded->key != key) return Err{std::string("Invalid key in probe response")};
  if (decoded->payload != payload) return Err{std::string("Invalid payload in probe response")};
  if (decoded->last_port < decoded->first_port) {
    return Err{fmt::format("Invalid port range in probe response: {} to {}", decoded->first_port,
                           decoded->last_port)};
  }
  return PortRange{decoded->first_port, decoded->last_port};
}

asio::awaitable<Result<PortRange, std::string>> probe_server(std::string host, std::uint16_t port,
                                                             std::uint64_t key) {
  const auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ProbeShared>(udp::socket(ex));
  shared->target_addr = fmt::format("{}:{}", host, port);
  udp::socket& sock = shared->socket;

  std::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return connection_error(socket::os_error_text(ec));

  udp::resolver resolver(ex);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), runtime::use_nothrow);
  if (resolve_ec) co_return connection_error(resolve_ec.message());
  if (results.empty()) co_return connection_error(fmt::format("target '{}' resolved to no addresses", host));
  std::error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : results) {
    // The probe socket is IPv4: an IPv6 address fails here and the next one is tried.
    sock.connect(entry.endpoint(), connect_ec);
    if (!connect_ec) break;
  }
  if (connect_ec) co_return connection_error(socket::os_error_text(connect_ec));

  tracer::Tracer request{0, key, runtime::random_u64(), 0, 0, 0};
  tracer::encode(request, shared->request);

  auto sender = Companion::start(ex, resend_loop(shared));
  std::array<std::uint8_t, tracer::kTracerSize> reply{};
  std::optional<PortRange> range;
  while (!range) {
    auto [recv_ec, n] = co_await sock.async_receive(asio::buffer(reply), runtime::use_nothrow);
    if (recv_ec) {
      log::emit(log::Level::Error, log::Target::Client, "Probe receive error: {}", socket::os_error_text(recv_ec));
      continue;
    }
    auto checked = check_probe_reply(std::span<const std::uint8_t>(reply.data(), n), key, request.payload);
    if (!checked) {
      log::emit(log::Level::Error, log::Target::Client, "{}", checked.error());
      continue;
    }
    range = *checked;
  }
  co_await sender->stop();
  sock.close(ec);
  log::emit(log::Level::Info, log::Target::Client, "Probe response ports {} to {}", range->first, range->last);
  co_return *range;
}

}  // namespace echovane::client
