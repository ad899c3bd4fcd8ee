// Path tracing's pure parts: the hop probe numbering, path comparison, the run's pacing of hop
// probes, the localisation of the hop that degraded flows share, and the records and lines a
// traced run writes.
#include "client/path_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/report.h"
#include "log_capture.h"
#include "report_rig.h"
#include "ringbuffer/flow_verdict.h"

namespace {

using namespace echovane;
using namespace echovane::client;
using ringbuffer::Localisation;
using ringbuffer::Suspect;
using Path = std::vector<std::string>;

TEST(HopProbe, SequenceCarriesRoundAndTtlAndNeverMeetsATracer) {
  const std::uint64_t s = hop_probe_sequence(0xdeadbeef, 2, 17);
  EXPECT_TRUE(is_hop_probe(s));
  EXPECT_EQ(hop_probe_round(s), 0xdeadbeefu);
  EXPECT_EQ(hop_probe_ttl(s), 17u);
  // Tracers count from 1 and never reach the top bit.
  EXPECT_FALSE(is_hop_probe(1));
  EXPECT_FALSE(is_hop_probe(kHopProbeBit - 1));
}

TEST(SamePath, SilentHopMatchesAnyAddressButNotAnotherLength) {
  struct Case {
    Path a, b;
    bool same;
  };
  const Case cases[] = {
      {{"a", "s"}, {"a", "s"}, true}, {{"a", "s"}, {"b", "s"}, false},      {{"*", "s"}, {"b", "s"}, true},
      {{"a", "*"}, {"a", "s"}, true}, {{"a", "s"}, {"a", "x", "s"}, false}, {{}, {"a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.a) + " vs " + path_text(c.b));
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
  EXPECT_EQ(path_text(Path{"198.18.1.2", "*", "198.19.0.1"}), "198.18.1.2>*>198.19.0.1");
}

TEST(TracePacer, OneProbeASecondToAKnownRouterWithinTheRunsBudget) {
  using Clock = TracePacer::Clock;
  const auto server = asio::ip::make_address("198.19.0.1");
  const auto a = asio::ip::make_address("198.18.1.2");
  const auto b = asio::ip::make_address("198.18.2.2");
  TracePacer pacer(Rate::per_second(100), 30, server);
  const auto t0 = Clock::now() + std::chrono::seconds(1);  // a second's budget has built up
  // A hop not known yet at a TTL no trace has seen: one a second at that TTL.
  EXPECT_TRUE(pacer.permit(t0, 1, std::nullopt, false, t0));
  EXPECT_FALSE(pacer.permit(t0, 1, std::nullopt, false, t0));
  pacer.learned(1, a, t0 - std::chrono::seconds(1));
  pacer.learned(1, b, t0 - std::chrono::seconds(1));
  // Now through either router known at TTL 1 that has not been asked within the second.
  EXPECT_TRUE(pacer.permit(t0, 1, std::nullopt, false, t0));
  EXPECT_TRUE(pacer.permit(t0, 1, std::nullopt, false, t0));
  EXPECT_FALSE(pacer.permit(t0, 1, std::nullopt, false, t0));
  EXPECT_FALSE(pacer.permit(t0, 1, a, false, t0));
  // A probe paced for one router that another answered (the path moved) took the other's second.
  const auto c = asio::ip::make_address("198.18.3.2");
  EXPECT_TRUE(pacer.permit(t0, 3, c, false, t0));
  pacer.learned(3, b, t0);
  EXPECT_FALSE(pacer.permit(t0 + std::chrono::milliseconds(500), 3, b, false, t0 + std::chrono::milliseconds(500)));
  const auto t1 = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(pacer.permit(t1, 1, a, false, t1));
  EXPECT_FALSE(pacer.permit(t1, 1, a, false, t1));
  // The server answers with replies, not ICMP: it is not paced, and a TTL at which it was
  // reached lets a flow not known there ask.
  pacer.learned(2, server, t1);
  EXPECT_TRUE(pacer.permit(t1, 2, server, false, t1));
  EXPECT_TRUE(pacer.permit(t1, 2, std::nullopt, false, t1));
  EXPECT_TRUE(pacer.permit(t1, 2, std::nullopt, false, t1));
  // While a trace asked for at once runs, only such traces send.
  pacer.urgent(true);
  EXPECT_FALSE(pacer.permit(t1, 2, server, false, t1));
  EXPECT_TRUE(pacer.permit(t1, 2, server, true, t1));
  pacer.urgent(false);
  EXPECT_TRUE(pacer.permit(t1, 2, server, false, t1));
}

// Flows that wait for one router take its second in the order they began to wait, whoever
// asks first when it frees; a flow that stops asking gives its place up.
TEST(TracePacer, FlowsWaitingForARouterGoInTheOrderTheyBeganToWait) {
  using std::chrono::milliseconds;
  const auto server = asio::ip::make_address("198.19.0.1");
  const auto a = asio::ip::make_address("198.18.1.2");
  TracePacer pacer(Rate::per_second(100), 30, server);
  const auto t0 = TracePacer::Clock::now() + std::chrono::seconds(1);
  pacer.learned(1, a, t0);  // a's second is taken until t0 + 1 s
  const auto early = t0;    // flow E began to wait first, flow L after it
  const auto late = t0 + milliseconds(100);
  for (auto t = t0; t < t0 + std::chrono::seconds(1); t += milliseconds(100)) {
    EXPECT_FALSE(pacer.permit(t, 1, a, false, early));
    EXPECT_FALSE(pacer.permit(t + milliseconds(50), 1, a, false, late));
  }
  const auto t1 = t0 + std::chrono::seconds(1);
  EXPECT_FALSE(pacer.permit(t1, 1, a, false, late)) << "L asked first, but E has waited longer";
  EXPECT_TRUE(pacer.permit(t1 + milliseconds(50), 1, a, false, early));
  // E comes back at once for its next trace; L, still waiting, goes before it.
  const auto again = t1 + milliseconds(60);
  for (auto t = t1 + milliseconds(100); t < t1 + std::chrono::seconds(1); t += milliseconds(100)) {
    EXPECT_FALSE(pacer.permit(t, 1, a, false, late));
    EXPECT_FALSE(pacer.permit(t + milliseconds(50), 1, a, false, again));
  }
  const auto t2 = t1 + milliseconds(1050);
  EXPECT_FALSE(pacer.permit(t2 + milliseconds(10), 1, a, false, again));
  EXPECT_TRUE(pacer.permit(t2 + milliseconds(20), 1, a, false, late));
  // A flow that stopped waiting (its session ended) holds nobody up for long.
  const auto gone = t2 + milliseconds(100);
  EXPECT_FALSE(pacer.permit(gone, 1, a, false, gone - std::chrono::seconds(5)));
  const auto t3 = t2 + std::chrono::seconds(2);
  EXPECT_TRUE(pacer.permit(t3, 1, a, false, again));
}

TEST(TracePacer, TheRunsBudgetHoldsAcrossRouters) {
  const auto server = asio::ip::make_address("198.19.0.1");
  TracePacer pacer(Rate::per_second(2), 30, server);
  const auto t0 = TracePacer::Clock::now() + std::chrono::seconds(5);
  // At most a second's worth at once, whatever routers the probes go to.
  EXPECT_TRUE(pacer.permit(t0, 2, server, false, t0));
  EXPECT_TRUE(pacer.permit(t0, 2, server, false, t0));
  EXPECT_FALSE(pacer.permit(t0, 2, server, false, t0));
  EXPECT_TRUE(pacer.permit(t0 + std::chrono::milliseconds(500), 2, server, false, t0 + std::chrono::milliseconds(500)));
}

TEST(Localise, SuspectsAreTheHopsEveryDegradedFlowAndTheFewestHealthyPass) {
  const std::string s = "198.19.0.1";
  const std::vector<std::string> excluded = {s, "198.18.0.1"};
  struct Case {
    const char* name;
    std::vector<Path> paths;
    std::vector<bool> degraded;
    std::optional<Localisation> want;
  };
  const Case cases[] = {
      {"one router of two",
       {{"a", s}, {"b", s}, {"a", s}, {"b", s}},
       {true, false, true, false},
       Localisation{{Suspect{"a", 2, 2, 0, 2}}, false}},
      {"a shared first hop before the routers",
       {{"c", "a", s}, {"c", "b", s}, {"c", "a", s}},
       {true, false, true},
       Localisation{{Suspect{"a", 2, 2, 0, 1}}, false}},
      {"a silent hop where the suspect stands",
       {{"a", s}, {"*", s}, {"b", s}},
       {true, true, false},
       Localisation{{Suspect{"a", 2, 2, 0, 1}}, false}},
      {"a healthy flow passes every shared hop",
       {{"c", "a", s}, {"c", "b", s}, {"c", "d", s}},
       {true, true, false},
       Localisation{{}, true}},
      {"a router that never answers", {{"*", s}, {"*", s}, {"b", s}}, {true, true, false}, Localisation{}},
      {"no shared hop", {{"a", s}, {"b", s}, {"d", s}}, {true, true, false}, Localisation{}},
      {"a degraded flow's path not known yet", {{"a", s}, {}, {"b", s}}, {true, true, false}, std::nullopt},
      {"no degraded flow", {{"a", s}, {"b", s}}, {false, false}, std::nullopt},
      {"the client's own address is no suspect",
       {{"198.18.0.1", "a", s}, {"198.18.0.1", "b", s}},
       {true, false},
       Localisation{{Suspect{"a", 1, 1, 0, 1}}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<bool[]> flags(new bool[c.degraded.size()]);
    for (std::size_t i = 0; i < c.degraded.size(); ++i) flags[i] = c.degraded[i];
    const auto got = ringbuffer::localise(c.paths, std::span<const bool>(flags.get(), c.degraded.size()), excluded);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->suspects, c.want->suspects);
    EXPECT_EQ(got->healthy_passes_all, c.want->healthy_passes_all);
  }
  EXPECT_EQ(ringbuffer::suspect_message(Suspect{"198.18.2.2", 5, 5, 0, 11}),
            "suspect hop 198.18.2.2: on the path of 5 of 5 degraded flows and 0 of 11 healthy flows");
}

// Three traced flows over two routers, of which flow 2 loses every Tracer: its router is the
// suspect while it is degraded, in a WARN line and a "suspect" record, and is cleared when the
// flow recovers.
class TracedReport : public echovane::testing::LogCapture {
 protected:
  std::vector<std::shared_ptr<ringbuffer::ClientSessionCounters>> sessions = {
      std::make_shared<ringbuffer::ClientSessionCounters>(), std::make_shared<ringbuffer::ClientSessionCounters>(),
      std::make_shared<ringbuffer::ClientSessionCounters>()};
  std::vector<std::shared_ptr<FlowPath>> paths = {std::make_shared<FlowPath>(), std::make_shared<FlowPath>(),
                                                  std::make_shared<FlowPath>()};
  ClientReport report{sessions,
                      {},
                      std::string("lab"),
                      {},
                      {},
                      {{40001, 9000, "198.18.0.1:40001", "198.19.0.1:9000"},
                       {40002, 9001, "198.18.0.1:40002", "198.19.0.1:9001"},
                       {40003, 9000, "198.18.0.1:40003", "198.19.0.1:9000"}}};

  void SetUp() override {
    LogCapture::SetUp();
    report.trace_paths(paths);
    paths[0]->hops = {"198.18.1.2", "198.19.0.1"};
    paths[1]->hops = {"198.18.2.2", "198.19.0.1"};
    paths[2]->hops = {"198.18.1.2", "198.19.0.1"};
    paths[2]->changes = 1;
  }

  std::vector<echovane::testing::Rendered> tick(bool flow2_loses) {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      ringbuffer::bump(sessions[i]->sent, 20);
      ringbuffer::bump(i == 1 && flow2_loses ? sessions[i]->lost : sessions[i]->received, 20);
    }
    return echovane::testing::take_and_render(report, report::Event::Stat);
  }
};

TEST_F(TracedReport, SuspectRecordsWarnAndClear) {
  (void)tick(true);
  const auto second = tick(true);
  ASSERT_EQ(second.size(), 2u);
  const auto& group = second[1];
  ASSERT_EQ(group.json.size(), 4u);
  EXPECT_NE(group.json[0].find("\"path\":[\"198.18.1.2\",\"198.19.0.1\"],\"path_changes\":0,"), std::string::npos)
      << group.json[0];
  EXPECT_NE(group.json[2].find("\"path_changes\":1,"), std::string::npos) << group.json[2];
  EXPECT_EQ(group.json[3],
            "{\"degraded_flows\":1,\"degraded_total\":1,\"event\":\"suspect\",\"healthy_flows\":0,\"healthy_total\":2,"
            "\"hop\":\"198.18.2.2\",\"tag\":\"lab\",\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\","
            "\"uptime_ms\":1500}");
  // The flow's line ends with its path; the suspect record has no line.
  ASSERT_EQ(group.text.size(), 1u);
  EXPECT_NE(group.text[0].find(" flow 2 40002->9001: "), std::string::npos) << group.text[0];
  EXPECT_NE(group.text[0].find(" path=198.18.2.2>198.19.0.1\n"), std::string::npos) << group.text[0];
  EXPECT_TRUE(paths[1]->retrace.load()) << "a flow flagged degraded is traced again at once";
  EXPECT_FALSE(paths[0]->retrace.load());
  std::string err = cap_.take();
  EXPECT_NE(err.find("WARN echovane::client: suspect hop 198.18.2.2: on the path of 1 of 1 degraded flows and 0 of "
                     "2 healthy flows"),
            std::string::npos)
      << err;

  // Still a suspect: a record every interval, the WARN line once.
  EXPECT_EQ(tick(true)[1].json.size(), 4u);
  EXPECT_EQ(cap_.take().find("suspect hop"), std::string::npos);
  (void)tick(false);
  const auto recovered = tick(false);
  EXPECT_EQ(recovered[1].json.size(), 3u);
  err = cap_.take();
  EXPECT_NE(err.find("INFO echovane::client: suspect hop 198.18.2.2 cleared"), std::string::npos) << err;
}

}  // namespace
