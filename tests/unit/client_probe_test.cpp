// The probe reply checks, the probe exchange against an in-test server, and the choice of
// session ports and stagger.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "client/probe.h"
#include "client/run.h"
#include "log/log.h"
#include "loopback.h"
#include "runtime/runtime.h"
#include "stderr_capture.h"
#include "tracer/tracer.h"

namespace echovane::client {
namespace {

using namespace std::chrono_literals;

// Tests the client's start-up decisions in two ways. Pure functions are called directly with
// tables of inputs and expected results, while probe_server runs over real loopback UDP against a
// scripted server. In those exchanges the server's callback builds replies from the request it
// received, and the test blocks on the runtime until the probe coroutine returns a range or an
// error. The same helper encodes datagrams for the direct reply checks and for the server, so both
// meet the same wire layout.
constexpr std::uint64_t kKey = 99;
// Used only where check_probe_reply is called directly. The scripted servers take the payload from
// the request instead, because the test does not choose what probe_server sends.
constexpr std::uint64_t kPayload = 0xfeed;

// Encodes a full 32-byte Tracer first and then copies it into a zero-filled buffer of the wanted
// size. Size 31 therefore loses just the last byte, and size 40 gains eight zero bytes after a
// complete Tracer.
std::vector<std::uint8_t> reply_bytes(std::uint64_t key, std::uint64_t payload, std::uint16_t first, std::uint16_t last,
                                      std::size_t size = 32) {
  std::array<std::uint8_t, 32> b{};
  tracer::encode(tracer::Tracer{0, key, payload, first, last, 0}, b);
  std::vector<std::uint8_t> out(size, 0);
  std::copy_n(b.begin(), std::min(size, b.size()), out.begin());
  return out;
}

// co_spawn needs a default-constructible result.
struct ProbeOutcome {
  // Set only on success. When it is empty, error says why; when it is set, error keeps its default
  // value.
  std::optional<PortRange> range;
  ProbeError error;
};
asio::awaitable<ProbeOutcome> probe(std::string host, std::uint16_t port,
                                    std::optional<ProbeLimit> limit = std::nullopt) {
  // Named first: GCC 12 destroys a temporary holding a string twice inside a co_await.
  ProbeSettings settings{std::move(host), port, kKey, limit};
  auto r = co_await probe_server(std::move(settings));
  if (!r) co_return ProbeOutcome{std::nullopt, r.error()};
  co_return ProbeOutcome{*r, {}};
}

TEST(ProbeReply, Checks) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<PortRange> range;
    const char* error;
  };
  // Each rejected row breaks one rule and leaves the rest valid, so its error text shows which
  // check fired. The limits are pinned from both sides: 31 bytes fail while 32 and 40 pass, and a
  // range from port 0 fails while 1 to 1 passes. Equal first and last ports are a valid range of
  // one.
  const Case cases[] = {
      {"valid", reply_bytes(kKey, kPayload, 6000, 6001), PortRange{6000, 6001}, ""},
      {"single port", reply_bytes(kKey, kPayload, 6000, 6000), PortRange{6000, 6000}, ""},
      {"longer datagram", reply_bytes(kKey, kPayload, 1, 2, 40), PortRange{1, 2}, ""},
      {"short", reply_bytes(kKey, kPayload, 1, 2, 31), std::nullopt,
       "Probe decode error: buffer too small, expected at least 32 bytes"},
      {"empty", {}, std::nullopt, "Probe decode error: buffer too small, expected at least 32 bytes"},
      {"wrong key", reply_bytes(kKey ^ 1, kPayload, 1, 2), std::nullopt, "Invalid key in probe response"},
      {"wrong payload", reply_bytes(kKey, kPayload + 1, 1, 2), std::nullopt, "Invalid payload in probe response"},
      {"last below first", reply_bytes(kKey, kPayload, 6001, 6000), std::nullopt,
       "Invalid port range in probe response: 6001 to 6000"},
      {"port 0 only", reply_bytes(kKey, kPayload, 0, 0), std::nullopt, "Invalid port range in probe response: 0 to 0"},
      {"from port 0", reply_bytes(kKey, kPayload, 0, 6001), std::nullopt,
       "Invalid port range in probe response: 0 to 6001"},
      {"from port 1", reply_bytes(kKey, kPayload, 1, 1), PortRange{1, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_probe_reply(c.bytes, kKey, kPayload);
    if (c.range) {
      // A failed ASSERT leaves the whole test, not just this case, so the dereference below is
      // never reached without a value.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.range);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A server that answers the n-th probe request with `answers[n]` (built from the request),
// and every later one with the last answer.
class ProbeServer {
 public:
  using Answer = std::function<std::vector<std::uint8_t>(const tracer::Tracer&)>;
  // Needs at least one answer, because the last one is reused and size() - 1 would wrap on an
  // empty list.
  explicit ProbeServer(std::vector<Answer> answers)
      : answers_(std::move(answers)), server_([this](const tracer::Tracer& t, const testing::TracerServer::Peer& from) {
          // The post-increment gives the request's index from zero. With four answers the first
          // request gets answer 0, and a fifth would have index 4 clamped to 3.
          const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(requests_++), answers_.size() - 1);
          from.answer(answers_[i](t));
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int requests() const { return requests_; }

 private:
  std::vector<Answer> answers_;
  // Atomic because the server's thread increments it while the test thread reads it through
  // requests().
  std::atomic<int> requests_{0};
  testing::TracerServer server_;  // last: its thread uses the members above
};

// Drives the probe through three rejected replies to a valid one, then checks the result, the
// number of requests and the order of the log lines.
TEST(Probe, InvalidRepliesAreLoggedAndProbingGoesOnUntilAValidOne) {
  testing::StderrCapture cap;
  ASSERT_TRUE(cap.ok());
  log::Filter f;
  ASSERT_TRUE(log::parse_filter("info", f));
  log::install(f, OutputFormat::Pretty, false);

  // The request itself: sequence 0, the key, zero tail. Each wrong reply costs one re-send
  // a second later, so three wrong ones keep this test near three seconds.
  std::atomic<bool> request_ok{true};
  // Builds a scripted answer. An XOR of 0 echoes the request's field unchanged and an XOR of 1
  // flips its lowest bit, so each reply is wrong in just the chosen place.
  auto answer = [&request_ok](std::uint64_t key_xor, std::uint64_t payload_xor, std::uint16_t first,
                              std::uint16_t last) {
    return [&request_ok, key_xor, payload_xor, first, last](const tracer::Tracer& t) {
      // The flag is only ever lowered, so one malformed request among several still fails the test
      // at the end.
      if (t.sequence != 0 || t.key != kKey || t.first_port != 0 || t.last_port != 0) request_ok = false;
      return reply_bytes(t.key ^ key_xor, t.payload ^ payload_xor, first, last);
    };
  };
  ProbeServer server({answer(1, 0, 1, 2), answer(0, 1, 1, 2), answer(0, 0, 6001, 6000), answer(0, 0, 6000, 6001)});

  runtime::Runtime rt(1);
  const ProbeOutcome result = rt.block_on(probe("127.0.0.1", server.port()));
  // Done before the first assertion that can leave the test early, so a failure does not carry the
  // info filter into later tests.
  log::install(log::Filter{}, OutputFormat::Pretty, false);
  ASSERT_TRUE(result.range) << result.error.text;
  EXPECT_EQ(*result.range, (PortRange{6000, 6001}));
  // One request per scripted answer: the probe neither gave up on a wrong reply nor sent again
  // after the valid one.
  EXPECT_EQ(server.requests(), 4);
  EXPECT_TRUE(request_ok);

  const std::string logged = cap.take();
  const char* in_order[] = {
      "Probe sent 32 bytes target_addr=127.0.0.1:",
      "ERROR echovane::client: Invalid key in probe response",
      "ERROR echovane::client: Invalid payload in probe response",
      "ERROR echovane::client: Invalid port range in probe response: 6001 to 6000",
      "INFO echovane::client: Probe response ports 6000 to 6001",
  };
  std::size_t at = 0;
  for (const char* piece : in_order) {
    // Searching from the previous match checks order as well as presence. A missing piece leaves
    // the position where it was, so the later ones are still looked for.
    const std::size_t found = logged.find(piece, at);
    EXPECT_NE(found, std::string::npos) << piece << "\n" << logged;
    if (found != std::string::npos) at = found;
  }
}

TEST(ProbeLimit, TheEarlierOfProbeTimeoutAndDuration) {
  using Kind = ProbeLimit::Kind;
  struct Case {
    std::optional<TimeSpan> probe_timeout, duration;
    std::optional<ProbeLimit> limit;
  };
  const auto s = [](std::uint64_t n) { return TimeSpan::from_seconds(n); };
  const auto ms = [](std::uint64_t n) { return TimeSpan::from_millis(n); };
  // With neither option there is no limit. Equal spans count as the probe timeout, and the
  // millisecond rows show that spans are compared below whole seconds: 1500 ms loses to 1 s, but
  // 999 ms wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {s(5), std::nullopt, ProbeLimit{Kind::ProbeTimeout, s(5)}},
      {std::nullopt, s(5), ProbeLimit{Kind::Duration, s(5)}},
      {s(2), s(5), ProbeLimit{Kind::ProbeTimeout, s(2)}},
      {s(5), s(2), ProbeLimit{Kind::Duration, s(2)}},
      {s(3), s(3), ProbeLimit{Kind::ProbeTimeout, s(3)}},
      {ms(1500), s(1), ProbeLimit{Kind::Duration, s(1)}},
      {ms(999), s(1), ProbeLimit{Kind::ProbeTimeout, ms(999)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << seconds_text(c.probe_timeout.value_or(TimeSpan{})) << " / "
                                      << seconds_text(c.duration.value_or(TimeSpan{})));
    EXPECT_EQ(probe_limit(c.probe_timeout, c.duration), c.limit);
  }
}

// The .invalid domain is reserved and never resolves, so the failure must be reported as a
// connection error and not as the time limit passing.
TEST(Probe, UnresolvableTargetIsAConnectionError) {
  runtime::Runtime rt(1);
  testing::StderrCapture cap;
  const ProbeOutcome result = rt.block_on(
      probe("no-such-host.invalid", 9000, ProbeLimit{ProbeLimit::Kind::ProbeTimeout, TimeSpan::from_seconds(1)}));
  EXPECT_FALSE(result.range);
  EXPECT_EQ(result.error.kind, ProbeFailure::Connection);
  EXPECT_FALSE(result.error.text.empty());
}

// A server that answers every request wrongly: the time limit ends the probe, and the
// failure names the address probed and the limit that passed.
TEST(Probe, TimeLimitEndsProbingWithoutAValidReply) {
  struct Case {
    ProbeLimit limit;
    ProbeFailure kind;
    const char* within;
  };
  // The kind of limit decides both the failure kind and the wording: a probe timeout reads as a
  // span in seconds, a duration as the option itself. The 500 ms row ends before a second request
  // is due.
  const Case cases[] = {
      {{ProbeLimit::Kind::ProbeTimeout, TimeSpan::from_seconds(2)}, ProbeFailure::NoReply, " within 2 s"},
      {{ProbeLimit::Kind::Duration, TimeSpan::from_seconds(2)}, ProbeFailure::DurationPassed, " within --duration 2"},
      {{ProbeLimit::Kind::ProbeTimeout, TimeSpan::from_millis(500)}, ProbeFailure::NoReply, " within 0.5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.within);
    testing::StderrCapture cap;
    ASSERT_TRUE(cap.ok());
    // A single answer is repeated for every request, and its flipped key bit means no reply can
    // end the probe before the limit. A new server per case also starts the request count at zero.
    ProbeServer server({[](const tracer::Tracer& t) { return reply_bytes(t.key ^ 1, t.payload, 1, 2); }});
    runtime::Runtime rt(1);
    const auto started = std::chrono::steady_clock::now();
    const ProbeOutcome result = rt.block_on(probe("127.0.0.1", server.port(), c.limit));
    // Only a lower bound is checked, since a loaded machine may take longer but the probe must not
    // give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, duration_from(c.limit.span));
    EXPECT_FALSE(result.range);
    EXPECT_EQ(result.error.kind, c.kind);
    EXPECT_EQ(result.error.text, "no valid probe reply from 127.0.0.1:" + std::to_string(server.port()) + c.within);
    // One request a second, the first at once.
    EXPECT_GE(server.requests(), c.limit.span >= TimeSpan::from_seconds(2) ? 2 : 1);
  }
}

TEST(Probe, TargetAddrBracketsAnIpv6Address) {
  struct Case {
    const char* host;
    const char* text;
  };
  // Addresses containing colons need brackets to keep the port apart, including the IPv4-mapped
  // form. IPv4 addresses and host names stay bare.
  const Case cases[] = {{"127.0.0.1", "127.0.0.1:9000"},       {"::1", "[::1]:9000"},
                        {"2001:db8::7", "[2001:db8::7]:9000"}, {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]:9000"},
                        {"localhost", "localhost:9000"},       {"probe.example", "probe.example:9000"}};
  for (const Case& c : cases) EXPECT_EQ(probe_target_addr(c.host, 9000), c.text) << c.host;
}

TEST(SessionPorts, RoundRobinFromTheStartPort) {
  struct Case {
    PortRange range;
    std::uint16_t start, count;
    std::vector<std::uint16_t> ports;
  };
  // Ports rise from the start port and wrap from the last to the first, repeating when there are
  // more sessions than ports. The final row checks the top of the 16-bit range: 65535 must be
  // followed by 65534, not by port 0.
  const Case cases[] = {
      {{5000, 5003}, 5002, 4, {5002, 5003, 5000, 5001}},
      {{6000, 6001}, 6001, 5, {6001, 6000, 6001, 6000, 6001}},
      {{7000, 7000}, 7000, 3, {7000, 7000, 7000}},
      {{65534, 65535}, 65535, 3, {65535, 65534, 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(session_ports(c.range, c.start, c.count), c.ports) << c.start;
}

TEST(Stagger, EvenlyOverOneSendPeriod) {
  struct Case {
    std::uint16_t sessions;
    Rate rate;
    std::int64_t ns;
  };
  const auto r = [](std::uint64_t n) { return Rate::per_second(n); };
  // The delay is the send period divided by the sessions, rounded down: 100 per second is 10 ms,
  // and over 4 sessions 2.5 ms. A lone session gets 0. At a million per second the period is 1000
  // ns, so 1000 sessions get 1 ns and 1001 get 0. Rate's raw value is in thousandths, so Rate{500}
  // is one send every 2 s, or 1 s between two sessions.
  const Case cases[] = {{4, r(100), 2'500'000},       {1, r(100), 0},
                        {2, r(1), 500'000'000},       {3, r(1), 333'333'333},
                        {1000, r(1'000'000), 1},      {1001, r(1'000'000), 0},
                        {65535, r(1'000'000'000), 0}, {2, Rate{500}, 1'000'000'000},
                        {32, Rate{10}, 3'125'000'000}};
  for (const Case& c : cases) {
    EXPECT_EQ(stagger_delay(c.sessions, c.rate).count(), c.ns) << c.sessions << " x " << rate_text(c.rate);
  }
}

}  // namespace
}  // namespace echovane::client
