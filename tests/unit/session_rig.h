#pragma once
// A client session on a loopback socket, spawned on one of a runtime's workers, and a wait for
// one of its counters: the set-up the session tests share.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "client/session.h"
#include "common/nothrow.h"
#include "ringbuffer/counters.h"
#include "ringbuffer/histogram.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "socket/arrival.h"
#include "socket/stamps.h"
#include "socket/udp.h"

namespace echovane::testing {

struct SpawnedSession {
  runtime::TaskHandle handle;
  std::uint16_t local_port = 0;
  runtime::TaskId id = 0;
};

// Spawns a session with `key`, `rate` and `timeout` towards 127.0.0.1:`server_port` on the next
// worker of `rt`, counting into `counters` (and into `distribution` when given), with round
// trips timed by `stamps`.
inline SpawnedSession spawn_loopback_session(runtime::Runtime& rt, std::uint16_t server_port,
                                             std::shared_ptr<ringbuffer::ClientSessionCounters> counters,
                                             std::uint64_t key, std::uint64_t rate, std::uint64_t timeout,
                                             std::shared_ptr<ringbuffer::SessionDistribution> distribution = nullptr,
                                             StampSource stamps = StampSource::User,
                                             std::shared_ptr<client::ExtendedRun> extended = nullptr) {
  using asio::ip::udp;
  asio::io_context& worker = rt.next_worker();
  auto sock =
      socket::create_udp_socket(worker, udp::endpoint(asio::ip::address_v4::loopback(), 0), std::nullopt, std::nullopt);
  EXPECT_TRUE(sock.ok());
  const udp::endpoint server(asio::ip::address_v4::loopback(), server_port);
  sock->connect(server);
  const std::uint16_t local_port = sock->local_endpoint().port();
  if (stamps == StampSource::Kernel) {
    // As the run does: reception stamping is on system-wide before the first Tracer leaves.
    static const auto warm = socket::StampWarmup::start();
    EXPECT_TRUE(warm.ok());
    EXPECT_EQ(socket::enable_kernel_stamps(sock->native_handle()), std::nullopt);
  }
  // As the run does under --extended: every reply then carries its TOS byte and TTL.
  if (extended) {
    EXPECT_FALSE(socket::enable_arrival_marks(sock->native_handle(), false));
  }
  const runtime::TaskId id = runtime::next_task_id();
  client::SessionSetup setup{std::move(sock).value(), SessionClock::process(),         server, std::move(counters), key,
                             Rate::per_second(rate),  TimeSpan::from_seconds(timeout), id};
  setup.distribution = std::move(distribution);
  setup.stamps = stamps;
  setup.extended = std::move(extended);
  return {runtime::spawn(rt.main().get_executor(), worker, id, client::run_client_session(std::move(setup))),
          local_port, id};
}

// Polls `counter` every `every` on `timer`'s context until it reaches `target` (true), `limit`
// passes or `stop()` turns true (false).
template <typename Stop>
asio::awaitable<bool> wait_for_counter(asio::steady_timer& timer, const std::atomic<std::uint64_t>& counter,
                                       std::uint64_t target, std::chrono::steady_clock::duration limit,
                                       std::chrono::steady_clock::duration every, Stop stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop() && std::chrono::steady_clock::now() < deadline) {
    if (counter.load() >= target) co_return true;
    timer.expires_after(every);
    co_await timer.async_wait(runtime::use_nothrow);
  }
  co_return !stop() && counter.load() >= target;
}

}  // namespace echovane::testing
