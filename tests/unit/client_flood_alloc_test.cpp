// A client session flooded with replies it must reject (short, foreign key, foreign payload),
// or with unreachable reports, allocates nothing per datagram: with logging at INFO, each costs
// a level check, not a formatted message. Nor does one that keeps round-trip and delay-variation
// histograms, nor one that reads kernel time stamps and its error queue, nor one that reads the
// reflector's report of extended Tracers. Counts every operator new in this test program.
#include <gtest/gtest.h>

#include <array>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"
#include "client/session.h"
#include "log/log.h"
#include "loopback.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "session_rig.h"
#include "tracer/extended.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kKey = 0xf100d;
constexpr int kJunkPerTracer = 60;
// A window wider than anything the test can send (30 s at 1000/s), so that no slot is reused: a
// reply delayed or dropped on a loaded machine can then never be counted lost or too low, and
// any count other than `received` is junk that was miscounted.
constexpr std::uint64_t kTimeoutSecs = 40;

// Answers every Tracer with its reflection and kJunkPerTracer rejected datagrams, from a stack
// buffer so that the reflector itself allocates nothing.
void flood(const tracer::Tracer& t, const testing::TracerServer::Peer& from) {
  std::array<std::uint8_t, 32> out{};
  const auto send = [&](const tracer::Tracer& r, std::size_t n) {
    tracer::encode(r, tracer::Bytes(out.data(), 32));
    from.answer(std::span<const std::uint8_t>(out.data(), n));
  };
  for (int j = 0; j < kJunkPerTracer; ++j) {
    tracer::Tracer junk = t;
    if (j % 3 == 1) junk.key ^= 1ULL << (j % 64);
    if (j % 3 == 2) junk.payload ^= 1;
    send(junk, j % 3 == 0 ? static_cast<std::size_t>(j % 32) : 32);
  }
  send(tracer::reflect(t, 1, 1), 32);
}

using Counter = std::atomic<std::uint64_t> ringbuffer::ClientSessionCounters::*;

// Allocations while `counter` of a session sending 1000 Tracers/s to `port` rises from 50 to 350.
asio::awaitable<std::uint64_t> allocations_while(runtime::Runtime& rt, std::uint16_t port,
                                                 std::shared_ptr<ringbuffer::ClientSessionCounters> c, Counter counter,
                                                 std::shared_ptr<ringbuffer::SessionDistribution> dist = nullptr,
                                                 StampSource stamps = StampSource::User,
                                                 std::shared_ptr<ExtendedRun> extended = nullptr) {
  testing::SpawnedSession session = testing::spawn_loopback_session(rt, port, c, kKey, 1000, kTimeoutSecs,
                                                                    std::move(dist), stamps, std::move(extended));
  asio::steady_timer poll(rt.main());
  const auto wait_received = [&](std::uint64_t n) {
    return testing::wait_for_counter(poll, (*c).*counter, n, 30s, 1ms, [] { return false; });
  };
  // Past the start-up allocations (window, frames, first timer waits), then a measured stretch.
  std::uint64_t during = ~0ULL;
  if (co_await wait_received(50)) {
    const std::uint64_t before = echovane::testing::allocations.load();
    if (co_await wait_received(350)) during = echovane::testing::allocations.load() - before;
  }
  session.handle.cancel();
  (void)co_await session.handle.join();
  co_return during;
}

class ClientFlood : public ::testing::TestWithParam<StampSource> {};
INSTANTIATE_TEST_SUITE_P(Stamps, ClientFlood, ::testing::Values(StampSource::User, StampSource::Kernel),
                         [](const auto& p) { return std::string(stamp_source_name(p.param)); });

