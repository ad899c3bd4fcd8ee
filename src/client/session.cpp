#include "client/session.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>

#include "runtime/companion.h"
#include "log/log.h"
#include "ringbuffer/ring_buffer.h"
#include "common/nothrow.h"
#include "runtime/periodic_timer.h"
#include "runtime/random.h"
#include "socket/udp.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using asio::ip::udp;
using runtime::Companion;
using ringbuffer::bump;
// Send periods below this are waited for by yielding rather than with a timer.
constexpr std::chrono::nanoseconds kSpinBelowPeriod{50'000};

// Datagrams handled per readiness before the receive loop lets the send loop run again.
constexpr int kReceiveBatch = 16;

struct SessionState {
  SessionState(udp::socket s, ringbuffer::RingBuffer w, SessionClock c,
               std::shared_ptr<ringbuffer::ClientSessionCounters> k, std::uint64_t key_, runtime::TaskId i)
      : socket(std::move(s)), window(std::move(w)), clock(c), counters(std::move(k)), key(key_), id(i) {}

  udp::socket socket;
  ringbuffer::RingBuffer window;
  SessionClock clock;
  std::shared_ptr<ringbuffer::ClientSessionCounters> counters;
  std::uint64_t key;
  std::uint64_t payload = 0;
  runtime::TaskId id;
  // Set when the session stops: a receive that completed just before must not count.
  bool stopping = false;
  std::array<std::uint8_t, tracer::kTracerSize> send_buf{};
  std::array<std::uint8_t, tracer::kTracerSize> recv_buf{};
};

void count_error(SessionState& st, const std::error_code& ec, bool sending) {
  auto& c = *st.counters;
  const std::string_view dir = sending ? "send" : "recv";
  const ErrorKind kind = classify_error(ec);
  if (kind == ErrorKind::Other) {
    bump(sending ? c.send_error : c.recv_error);
    log::emit(log::Level::Error, log::Target::Client, "Session {} {} error: {}", st.id, dir,
              socket::os_error_text(ec));
    return;
  }
  std::string_view what = "port unreachable";
  std::atomic<std::uint64_t>* counter = &c.icmp_port_unreachable;
  if (kind == ErrorKind::HostUnreachable) {
    what = "host unreachable";
    counter = &c.icmp_host_unreachable;
  } else if (kind == ErrorKind::NetworkUnreachable) {
    what = "network unreachable";
    counter = &c.icmp_network_unreachable;
  }
  bump(*counter);
  // Unreachable reports arrive once per Tracer while a path is down: the error text (a
  // std::string) is built only when the line is written.
  if (log::enabled(log::Level::Debug, log::Target::Client)) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} {} on {}: {}", st.id, what, dir,
              socket::os_error_text(ec));
  }
}

void handle_datagram(SessionState& st, std::size_t n, std::uint64_t t_recv) {
  auto decoded = tracer::decode(std::span<const std::uint8_t>(st.recv_buf.data(), n));
  if (!decoded) {
    // The error text is a std::string: build it only when the line is written, so a flood of
    // short datagrams costs no allocation.
    if (log::enabled(log::Level::Debug, log::Target::Client)) {
      log::emit(log::Level::Debug, log::Target::Client, "Session {} decode error: {}", st.id,
                decoded.error().text());
    }
    return;
  }
  const tracer::Tracer& t = *decoded;
  if (t.key != st.key) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} invalid key {} received", st.id, t.key);
    return;
  }
  if (t.payload != st.payload) {
    log::emit(log::Level::Debug, log::Target::Client, "Session {} invalid payload", st.id);
    return;
  }
  st.window.record_received(t.sequence, t_recv);
}

// Waits for readability, then drains what is queued with non-blocking receives: one
// suspension per burst rather than per datagram, and the time stamp is taken as each
// receive returns.
asio::awaitable<void> receive_loop(std::shared_ptr<SessionState> st) {
  for (;;) {
    auto [ec] = co_await st->socket.async_wait(udp::socket::wait_read, runtime::use_nothrow);
    if (st->stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      count_error(*st, ec, false);
      continue;
    }
    for (int i = 0; i < kReceiveBatch && !st->stopping; ++i) {
      std::error_code rec;
      const std::size_t n = st->socket.receive(asio::buffer(st->recv_buf), 0, rec);
      const std::uint64_t t_recv = st->clock.now();
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec) {
        count_error(*st, rec, false);
        continue;
      }
      handle_datagram(*st, n, t_recv);
    }
  }
}

