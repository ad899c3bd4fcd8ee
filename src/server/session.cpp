#include "server/session.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>

#include "log/log.h"
#include "common/nothrow.h"
#include "socket/reply_source.h"
#include "socket/udp.h"
#include "tracer/tracer.h"

namespace echovane::server {
namespace {

using asio::ip::udp;
using log::Level;
using log::Target;

// Logs the start of the loop and readies the socket; true when replies are to be sent from
// each datagram's destination address.
bool prepare_session(udp::socket& socket, const udp::endpoint& local) {
  if (log::enabled(Level::Debug, Target::Server)) {
    const std::string addr = socket::endpoint_text(local);
    log::emit_fields(Level::Debug, Target::Server, {{"local_addr", std::string_view{addr}}},
                     "Starting server loop");
  }
  // On a wildcard bind every datagram is received with its destination address (the socket
  // was made to report it before it was bound) and answered from it; a specific bind address
  // already fixes the source.
  const bool wildcard = local.address().is_unspecified() && socket::reply_source_supported();
  // The descriptor is non-blocking already; this tells Asio so, so that its immediate
  // receive and send report would_block instead of waiting in poll() on the worker thread.
  // On an open descriptor it cannot fail (FIONBIO fails only for a bad descriptor), and if it
  // ever did, the session would still serve, only with a wait inside each call.
  asio::error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  return wildcard;
}

// The received datagram as a request to answer, counted and logged when it is not one.
std::optional<tracer::Tracer> accepted_request(std::span<const std::uint8_t> bytes, const udp::endpoint& sender,
                                               std::uint64_t key, ServerSessionCounters& c) {
  auto decoded = tracer::decode(bytes);
  if (!decoded) {
    if (log::enabled(Level::Debug, Target::Server)) {
      log::emit(Level::Debug, Target::Server, "decode error from {}: {}", sender, decoded.error().text());
    }
    bump(c.decode_error);
    return std::nullopt;
  }
  if (decoded->key != key) {
    log::emit(Level::Debug, Target::Server, "invalid key {} from {}, expected {}", decoded->key, sender, key);
    bump(c.invalid_key);
    return std::nullopt;
  }
  return *decoded;
}

}  // namespace

asio::awaitable<void> run_server_session(udp::socket socket,
                                         std::shared_ptr<ServerSessionCounters> counters,
                                         std::uint64_t key, std::uint16_t first_port,
                                         std::uint16_t last_port) {
  ServerSessionCounters& c = *counters;
  asio::error_code local_ec;
  const udp::endpoint local = socket.local_endpoint(local_ec);
  const bool wildcard = prepare_session(socket, local);
  // The datagram (buffer, sender, control messages) lives on the heap, allocated once here.
  const auto datagram = std::make_unique<socket::AddressedDatagram>();
  // Received into and answered from; longer datagrams are cut to 32 bytes by the system.
  std::array<std::uint8_t, tracer::kTracerSize>& buf = datagram->bytes();
  udp::endpoint plain_sender;
  const udp::endpoint& sender = wildcard ? datagram->sender() : plain_sender;
  const int fd = socket.native_handle();

  // Receives and sends are first tried at once on the non-blocking socket, and the session
  // suspends only when the socket is not ready: under load a datagram then costs two system
  // calls and no trip through the scheduler. After kBurst datagrams in a row without
  // suspending, the session yields, so the other sessions of this thread get their turn and a
  // cancellation is seen.
  constexpr int kBurst = 32;
  int burst = 0;

  for (;;) {
    if (++burst > kBurst) {
      burst = 0;
      (void)co_await asio::post(runtime::use_nothrow);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }

    asio::error_code rec;
    const std::size_t n = wildcard ? datagram->receive(fd, rec)
                                   : socket.receive_from(asio::buffer(buf), plain_sender, 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      burst = 0;
      auto [wec] = co_await socket.async_wait(udp::socket::wait_read, runtime::use_nothrow);
      if (wec == asio::error::operation_aborted) co_return;
      if (!wec) continue;
      rec = wec;
    }
    if (rec) {
      log::emit(Level::Error, Target::Server, "recv_from error on {}: {}", local,
                socket::os_error_text(rec));
      bump(c.recv_error);
      continue;
    }
    bump(c.packets_received);

    const auto decoded = accepted_request(std::span<const std::uint8_t>(buf.data(), n), sender, key, c);
    if (!decoded) continue;

    tracer::encode(tracer::reflect(*decoded, first_port, last_port), buf);
    asio::error_code sec;
    for (;;) {
      if (wildcard) {
        datagram->send_reply(fd, buf.size(), sec);
      } else {
        socket.send_to(asio::buffer(buf), plain_sender, socket::kSendFlags, sec);
      }
      if (sec != asio::error::would_block && sec != asio::error::try_again) break;
      // The send buffer is full: wait until the socket can take the reply.
      burst = 0;
      auto [wec] = co_await socket.async_wait(udp::socket::wait_write, runtime::use_nothrow);
      if (wec == asio::error::operation_aborted) co_return;
      if (wec) {
        sec = wec;
        break;
      }
    }
    if (sec) {
      log::emit(Level::Error, Target::Server, "send_to error to {}: {}", sender,
                socket::os_error_text(sec));
      bump(c.send_error);
      continue;
    }
    bump(c.packets_sent);
  }
}

}  // namespace echovane::server
