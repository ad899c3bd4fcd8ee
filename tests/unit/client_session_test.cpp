// A client session on real loopback sockets against an in-test reflector: what it counts,
// what it ignores, ICMP port unreachable, and that cancelling it stops both of its loops and
// closes its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <tuple>
#include <vector>

#include "client/report.h"
#include "client/session.h"
#include "log/log.h"
#include "log_capture.h"
#include "loopback.h"
#include "runtime/periodic_timer.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "session_rig.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kKey = 0x5eed;

Bytes encode(const tracer::Tracer& t) {
  Bytes b(32);
  tracer::encode(t, std::span<std::uint8_t, 32>(b.data(), 32));
  return b;
}

// A reflector on its own thread: for each datagram, `answer` gives the datagrams to send back.
class Reflector {
 public:
  using Answer = std::function<std::vector<Bytes>(const tracer::Tracer&)>;

  explicit Reflector(Answer answer)
      : server_([answer = std::move(answer)](const tracer::Tracer& t, const testing::TracerServer::Peer& from) {
          for (const Bytes& out : answer(t)) from.answer(out);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  testing::TracerServer server_;
};

// True when a datagram sent to `port` on loopback draws "connection refused": nothing is
// bound there any more.
bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = testing::loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char byte = 0;
  ::send(fd, &byte, 1, 0);
  const bool refused = ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

struct RunResult {
  bool reached = false;  // the awaited counter got there in time
  runtime::JoinResult joined;
  std::uint16_t local_port = 0;
  runtime::TaskId id = 0;
};

// Spawns a session towards `server_port` on a worker, waits (at most 5 s) until `watched`
// reaches `target`, then cancels and joins it.
asio::awaitable<RunResult> run_session(runtime::Runtime& rt, std::uint16_t server_port,
                                       std::shared_ptr<ringbuffer::ClientSessionCounters> counters,
                                       std::atomic<std::uint64_t> ringbuffer::ClientSessionCounters::*watched,
                                       std::uint64_t target, std::uint64_t rate, std::uint64_t timeout = 1,
                                       StampSource stamps = StampSource::User) {
  RunResult out;
  testing::SpawnedSession session =
      testing::spawn_loopback_session(rt, server_port, counters, kKey, rate, timeout, nullptr, stamps);
  out.local_port = session.local_port;
  out.id = session.id;
  runtime::TaskHandle& handle = session.handle;
  asio::steady_timer poll(rt.main());
  out.reached = co_await testing::wait_for_counter(poll, *counters.*watched, target, 5s, 2ms,
                                                   [&handle] { return handle.finished(); });
  handle.cancel();
  out.joined = co_await handle.join();
  co_return out;
}

// The log at the level given, with standard error captured.
class SessionTest : public testing::LogCapture {
 protected:
  runtime::Runtime rt_{2};
  std::shared_ptr<ringbuffer::ClientSessionCounters> c_ = std::make_shared<ringbuffer::ClientSessionCounters>();
};

class SessionRates : public SessionTest,
                     public ::testing::WithParamInterface<std::tuple<std::uint64_t, StampSource>> {};

// 2000/s waits on the timer; 25000/s takes the yielding path between sends. Kernel stamps on
// loopback are taken within the send, so every sample must be timed by them.
INSTANTIATE_TEST_SUITE_P(TimerAndSpin, SessionRates,
                         ::testing::Combine(::testing::Values(2000u, 25000u),
                                            ::testing::Values(StampSource::User, StampSource::Kernel)),
                         [](const auto& p) {
                           return fmt::format("{}_{}", std::get<0>(p.param), stamp_source_name(std::get<1>(p.param)));
                         });

TEST_P(SessionRates, ReflectedTracersAreMatchedAndTimedAndCancellingClosesTheSocket) {
  std::atomic<std::uint64_t> last_seq{0};
  std::atomic<bool> in_order{true};
  Reflector reflector([&](const tracer::Tracer& t) {
    // Sequences leave the session rising (a loaded test machine may drop some on the way in)
    // with the session's key and a zero tail.
    if (t.sequence <= last_seq.exchange(t.sequence) || t.key != kKey || t.first_port != 0) in_order = false;
    return std::vector<Bytes>{encode(tracer::reflect(t, 7000, 7003))};
  });
  const auto [rate, stamps] = GetParam();
  const RunResult r = rt_.block_on(
      run_session(rt_, reflector.port(), c_, &ringbuffer::ClientSessionCounters::received, 500, rate, 1, stamps));
  EXPECT_TRUE(r.reached);
  EXPECT_EQ(r.joined.end, runtime::TaskEnd::Cancelled);
  EXPECT_TRUE(in_order);
  const auto s = client::read_session(*c_);
  EXPECT_GE(s.totals.sent, s.totals.received);
  // At most ~100 ms worth in flight when the session stops: the in-test reflector is slow, and
  // slower still on a loaded machine.
  EXPECT_LE(s.totals.sent - s.totals.received, rate / 10 + 10) << "replies went missing";
  EXPECT_EQ(s.rtt_count, s.totals.received);
  EXPECT_EQ(c_->stamp_fallback.load(), 0u);
  EXPECT_GT(c_->extremes.run_rtt_min_ns, 0u);
  EXPECT_LE(c_->extremes.run_rtt_min_ns, c_->extremes.run_rtt_max_ns);
  EXPECT_LT(c_->extremes.run_rtt_max_ns, 1'000'000'000u);
  client::ClientTotals quiet = s.totals;
  quiet.sent = quiet.received = 0;
  EXPECT_EQ(quiet, client::ClientTotals{}) << "no other counter moves on a clean loopback path";

  // Both loops are gone: the socket is closed and the counters stay put.
  EXPECT_TRUE(port_refuses(r.local_port));
  EXPECT_EQ(c_->sent.load(), s.totals.sent);
}

TEST_F(SessionTest, ShortForeignAndOversizedRepliesAreHandledAsTheyShouldBe) {
  install("echovane::client=debug,info");
  Reflector reflector([](const tracer::Tracer& t) {
    Bytes valid = encode(tracer::reflect(t, 1, 2));
    Bytes shorter(valid.begin(), valid.begin() + 31);
    Bytes longer = valid;  // the first 32 bytes count, the rest is cut off
    longer.resize(40, 0xee);
    tracer::Tracer foreign_key = t;
    foreign_key.key = kKey + 1;
    tracer::Tracer foreign_payload = t;
    foreign_payload.payload ^= 1;
    return std::vector<Bytes>{shorter, encode(foreign_key), encode(foreign_payload), longer};
  });
  const RunResult r =
      rt_.block_on(run_session(rt_, reflector.port(), c_, &ringbuffer::ClientSessionCounters::received, 20, 500));
  EXPECT_TRUE(r.reached);
  const auto s = client::read_session(*c_);
  EXPECT_GE(s.totals.received, 20u);
  EXPECT_EQ(s.rtt_count, s.totals.received);
  client::ClientTotals quiet = s.totals;
  quiet.sent = quiet.received = 0;
  EXPECT_EQ(quiet, client::ClientTotals{}) << "a rejected reply must change no counter";

  const std::string logged = cap_.take();
  for (const std::string& line :
       {fmt::format("Session {} decode error: buffer too small, expected at least 32 bytes", r.id),
        fmt::format("Session {} invalid key {} received", r.id, kKey + 1),
        fmt::format("Session {} invalid payload", r.id)}) {
    EXPECT_NE(logged.find("DEBUG echovane::client: " + line), std::string::npos) << line << "\n" << logged;
  }
  EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;
}

TEST_F(SessionTest, ClosedServerPortCountsPortUnreachableAndKeepsSending) {
  install("echovane::client=debug,info");
  const std::uint16_t port = testing::closed_loopback_port();
  const RunResult r =
      rt_.block_on(run_session(rt_, port, c_, &ringbuffer::ClientSessionCounters::icmp_port_unreachable, 5, 200));
  EXPECT_TRUE(r.reached);
  const auto s = client::read_session(*c_);
  EXPECT_EQ(s.totals.received, 0u);
  EXPECT_EQ(s.totals.send_error + s.totals.recv_error, 0u);
  EXPECT_GE(s.totals.sent, 5u) << "the session stopped sending after an error";
  const std::string logged = cap_.take();
  EXPECT_NE(logged.find(fmt::format("DEBUG echovane::client: Session {} port unreachable on ", r.id)),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Connection refused (os error 111)"), std::string::npos) << logged;
}

// Waits (at most 10 s) until `counter` reaches `target`, then cancels and joins the session.
// Meanwhile the log is read into `logged` as it comes, so a flood of lines cannot fill the pipe
// and stall the session's writes.
asio::awaitable<bool> stop_at(runtime::Runtime& rt, runtime::TaskHandle& handle,
                              const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                              testing::StderrCapture& cap, std::string& logged) {
  asio::steady_timer poll(rt.main());
  const bool got = co_await testing::wait_for_counter(poll, counter, target, 10s, 5ms, [&] {
    logged += cap.take();
    return handle.finished();
  });
  handle.cancel();
  (void)co_await handle.join();
  co_return got;
}

// A path on which every send fails with an error that is not an ICMP report: the socket is shut
// for writing, so each send meets EPIPE. At 1000 Tracers a second for over two seconds the session
// writes a line at the start and about one a second after it, and those lines with the counts
// they carry never claim more failures than the counter holds, nor fall short of it by more than
// the one second held back after the last line.
TEST_F(SessionTest, RepeatedSendFailureIsLoggedOnceASecondAndCountedEveryTime) {
  using asio::ip::udp;
  asio::io_context& worker = rt_.next_worker();
  auto sock =
      socket::create_udp_socket(worker, udp::endpoint(asio::ip::address_v4::loopback(), 0), std::nullopt, std::nullopt);
  ASSERT_TRUE(sock.ok());
  const udp::endpoint server(asio::ip::address_v4::loopback(), testing::closed_loopback_port());
  sock->connect(server);
  ASSERT_EQ(::shutdown(sock->native_handle(), SHUT_WR), 0);
  const runtime::TaskId id = runtime::next_task_id();
  SessionSetup setup{std::move(sock).value(), SessionClock::process(),   server, c_, kKey,
                     Rate::per_second(1000),  TimeSpan::from_seconds(1), id};
  runtime::TaskHandle handle =
      runtime::spawn(rt_.main().get_executor(), worker, id, run_client_session(std::move(setup)));
  std::string logged_text;
  const bool reached = rt_.block_on(stop_at(rt_, handle, c_->send_error, 2200, cap_, logged_text));
  ASSERT_TRUE(reached) << "send_error=" << c_->send_error.load();
  const std::uint64_t failures = c_->send_error.load();
  EXPECT_EQ(c_->sent.load(), 0u);

  const std::string line = fmt::format("ERROR echovane::client: Session {} send error: Broken pipe (os error 32)", id);
  const std::regex more("; (\\d+) more like it in the last second$");
  std::uint64_t lines = 0, told = 0, summaries = 0;
  std::istringstream logged(logged_text + cap_.take());
  for (std::string l; std::getline(logged, l);) {
    EXPECT_NE(l.find(line), std::string::npos) << l;
    ++lines;
    std::smatch m;
    if (std::regex_search(l, m, more)) {
      told += std::stoull(m[1]);
      ++summaries;
    }
  }
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 5u);
  EXPECT_EQ(summaries, lines - 1) << "every line after the first carries a count";
  EXPECT_LE(lines + told, failures);
  EXPECT_LT(failures - (lines + told), 1500u) << "more than a second's failures were never reported";
}

TEST_F(SessionTest, ZeroTimeoutRefusesWithoutSending) {
  Reflector reflector([](const tracer::Tracer&) { return std::vector<Bytes>{}; });
  const RunResult r =
      rt_.block_on(run_session(rt_, reflector.port(), c_, &ringbuffer::ClientSessionCounters::sent, 1, 100, 0));
  EXPECT_FALSE(r.reached);
  EXPECT_EQ(r.joined.end, runtime::TaskEnd::Normal);
  EXPECT_EQ(c_->sent.load(), 0u);
  EXPECT_NE(cap_.take().find("ERROR echovane::client: timeout must be greater than zero"), std::string::npos);
}

// Spawns `sessions` sessions on `rt` towards `server_port`, waits (at most 5 s) until each has
// received `received`, then cancels them all and joins each within `join_limit`: how many got
// there, and how many ended in time.
struct BehindOutcome {
  std::size_t reached = 0, joined = 0;
};
asio::awaitable<BehindOutcome> run_sessions(runtime::Runtime& rt, std::uint16_t server_port, std::size_t sessions,
                                            std::uint64_t rate, std::uint64_t received,
                                            std::chrono::steady_clock::duration join_limit) {
  std::vector<std::shared_ptr<ringbuffer::ClientSessionCounters>> counters;
  std::vector<runtime::TaskHandle> handles;
  for (std::size_t i = 0; i < sessions; ++i) {
    counters.push_back(std::make_shared<ringbuffer::ClientSessionCounters>());
    handles.push_back(testing::spawn_loopback_session(rt, server_port, counters.back(), kKey, rate, 1).handle);
  }
  BehindOutcome out;
  asio::steady_timer poll(rt.main());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (const auto& c : counters) {
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0s);
    if (co_await testing::wait_for_counter(poll, c->received, received, left, 2ms, [] { return false; })) {
      ++out.reached;
    }
  }
  for (auto& h : handles) h.cancel();
  for (auto& h : handles) {
    if (const auto r = co_await h.join_for(join_limit); r && r->end == runtime::TaskEnd::Cancelled) ++out.joined;
  }
  co_return out;
}

// Sessions asked for more than they can send: the largest rate the launcher accepts, alone and
// four sharing one worker. Behind its schedule no wait suspends a session's send loop; it must
// still let its receive loop read the replies, the other sessions on its worker send, and a
// cancellation stop it at once.
TEST(SessionBehind, ReceivesSharesItsWorkerAndStopsAtOnce) {
  struct Case {
    const char* name;
    std::size_t workers, sessions;
    std::uint64_t rate;
  };
  const Case cases[] = {{"one session at 2^24/s", 2, 1, std::uint64_t{1} << 24},
                        {"four sessions at 2^24/s on one worker", 1, 4, std::uint64_t{1} << 24}};
  Reflector reflector([](const tracer::Tracer& t) { return std::vector<Bytes>{encode(tracer::reflect(t, 1, 2))}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(c.workers);
    const BehindOutcome out = rt.block_on(run_sessions(rt, reflector.port(), c.sessions, c.rate, 100, 2s));
    EXPECT_EQ(out.reached, c.sessions) << "sessions that received 100 replies within 5 s";
    EXPECT_EQ(out.joined, c.sessions) << "sessions that stopped within 2 s of the cancellation";
  }
}

// A schedule served as a session with the given cost per tick would serve it, on the grid with
// missed ticks skipped, and the pace changes that SendPace reports on the way.
struct PaceEvent {
  SendPace::Change change;
  std::uint64_t sent, due;
  bool operator==(const PaceEvent&) const = default;
};
struct Stall {
  std::chrono::nanoseconds at, length;
};
std::vector<PaceEvent> simulate_pace(std::uint64_t rate, std::uint64_t window, std::chrono::seconds length,
                                     const std::function<std::chrono::nanoseconds(std::uint64_t)>& cost,
                                     std::vector<Stall> stalls = {}) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  const auto period = send_period(Rate::per_second(rate));
  SendPace pace(start, period, window);
  std::vector<PaceEvent> events;
  Clock::time_point now = start, next = start;
  for (std::uint64_t i = 0; now < start + length; ++i) {
    now = std::max(now, next);  // the tick waits for its deadline, or is served at once
    const Clock::time_point due = next;
    now += cost(i);
    for (Stall& s : stalls) {
      if (s.length.count() != 0 && now >= start + s.at) {
        now += s.length;
        s.length = {};
      }
    }
    next = runtime::PeriodicTimer::following(start, period, due, now, runtime::MissedTicks::Skip);
    if (const auto r = pace.served(next); r.change != SendPace::Change::None) {
      events.push_back({r.change, r.sent, r.due});
    }
  }
  return events;
}

TEST(SessionPace, ReportsFallingBehindByMoreThanTheWindowAndCatchingUpOncePerSession) {
  using C = SendPace::Change;
  const auto free = [](std::uint64_t) { return 0ns; };
  struct Case {
    const char* name;
    std::uint64_t rate, window;
    std::chrono::seconds length;
    std::function<std::chrono::nanoseconds(std::uint64_t)> cost;
    std::vector<Stall> stalls;
    std::vector<PaceEvent> want;
  };
  const std::vector<Case> cases = {
      {"keeps up", 1000, 1000, 10s, free, {}, {}},
      // One tick in 150 served too late skips the next one: 0.7% short, every second, for longer
      // than it would take that shortfall to add up to the window.
      {"a skipped tick now and then",
       1000,
       1000,
       200s,
       [](std::uint64_t i) { return i % 150 == 0 ? 1500us : 0us; },
       {},
       {}},
      // Each tick takes 1.5 periods, so every other grid point is skipped: 500 owed a second, more
      // than the window after the third second, and reported once.
      {"half the rate", 1000, 1000, 10s, [](std::uint64_t) { return 1500us; }, {}, {{C::FellBehind, 500, 1000}}},
      {"a stall shorter than the window", 1000, 2000, 10s, free, {{5s, 1500ms}}, {}},
      // The tick due at 5 s is served, then nothing for 2.5 s: the next second owes 1999 in a row;
      // the one after is short again, the next whole one keeps up. A second stall says nothing.
      {"stalls longer than the window",
       1000,
       1000,
       30s,
       free,
       {{5s, 2500ms}, {20s, 5s}},
       {{C::FellBehind, 0, 1000}, {C::CaughtUp, 1000, 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = simulate_pace(c.rate, c.window, c.length, c.cost, c.stalls);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << i;
  }
}

TEST(SessionSchedule, PeriodAndInitialDelay) {
  struct Case {
    Rate rate;
    std::int64_t period_ns, delay_ns;
  };
  // Whole rates keep floor(10^9 / rate) (7 gives 142857142, not the nearer ...143); decimal
  // rates are exact: 0.5 is one Tracer every 2 s, 0.01 one every 100 s.
  const Case cases[] = {
      {Rate::per_second(1), 1'000'000'000, 500'000'000}, {Rate::per_second(7), 142'857'142, 17'857'142},
      {Rate::per_second(10), 100'000'000, 9'090'909},    {Rate::per_second(1000), 1'000'000, 999},
      {Rate::per_second(1'000'000'000), 1, 0},           {Rate{500}, 2'000'000'000, 1'333'333'333},
      {Rate{2'500}, 400'000'000, 114'285'714},           {Rate{10}, 100'000'000'000, 99'009'900'990}};
  for (const Case& c : cases) {
    EXPECT_EQ(send_period(c.rate).count(), c.period_ns) << rate_text(c.rate);
    EXPECT_EQ(initial_delay(c.rate).count(), c.delay_ns) << rate_text(c.rate);
  }
}

TEST(SessionErrors, Classification) {
  const std::pair<int, ErrorKind> cases[] = {
      {ECONNREFUSED, ErrorKind::PortUnreachable},
      {ECONNRESET, ErrorKind::PortUnreachable},
      {EHOSTUNREACH, ErrorKind::HostUnreachable},
      {ENETUNREACH, ErrorKind::NetworkUnreachable},
      {EMSGSIZE, ErrorKind::Other},
      {ENOBUFS, ErrorKind::Other},
  };
  for (const auto& [err, kind] : cases) {
    EXPECT_EQ(classify_error(std::error_code(err, std::system_category())), kind) << err;
  }
  EXPECT_EQ(classify_error(asio::error::host_not_found), ErrorKind::Other);
}

}  // namespace
}  // namespace echovane::client