TEST_P(ClientFlood, RejectedRepliesCostNoAllocation) {
  log::Filter f;
  ASSERT_TRUE(log::parse_filter("info", f));
  log::install(f, OutputFormat::Pretty, false);
  testing::TracerServer reflector(flood);
  runtime::Runtime rt{1};
  auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
  const std::uint64_t during = rt.block_on(
      allocations_while(rt, reflector.port(), c, &ringbuffer::ClientSessionCounters::received, nullptr, GetParam()));
  // 300 Tracers drew 18 000 rejected datagrams; what remains is the test's own polling.
  EXPECT_LT(during, 300u) << "allocations while 300 Tracers and their junk were handled";
  EXPECT_EQ(c->duplicated.load() + c->too_low.load() + c->too_high.load() + c->lost.load(), 0u);
  log::install(log::Filter{}, OutputFormat::Pretty, false);
}

TEST(ClientFloodHistograms, HistogramsCostNoAllocation) {
  // Every reply matched: each adds a round trip to its histogram and, with its predecessor,
  // a delay-variation pair.
  testing::TracerServer reflector([](const tracer::Tracer& t, const testing::TracerServer::Peer& from) {
    std::array<std::uint8_t, 32> out{};
    tracer::encode(tracer::reflect(t, 1, 1), tracer::Bytes(out.data(), 32));
    from.answer(std::span<const std::uint8_t>(out.data(), 32));
  });
  runtime::Runtime rt{1};
  auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
  auto dist = std::make_shared<ringbuffer::SessionDistribution>();
  const std::uint64_t during =
      rt.block_on(allocations_while(rt, reflector.port(), c, &ringbuffer::ClientSessionCounters::received, dist));
  EXPECT_LT(during, 300u) << "allocations while 300 replies went into the histograms";
  ringbuffer::Histogram rtt, ipdv;
  dist->rtt.add_to(rtt);
  dist->ipdv.add_to(ipdv);
  EXPECT_EQ(rtt.total(), c->sums.rtt_count.load());
  EXPECT_GE(ipdv.total(), 300u) << "consecutive replies were paired";
}

TEST_P(ClientFlood, ExtendedRepliesCostNoAllocation) {
  // Every fifth request is never answered, as if lost on the way there, so that each reply
  // also goes through the loss attribution; the others get the reflector's report.
  std::atomic<std::uint64_t> counted{0};
  testing::TracerServer reflector([&counted](const tracer::Tracer& t, const testing::TracerServer::Peer& from) {
    if (t.sequence % 5 == 0) return;
    std::array<std::uint8_t, tracer::kExtendedSize> out{};
    tracer::ExtendedReply r{tracer::reflect(t, 1, 1), {0, 64, tracer::kTtlKnown, 1000, 3000, ++counted}};
    tracer::encode_extended_reply(r, out);
    from.answer(out);
  });
  runtime::Runtime rt{1};
  auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
  auto extended = std::make_shared<ExtendedRun>();
  const std::uint64_t during = rt.block_on(allocations_while(
      rt, reflector.port(), c, &ringbuffer::ClientSessionCounters::received, nullptr, GetParam(), extended));
  EXPECT_LT(during, 300u) << "allocations while 300 extended replies were read";
  EXPECT_FALSE(extended->is_plain());
  EXPECT_EQ(c->extended.count.load(), c->sums.rtt_count.load());
  EXPECT_GE(c->extended.turnaround_sum_ns.load(), 2000u * 300);
}

TEST_P(ClientFlood, UnreachableReportsCostNoAllocation) {
  // A closed port answers every Tracer with a port unreachable, as a path that is down does for
  // as long as it is down; with logging at INFO each report is a counter bump, not a message.
  log::Filter f;
  ASSERT_TRUE(log::parse_filter("info", f));
  log::install(f, OutputFormat::Pretty, false);
  runtime::Runtime rt{1};
  auto c = std::make_shared<ringbuffer::ClientSessionCounters>();
  const std::uint64_t during =
      rt.block_on(allocations_while(rt, testing::closed_loopback_port(), c,
                                    &ringbuffer::ClientSessionCounters::icmp_port_unreachable, nullptr, GetParam()));
  EXPECT_LT(during, 300u) << "allocations while 300 unreachable reports were counted";
  EXPECT_EQ(c->send_error.load() + c->recv_error.load(), 0u);
  log::install(log::Filter{}, OutputFormat::Pretty, false);
}

}  // namespace
}  // namespace echovane::client
