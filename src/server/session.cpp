#include "server/session.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>

#include "common/nothrow.h"
#include "log/log.h"
#include "log/repeat.h"
#include "runtime/random.h"
#include "runtime/scheduling.h"
#include "server/extended.h"
#include "socket/datagram_batch.h"
#include "socket/reply_source.h"
#include "socket/udp.h"
#include "tracer/tracer.h"

namespace echovane::server {
namespace {

using asio::ip::udp;
using log::Level;
using log::Target;
using socket::DatagramBatch;

bool would_block(const std::error_code& ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether datagram `i` came from one of this server's own sockets. The port comparison is all
// that most datagrams cost: a client's port is rarely in the range.
bool from_own_socket(const DatagramBatch& batch, std::size_t i, const asio::ip::address& bound,
                     const SessionSettings& s) {
  const udp::endpoint& sender = batch.sender(i);
  if (sender.port() < s.first_port || sender.port() > s.last_port) return false;
  return is_own_socket(sender, bound, bound.is_unspecified() ? batch.reached(i) : std::nullopt, s.first_port,
                       s.last_port);
}

// Runs the checks on datagram `i` of the batch in their order (source allowed, length, key,
// not a reply, source rate), counts and logs a datagram that fails one, and queues the reply
// of one that passes all (extended when it asks for it, see server/extended.h). Only a datagram
// that passed the other checks spends a token.
void handle_datagram(DatagramBatch& batch, std::size_t i, ServerSessionCounters& c, const SessionSettings& s,
                     const asio::ip::address& bound, SourceLimits* limits, std::chrono::steady_clock::time_point now,
                     ExtendedReplies& extended) {
  const udp::endpoint& sender = batch.sender(i);
  SourceAddress source;
  if (limits != nullptr) {
    source = source_of(sender.data());
    if (!limits->allowed(source)) {
      log::emit(Level::Debug, Target::Server, "source {} not allowed", sender);
      bump(c.not_allowed);
      return;
    }
  }
  const auto decoded = tracer::decode(batch.datagram(i));
  if (!decoded) {
    if (log::enabled(Level::Debug, Target::Server)) {
      log::emit(Level::Debug, Target::Server, "decode error from {}: {}", sender, decoded.error().text());
    }
    bump(c.decode_error);
    return;
  }
  if (decoded->key != s.key) {
    log::emit(Level::Debug, Target::Server, "invalid key {} from {}, expected {}", decoded->key, sender, s.key);
    bump(c.invalid_key);
    return;
  }
  if (tracer::is_reply(*decoded) || from_own_socket(batch, i, bound, s)) {
    log::emit(Level::Debug, Target::Server, "reply from {} ignored", sender);
    bump(c.reply_ignored);
    return;
  }
  if (limits != nullptr && limits->rate && !limits->rate->admit(source, now)) {
    log::emit(Level::Debug, Target::Server, "source {} over its rate limit", sender);
    bump(c.rate_limited);
    return;
  }
  extended.answer(batch, i, tracer::reflect(*decoded, s.first_port, s.last_port));
}

// The per-datagram failures that are logged at ERROR, each a message of its own to the limiter.
enum class Failure : unsigned { SendTo, RecvFrom };

// Whether to write the ERROR line of a failure: not when the same failure with the same error
// was written less than a second ago (it is only counted then, and the next line says how many
// came meanwhile). Like errors towards different clients are one message, so a flood from many
// sources stays one line a second too.
log::RepeatLimiter::Verdict may_log(log::RepeatLimiter& repeats, Failure what, const std::error_code& ec) noexcept {
  if (!log::enabled(Level::Error, Target::Server)) return {};
  return repeats.occurred(static_cast<unsigned>(what), ec, log::repeat_clock_ns());
}

void count_send_error(const DatagramBatch& batch, std::size_t k, ServerSessionCounters& c, log::RepeatLimiter& repeats,
                      const std::error_code& ec) {
  bump(c.send_error);
  const auto v = may_log(repeats, Failure::SendTo, ec);
  if (!v.write) return;
  log::emit(Level::Error, Target::Server, "{}",
            log::repeat_text(
                fmt::format("send_to error to {}: {}", batch.reply_destination(k), socket::os_error_text(ec)), v));
}

// Sends the batch's queued replies from reply `k` on. A call that stops short is resumed where
// it stopped; only a call that starts at a reply reports that reply's error, which is counted
// before going on with the next one. Returns the first reply not sent: the end, or the reply
// at which the send buffer was found full (`ec` is then would_block).
std::size_t send_replies(DatagramBatch& batch, int fd, std::size_t k, ServerSessionCounters& c,
                         log::RepeatLimiter& repeats, std::error_code& ec) {
  const std::size_t replies = batch.replies();
  while (k < replies) {
    std::error_code sec;
    const std::size_t sent = batch.send(fd, k, sec);
    if (sent > 0) {
      bump(c.packets_sent, sent);
      k += sent;
    } else if (would_block(sec)) {
      ec = sec;
      return k;
    } else {
      count_send_error(batch, k++, c, repeats, sec);
    }
  }
  ec.clear();
  return k;
}

// Logs the session's start and tells Asio that the descriptor is non-blocking already, so that
// its waits do not try the operation in poll() on the worker thread (on an open descriptor
// this cannot fail: FIONBIO fails only for a bad descriptor). Returns the local address.
udp::endpoint prepare_socket(udp::socket& socket) {
  asio::error_code local_ec;
  const udp::endpoint local = socket.local_endpoint(local_ec);
  if (log::enabled(Level::Debug, Target::Server)) {
    const std::string addr = socket::endpoint_text(local);
    log::emit_fields(Level::Debug, Target::Server, {{"local_addr", std::string_view{addr}}}, "Starting server loop");
  }
  asio::error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  return local;
}

// Runs the checks on the first `n` datagrams of the batch; the clock is read once per batch,
// and only when a rate limit needs it.
void check_batch(DatagramBatch& batch, std::size_t n, ServerSessionCounters& c, const SessionSettings& s,
                 const asio::ip::address& bound, ExtendedReplies& extended) {
  SourceLimits* const limits = s.limits.get();
  const bool timed = limits != nullptr && limits->rate != nullptr;
  const auto now = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (std::size_t i = 0; i < n; ++i) handle_datagram(batch, i, c, s, bound, limits, now, extended);
}

// Buffers, senders and control messages for a whole batch, allocated once, on the heap. On a
// wildcard bind every datagram is received with its destination address (the socket was made
// to report it before it was bound) and answered from it; a specific bind address already
// fixes the source.
std::unique_ptr<DatagramBatch> make_batch(const udp::endpoint& local) {
  const bool wildcard = local.address().is_unspecified() && socket::reply_source_supported();
  return std::make_unique<DatagramBatch>(wildcard);
}

}  // namespace

bool is_own_socket(const udp::endpoint& sender, const asio::ip::address& bound,
                   const std::optional<asio::ip::address>& reached, std::uint16_t first_port,
                   std::uint16_t last_port) noexcept {
  if (sender.port() < first_port || sender.port() > last_port) return false;
  const asio::ip::address from = unmapped(sender.address());
  if (!bound.is_unspecified()) return from == unmapped(bound);
  return from.is_loopback() || (reached && from == unmapped(*reached));
}

asio::awaitable<void> run_server_session(udp::socket socket, std::shared_ptr<ServerSessionCounters> counters,
                                         SessionSettings settings) {
  ServerSessionCounters& c = *counters;
  // A reflection is a few microseconds of work per wake-up, and each microsecond the worker
  // waits to run is in every round trip measured through this server.
  runtime::prefer_short_slices();
  const udp::endpoint local = prepare_socket(socket);
  const asio::ip::address bound = unmapped(local.address());
  const auto batch = make_batch(local);
  const int fd = socket.native_handle();
  log::RepeatLimiter repeats;
  const auto extended = std::make_unique<ExtendedReplies>(
      fd, local.address().is_v6(), settings.last_port - settings.first_port + 1u, runtime::random_u64());

  // Batches are taken at once while the socket has datagrams, and the session suspends only
  // when it has none. After kFullBatches full batches in a row the session yields, so the
  // other sessions of this thread get their turn and a cancellation is seen.
  constexpr int kFullBatches = 2;
  int full = 0;
  // A batch shorter than its capacity emptied the socket: the next step is the wait, without
  // a receive that would only report would_block.
  bool drained = false;

  for (;;) {
    if (full >= kFullBatches || (drained && settings.busy_poll)) {
      full = 0;
      (void)co_await asio::post(runtime::use_nothrow);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
    std::error_code rec;
    std::size_t n = 0;
    if (drained && !settings.busy_poll) {
      rec = asio::error::would_block;
    } else {
      n = batch->receive(fd, rec);
    }
    drained = false;
    if (n == 0) {
      if (would_block(rec)) {
        full = 0;
        if (settings.busy_poll) {
          drained = true;
          continue;
        }
        auto [wec] = co_await socket.async_wait(udp::socket::wait_read, runtime::use_nothrow);
        if (wec == asio::error::operation_aborted) co_return;
        if (!wec) continue;
        rec = wec;
      }
      bump(c.recv_error);
      if (const auto v = may_log(repeats, Failure::RecvFrom, rec); v.write) {
        log::emit(Level::Error, Target::Server, "{}",
                  log::repeat_text(fmt::format("recv_from error on {}: {}", local, socket::os_error_text(rec)), v));
      }
      continue;
    }
    bump(c.packets_received, n);
    check_batch(*batch, n, c, settings, bound, *extended);

    std::size_t k = 0;
    for (;;) {
      std::error_code sec;
      k = send_replies(*batch, fd, k, c, repeats, sec);
      if (!sec) break;
      // The send buffer is full: wait until the socket can take the replies.
      auto [wec] = co_await socket.async_wait(udp::socket::wait_write, runtime::use_nothrow);
      if (wec == asio::error::operation_aborted) {
        // Stopping: the replies not sent are counted as failed sends, so that every
        // datagram received is accounted for in the final figures.
        bump(c.send_error, batch->replies() - k);
        co_return;
      }
      if (wec) count_send_error(*batch, k++, c, repeats, wec);
    }
    if (n == DatagramBatch::kCapacity) {
      ++full;
    } else {
      full = 0;
      drained = true;
    }
  }
}

}  // namespace echovane::server
