// A server session on a real loopback socket: what is answered, what is counted, and that it
// stops when cancelled even while datagrams keep arriving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/report.h"
#include "server/session.h"
#include "server/source_limits.h"
#include "socket/udp.h"
#include "stderr_capture.h"
#include "tracer/tracer.h"

namespace echovane::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr std::uint64_t kKey = 0x0123456789abcdefULL;
constexpr std::uint16_t kFirst = 5000;
constexpr std::uint16_t kLast = 5003;

std::vector<std::uint8_t> tracer_bytes(std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                                       std::uint64_t tail = 0, std::size_t total = 32) {
  std::vector<std::uint8_t> out(total, 0xAB);
  std::array<std::uint8_t, 32> t{};
  tracer::encode(tracer::Tracer{seq, key, payload, 0, 0, 0}, t);
  for (int i = 0; i < 8; ++i) t[24 + i] = static_cast<std::uint8_t>(tail >> (56 - 8 * i));
  std::memcpy(out.data(), t.data(), std::min<std::size_t>(total, 32));
  return out;
}

// A plain blocking client socket with a receive time-out, so no test can hang.
class Client {
 public:
  // Bound to `source`, one of the many loopback addresses, to stand in for a host.
  explicit Client(const char* source = "127.0.0.1", std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    set_timeout(2s);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ::inet_pton(AF_INET, source, &any.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << source << ":" << port;
  }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void set_timeout(std::chrono::microseconds t) const {
    timeval tv{static_cast<time_t>(t.count() / 1'000'000), static_cast<suseconds_t>(t.count() % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }

  void send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next reply and the port it came from; length -1 on time-out.
  struct Reply {
    ssize_t length = -1;
    std::uint16_t from_port = 0;
    std::array<std::uint8_t, 64> bytes{};
  };
  Reply receive() const {
    Reply r;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    r.length = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    r.from_port = ntohs(from.sin_port);
    return r;
  }

 private:
  int fd_;
};

// Every datagram in exactly one class, the new ones included.
void expect_accounted(const ServerSessionCounters& c) {
  EXPECT_EQ(c.packets_received.load(), c.packets_sent.load() + c.invalid_key.load() + c.reply_ignored.load() +
                                           c.decode_error.load() + c.send_error.load() + c.not_allowed.load() +
                                           c.rate_limited.load());
}

asio::awaitable<std::optional<runtime::JoinResult>> cancel_and_join(runtime::TaskHandle h) {
  h.cancel();
  co_return co_await h.join_for(5s);
}

class ServerSessionTest : public ::testing::Test {
 protected:
  // The session under test, started by each test with its settings; `prepare` may change the
  // socket before the session takes it.
  void start(SessionSettings settings = SessionSettings{kKey, kFirst, kLast, false, nullptr},
             const char* bind = "127.0.0.1", const std::function<void(int fd)>& prepare = nullptr) {
    auto sock = socket::create_udp_socket(rt_.worker(0), udp::endpoint(asio::ip::make_address(bind), 0), std::nullopt,
                                          std::nullopt, /*answer_from_destination=*/true);
    ASSERT_TRUE(sock.ok()) << sock.error();
    if (prepare != nullptr) prepare(sock->native_handle());
    port_ = sock->local_endpoint().port();
    counters_ = std::make_shared<ServerSessionCounters>();
    handle_ = runtime::spawn(rt_.main().get_executor(), rt_.worker(0), runtime::next_task_id(),
                             run_server_session(std::move(sock).value(), counters_, std::move(settings)));
  }

  // Stops the session; afterwards the counters are final.
  void stop() {
    const auto r = rt_.block_on(cancel_and_join(handle_));
    ASSERT_TRUE(r.has_value()) << "session did not stop within 5 s of being cancelled";
    EXPECT_EQ(r->end, runtime::TaskEnd::Cancelled) << r->what;
  }

  runtime::Runtime rt_{2};
  std::shared_ptr<ServerSessionCounters> counters_ = std::make_shared<ServerSessionCounters>();
  runtime::TaskHandle handle_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerSessionTest, AnswersOnlyValidTracersAndCountsEveryDatagram) {
  start();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool answered;
  } cases[] = {
      {"empty", {}, false},
      {"31 bytes", std::vector<std::uint8_t>(31, 0), false},
      {"key off by the lowest bit", tracer_bytes(1, kKey ^ 1, 7), false},
      {"key off by the highest bit", tracer_bytes(2, kKey ^ (1ULL << 63), 7), false},
      {"valid", tracer_bytes(5, kKey, 0xfeedfacecafebeefULL), true},
      {"probe, sequence 0", tracer_bytes(0, kKey, 42), true},
      {"40 bytes, zero 24-31, junk after", tracer_bytes(9, kKey, 3, 0, 40), true},
      // A reflector's reply, or anything shaped like one, is never answered.
      {"a reply: first port", tracer_bytes(10, kKey, 3, std::uint64_t{kFirst} << 48), false},
      {"a reply: last port", tracer_bytes(11, kKey, 3, std::uint64_t{kLast} << 32), false},
      {"reserved not zero", tracer_bytes(12, kKey, 3, 1), false},
      {"a 40-byte reply", tracer_bytes(13, kKey, 3, 0xffffffffffffffffULL, 40), false},
  };
  Client client;
  for (const auto& c : cases) client.send(c.bytes, port_);

  // Datagrams are handled in order, so the replies come back in the order of the valid ones.
  for (const auto& c : cases) {
    if (!c.answered) continue;
    SCOPED_TRACE(c.name);
    const auto reply = client.receive();
    ASSERT_EQ(reply.length, 32);
    EXPECT_EQ(reply.from_port, port_);
    const auto in = tracer::decode(std::span<const std::uint8_t>(c.bytes.data(), 32));
    const auto out = tracer::decode(std::span<const std::uint8_t>(reply.bytes.data(), 32));
    ASSERT_TRUE(in.ok() && out.ok());
    EXPECT_EQ(*out, (tracer::Tracer{in->sequence, kKey, in->payload, kFirst, kLast, 0}));
  }
  stop();

  const CounterValues v = read_counters(*counters_);
  CounterValues expected{11, 3, 2, 2, 0, 0};
  expected.reply_ignored = 4;
  EXPECT_EQ(v, expected);
  expect_accounted(*counters_);
}

TEST_F(ServerSessionTest, StopsWhenCancelledDuringAFlood) {
  start();
  std::atomic<bool> flooding{true};
  std::thread flood([&, port = port_] {
    Client c;
    const auto valid = tracer_bytes(1, kKey, 1);
    const std::vector<std::uint8_t> junk(3, 0);
    for (std::uint64_t i = 0; flooding; ++i) c.send(i % 2 ? valid : junk, port);
  });
  // Wait until the session is busy (bounded), then cancel while datagrams keep coming.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (counters_->packets_received.load() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(counters_->packets_received.load(), 1000u);
  stop();
  flooding = false;
  flood.join();
  const CounterValues v = read_counters(*counters_);
  // A cancellation is seen only between batches or while waiting, and replies a stop leaves
  // unsent count as failed sends: every datagram received is accounted for.
  expect_accounted(*counters_);
  EXPECT_EQ(v.invalid_key, 0u);
}

// Polls `done` every millisecond for at most 5 s.
template <typename Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done();
}

// Every reply fails (the socket is shut for writing, so each send meets EPIPE; only a connected
// socket can be shut, and it is connected to the one client there is): a burst of 200
// writes one line, and the first failure a second after it writes the next, with the count of
// every failure in between. The counter has each of them.
TEST_F(ServerSessionTest, RepeatedSendFailureIsLoggedOnceASecondWithTheCountHeldBack) {
  testing::StderrCapture cap;
  ASSERT_TRUE(cap.ok());
  log::Filter info;
  ASSERT_TRUE(log::parse_filter("info", info));
  log::install(info, OutputFormat::Pretty, false);
  Client client;
  start(SessionSettings{kKey, kFirst, kLast, false, nullptr}, "127.0.0.1", [&client](int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(client.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  });
  // A loaded machine may take more than a second over the first burst, and the limiter then
  // rightly writes a second line inside it: what must hold is that every line is one failure
  // plus the count it held back, so that the lines add up to the counter, and that the burst
  // writes one line when it fits in a second.
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (; sent < 200; ++sent) client.send(tracer_bytes(sent + 1, kKey, 7), port_);
  EXPECT_TRUE(wait_until([&] { return counters_->send_error.load() == sent; }));
  std::string logged = cap.take();
  const auto lines = [&logged] { return std::count(logged.begin(), logged.end(), '\n'); };
  const std::string line =
      fmt::format("ERROR echovane::server: send_to error to 127.0.0.1:{}: Broken pipe (os error 32)", client.port());
  const auto burst_lines = lines();
  if (std::chrono::steady_clock::now() - began < 900ms) {
    ASSERT_EQ(burst_lines, 1) << logged;
    EXPECT_TRUE(logged.ends_with(line + "\n")) << logged;
  }

  // One at a time from here, each counted before the next, until the next line comes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines() == burst_lines && std::chrono::steady_clock::now() < deadline) {
    client.send(tracer_bytes(++sent, kKey, 7), port_);
    EXPECT_TRUE(wait_until([&] { return counters_->send_error.load() == sent; }));
    logged += cap.take();
  }
  stop();
  log::install(log::Filter{}, OutputFormat::Pretty, false);
  ASSERT_EQ(lines(), burst_lines + 1) << logged;
  const std::regex more("; ([0-9]+) more like it in the last second$");
  std::uint64_t written = 0;
  std::size_t from = 0;
  for (std::size_t end = logged.find('\n'); end != std::string::npos; end = logged.find('\n', from)) {
    const std::string one = logged.substr(from, end - from);
    from = end + 1;
    std::smatch m;
    if (written == 0) {
      EXPECT_TRUE(one.ends_with(line)) << one;
      written = 1;
    } else if (std::regex_search(one, m, more)) {
      EXPECT_NE(one.find(line + ";"), std::string::npos) << one;
      written += 1 + std::stoull(m[1].str());
    } else {
      ADD_FAILURE() << "a later line without its held-back count: " << one;
    }
  }
  EXPECT_EQ(written, sent) << logged;
  EXPECT_EQ(counters_->send_error.load(), sent);
  EXPECT_EQ(counters_->packets_sent.load(), 0u);
  expect_accounted(*counters_);
}

// A source in the server's own range at an address the server holds is one of its own
// sockets, which a spoofed request names to make the server answer itself.
TEST(IsOwnSocket, PortInTheRangeAtAnAddressTheServerHolds) {
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  const auto from = [&](const char* ip, std::uint16_t port) { return udp::endpoint(a(ip), port); };
  const std::optional<asio::ip::address> unknown;
  struct Case {
    const char* name;
    udp::endpoint sender;
    asio::ip::address bound;
    std::optional<asio::ip::address> reached;
    bool own;
  } cases[] = {
      {"bound address, first port", from("198.18.0.1", kFirst), a("198.18.0.1"), unknown, true},
      {"bound address, last port", from("198.18.0.1", kLast), a("198.18.0.1"), unknown, true},
      {"bound address, below the range", from("198.18.0.1", kFirst - 1), a("198.18.0.1"), unknown, false},
      {"bound address, above the range", from("198.18.0.1", kLast + 1), a("198.18.0.1"), unknown, false},
      {"another host", from("198.18.0.2", kFirst), a("198.18.0.1"), unknown, false},
      {"loopback, server bound elsewhere", from("127.0.0.1", kFirst), a("198.18.0.1"), unknown, false},
      {"v4-mapped sender", from("::ffff:198.18.0.1", kFirst), a("198.18.0.1"), unknown, true},
      {"IPv6 bound address", from("2001:db8::1", kFirst), a("2001:db8::1"), unknown, true},
      {"wildcard, the address reached", from("198.18.0.1", kFirst), a("0.0.0.0"), a("198.18.0.1"), true},
      {"wildcard, another host", from("198.18.0.2", kFirst), a("0.0.0.0"), a("198.18.0.1"), false},
      {"wildcard, reached unknown", from("198.18.0.1", kFirst), a("0.0.0.0"), unknown, false},
      {"wildcard, any loopback address", from("127.0.0.5", kLast), a("0.0.0.0"), a("127.0.0.1"), true},
      {"wildcard, loopback out of range", from("127.0.0.5", kLast + 1), a("0.0.0.0"), a("127.0.0.1"), false},
      {"IPv6 wildcard, v4-mapped loopback", from("::ffff:127.0.0.1", kFirst), a("::"), unknown, true},
      {"IPv6 wildcard, v4-mapped reached", from("::ffff:198.18.0.1", kFirst), a("::"), a("::ffff:198.18.0.1"), true},
      {"IPv6 wildcard, ::1", from("::1", kFirst), a("::"), unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_socket(c.sender, c.bound, c.reached, kFirst, kLast), c.own);
  }
}

// Replies waiting on `client` once the session has stopped.
int replies_left(const Client& client) {
  client.set_timeout(200ms);
  int n = 0;
  while (client.receive().length >= 0) ++n;
  return n;
}

// The session gets a range that holds the port of one test socket, which then stands for
// another port of the same server (the session's own port is outside the range; that does not
// matter). A socket at that port on another loopback address is the server's own only when the
// server is bound to the wildcard address, which holds the port on every address.
TEST_F(ServerSessionTest, DatagramsFromTheServersOwnPortsAreNeverAnswered) {
  struct Case {
    const char* bind;
    std::uint64_t other_address_answered;
  } cases[] = {{"127.0.0.1", 1}, {"0.0.0.0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    const Client own;  // 127.0.0.1
    const Client other_address("127.0.0.3", own.port());
    const Client elsewhere("127.0.0.2");
    start(SessionSettings{kKey, own.port(), own.port(), false, nullptr}, c.bind);
    own.send(tracer_bytes(1, kKey, 1), port_);
    other_address.send(tracer_bytes(2, kKey, 1), port_);
    elsewhere.send(tracer_bytes(3, kKey, 1), port_);
    ASSERT_EQ(elsewhere.receive().length, 32);
    stop();
    EXPECT_EQ(replies_left(own), 0);
    EXPECT_EQ(replies_left(other_address), static_cast<int>(c.other_address_answered));
    EXPECT_EQ(counters_->packets_sent.load(), 1 + c.other_address_answered);
    EXPECT_EQ(counters_->reply_ignored.load(), 2 - c.other_address_answered);
    expect_accounted(*counters_);
  }
}

TEST_F(ServerSessionTest, SourcesOutsideTheAllowListGetNothingWhateverTheySend) {
  auto limits = std::make_shared<SourceLimits>();
  limits->allow.push_back(*parse_allow_range("127.0.0.2/32"));
  start(SessionSettings{kKey, kFirst, kLast, false, limits});

  // The allow-list comes first: a short or wrong-key datagram from outside is not_allowed.
  Client outside("127.0.0.3");
  outside.send(tracer_bytes(1, kKey, 1), port_);
  outside.send(std::vector<std::uint8_t>(5, 0), port_);
  outside.send(tracer_bytes(2, kKey ^ 1, 1), port_);
  Client inside("127.0.0.2");
  inside.send(tracer_bytes(3, kKey, 1), port_);
  const auto reply = inside.receive();
  ASSERT_EQ(reply.length, 32);
  stop();

  EXPECT_EQ(replies_left(outside), 0);
  EXPECT_EQ(counters_->not_allowed.load(), 3u);
  EXPECT_EQ(counters_->packets_sent.load(), 1u);
  EXPECT_EQ(counters_->decode_error.load() + counters_->invalid_key.load(), 0u);
  expect_accounted(*counters_);
}

TEST_F(ServerSessionTest, OnlyDatagramsThatPassTheOtherChecksSpendTokens) {
  auto limits = std::make_shared<SourceLimits>();
  const auto started = std::chrono::steady_clock::now();
  // One datagram per second, a burst of one.
  limits->rate = std::make_unique<SourceRateLimiter>(1, 7, started);
  start(SessionSettings{kKey, kFirst, kLast, false, limits});

  Client client;
  for (int i = 0; i < 10; ++i) client.send(std::vector<std::uint8_t>(31, 0), port_);
  for (int i = 0; i < 10; ++i) client.send(tracer_bytes(100 + i, kKey ^ 4, 1), port_);
  for (int i = 0; i < 20; ++i) client.send(tracer_bytes(200 + i, kKey, 1), port_);
  // The first valid datagram found its bucket full, whatever the rejected ones before it did.
  const auto first = client.receive();
  ASSERT_EQ(first.length, 32);
  EXPECT_EQ(tracer::decode(std::span<const std::uint8_t>(first.bytes.data(), 32))->sequence, 200u);
  while (counters_->packets_received.load() < 40) std::this_thread::yield();
  stop();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  const auto sent = counters_->packets_sent.load();
  EXPECT_EQ(static_cast<std::uint64_t>(1 + replies_left(client)), sent);
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 1u + static_cast<std::uint64_t>(seconds.count()));  // one token per second after the burst
  EXPECT_EQ(counters_->rate_limited.load(), 20 - sent);
  EXPECT_EQ(counters_->decode_error.load(), 10u);
  EXPECT_EQ(counters_->invalid_key.load(), 10u);
  EXPECT_EQ(counters_->not_allowed.load(), 0u);
  expect_accounted(*counters_);
}

// A peer that reads slowly, so that the session's reply sends stop
// short (the system takes only some of a batch) and find the socket full (would_block). A
// Unix datagram pair gives that back-pressure, which loopback UDP never does: the session
// runs on one end as if it were its UDP socket.
TEST_F(ServerSessionTest, RepliesSurviveShortSendsAndAFullPeerExactlyOnceInOrder) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // A datagram is charged to its sender's buffer until it is read: the smallest buffer holds
  // only a few, so both ends run into a full buffer often.
  for (const int fd : pair) {
    const int tiny = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  }
  udp::socket sock(rt_.worker(0));
  asio::error_code ec;
  sock.assign(udp::v4(), pair[0], ec);
  ASSERT_FALSE(ec) << ec.message();
  counters_ = std::make_shared<ServerSessionCounters>();
  handle_ = runtime::spawn(
      rt_.main().get_executor(), rt_.worker(0), runtime::next_task_id(),
      run_server_session(std::move(sock), counters_, SessionSettings{kKey, kFirst, kLast, false, nullptr}));

  const int peer = pair[1];
  constexpr std::uint64_t kCount = 300;
  std::uint64_t next_request = 1;
  std::vector<std::uint64_t> replies;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (replies.size() < kCount && std::chrono::steady_clock::now() < deadline) {
    if (next_request <= kCount) {
      const auto bytes = tracer_bytes(next_request, kKey, 5);
      if (::send(peer, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
        ++next_request;
        continue;
      }
    }
    // Our send found the session's queue full, or all are sent: take one reply only, so that
    // the session keeps finding room for part of its batch at most.
    pollfd p{peer, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::array<std::uint8_t, 64> in{};
    const ssize_t n = ::recv(peer, in.data(), in.size(), 0);
    if (n != 32) continue;
    replies.push_back(tracer::decode(std::span<const std::uint8_t>(in.data(), 32))->sequence);
  }
  stop();
  ::close(peer);

  ASSERT_EQ(replies.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(replies[i], i + 1) << "reply " << i;
  EXPECT_EQ(counters_->packets_received.load(), kCount);
  EXPECT_EQ(counters_->packets_sent.load(), kCount);
  EXPECT_EQ(counters_->send_error.load(), 0u);
}

}  // namespace
}  // namespace echovane::server