// Sends the encoded Tracer, waiting for room in the socket's buffer when it is full.
// Returns operation_aborted when the session is being stopped meanwhile.
asio::awaitable<std::error_code> send_tracer(SessionState& st) {
  for (;;) {
    std::error_code ec;
    st.socket.send(asio::buffer(st.send_buf), socket::kSendFlags, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    auto [wait_ec] = co_await st.socket.async_wait(udp::socket::wait_write, runtime::use_nothrow);
    if (wait_ec) co_return wait_ec;
  }
}

}  // namespace

std::chrono::nanoseconds send_period(std::uint64_t rate) noexcept {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1'000'000'000u / (rate == 0 ? 1 : rate)));
}

std::chrono::nanoseconds initial_delay(std::uint64_t rate) noexcept {
  if (rate == 0) rate = 1;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1'000'000'000u / rate / (rate + 1)));
}

ErrorKind classify_error(const std::error_code& ec) noexcept {
  if (ec.category() != std::system_category() && ec.category() != asio::system_category()) {
    return ErrorKind::Other;
  }
  switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
      return ErrorKind::PortUnreachable;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    default:
      return ErrorKind::Other;
  }
}

asio::awaitable<void> run_client_session(SessionSetup setup) {
  const std::string target = log::enabled(log::Level::Debug, log::Target::Client)
                                 ? socket::endpoint_text(setup.target)
                                 : std::string();
  log::emit_fields(log::Level::Debug, log::Target::Client,
                   {{"target_addr", std::string_view{target}}, {"task_id", setup.id}}, "Starting session");

  auto window = ringbuffer::RingBuffer::create(setup.timeout, setup.rate, setup.counters,
                                               setup.clock.scale(), std::move(setup.distribution));
  if (!window) co_return;

  const auto ex = co_await asio::this_coro::executor;
  // Cancellation is seen as operation_aborted from an operation, or in the state checked at
  // each tick, never as an exception: the receive loop must always be stopped and awaited.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto st = std::make_shared<SessionState>(std::move(setup.socket), std::move(*window), setup.clock,
                                           std::move(setup.counters), setup.key, setup.id);
  // Receives and sends both run on the socket's non-blocking path first. The descriptor is
  // non-blocking already and FIONBIO fails only for a bad descriptor, so the error is not
  // acted on: at worst each call would wait inside the system call.
  std::error_code nb_ec;
  st->socket.non_blocking(true, nb_ec);

  runtime::PeriodicTimer schedule(ex, send_period(setup.rate), runtime::MissedTicks::Skip,
                                  setup.schedule_start.value_or(std::chrono::steady_clock::now()));
  {
    asio::steady_timer delay(ex, initial_delay(setup.rate));
    auto [ec] = co_await delay.async_wait(runtime::use_nothrow);
    if (ec || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
  st->payload = runtime::random_u64();
  std::uint64_t sequence = 1;

  // Only high rates, where the session's thread is busy with this session anyway, spin.
  const bool spin = send_period(setup.rate) < kSpinBelowPeriod;

  // A failing receive loop wakes the send loop, which then stops and reports the failure.
  auto receiver = Companion::start(ex, receive_loop(st), [&schedule] { schedule.cancel(); });

  for (;;) {
    if (spin) {
      // Arming a timer for a gap of a few microseconds costs more system calls than the send
      // itself; yielding to the executor until the deadline keeps the rate, and lets the
      // receive loop run in between.
      while (std::chrono::steady_clock::now() < schedule.next_deadline() && !receiver->done()) {
        co_await asio::post(ex, asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
      }
    }
    // A cancellation that arrived during the spin, or after the last wait had already completed.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    if (co_await schedule.tick()) break;  // cancelled (or woken by a failed receive loop)
    tracer::encode(tracer::Tracer{sequence, st->key, st->payload, 0, 0, 0}, st->send_buf);
    const std::uint64_t t_send = st->clock.now();
    const std::error_code ec = co_await send_tracer(*st);
    if (!ec) {
      st->window.record_sent(sequence, t_send);
      ++sequence;
    } else if (ec == asio::error::operation_aborted) {
      break;
    } else {
      // The sequence is not consumed: the next tick sends it again with a new reading.
      count_error(*st, ec, true);
    }
  }

  st->stopping = true;
  co_await asio::this_coro::reset_cancellation_state();
  co_await receiver->stop();
  std::error_code close_ec;
  st->socket.close(close_ec);
}

}  // namespace echovane::client
