// The closing summary (--summary): its layout and its figures, from final records written by the
// client's own report, so that every figure is checked against the record it comes from.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/fleet.h"
#include "client/report.h"
#include "client/summary.h"
#include "report_rig.h"

namespace echovane::client {
namespace {

using ringbuffer::ClientSessionCounters;
using ringbuffer::kNoSample;

struct Flow {
  std::uint64_t sent = 0, received = 0, lost = 0, duplicated = 0, reordered = 0;
  std::uint64_t rtt_min = 0, rtt_avg = 0, rtt_max = 0;
};

// The final records of a run whose sessions ended with `flows`' counters; per-flow records when
// `per_flow`, percentiles when `rtt_samples` is given (each session's round trips). The records'
// kinds are the report's, which therefore lives as long as they do.
struct FinalRun {
  std::unique_ptr<ClientReport> report;
  report::Records records;
};
FinalRun final_run(const std::vector<Flow>& flows, bool per_flow, std::optional<std::string> tag,
                   const std::vector<std::vector<std::uint64_t>>& rtt_samples = {}, std::uint64_t uptime_ms = 10'024) {
  IntervalAccumulator::CountersList counters;
  ringbuffer::DistributionList distributions;
  std::vector<FlowIdentity> identities;
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const Flow& f = flows[i];
    auto c = std::make_shared<ClientSessionCounters>();
    c->sent = f.sent;
    c->received = f.received;
    c->lost = f.lost;
    c->duplicated = f.duplicated;
    c->reordered = f.reordered;
    c->sums.rtt_count = f.rtt_avg == 0 ? 0 : 1;
    c->sums.rtt_sum_ns = f.rtt_avg;
    c->extremes.run_rtt_min_ns = f.rtt_min == 0 ? kNoSample : f.rtt_min;
    c->extremes.run_rtt_max_ns = f.rtt_max;
    counters.push_back(c);
    if (per_flow) identities.push_back({static_cast<std::uint16_t>(40000 + i), static_cast<std::uint16_t>(9000 + i)});
    if (!rtt_samples.empty()) {
      auto d = std::make_shared<ringbuffer::SessionDistribution>();
      for (std::size_t k = 0; k < rtt_samples[i].size(); ++k) {
        d->rtt.record(rtt_samples[i][k]);
        if (k > 0) {
          const std::uint64_t a = rtt_samples[i][k], b = rtt_samples[i][k - 1];
          d->ipdv.record(a > b ? a - b : b - a);
          d->ipdv_sum_ns += a > b ? a - b : b - a;
        }
      }
      distributions.push_back(d);
    }
  }
  FinalRun run;
  run.report = std::make_unique<ClientReport>(counters, std::vector<SessionReading>(counters.size()), std::move(tag),
                                              DistributionReport{distributions, false}, ClientStamps{}, identities);
  run.records = testing::take_and_write(*run.report, report::Event::Final, uptime_ms);
  return run;
}

std::uint64_t total(const report::Record& r, std::string_view key) {
  for (std::size_t i = 0; i < r.kind->table.size(); ++i) {
    if (r.kind->table[i].key == key) return r.totals[i];
  }
  ADD_FAILURE() << "no " << key;
  return 0;
}

TEST(Summary, LayoutAndFiguresOfTheFinalRecord) {
  struct Case {
    const char* name;
    std::vector<Flow> flows;
    bool per_flow;
    std::optional<std::string> tag;
    std::string expected;
  };
  const Flow lossy{.sent = 3209,
                   .received = 3144,
                   .lost = 65,
                   .duplicated = 0,
                   .reordered = 3,
                   .rtt_min = 41'200,
                   .rtt_avg = 80'130,
                   .rtt_max = 1'200'000};
  const Case cases[] = {
      {"one path, tagged",
       {lossy},
       false,
       "lab",
       "--- echovane 127.0.0.1 [lab] ---\n"
       "duration 10.02s\n"
       "tracers 3209 sent, 3144 received, 65 lost (2.03% loss), 0 duplicated, 3 reordered\n"
       "round trip min 41.20µs, avg 80.13µs, max 1.20ms\n"},
      // Loss rounds to the nearest hundredth of a percent: 2 of 3 is 66.67%, not 66.66%.
      {"duplicates count in received",
       {{.sent = 3, .received = 2, .lost = 1, .duplicated = 1, .rtt_min = 500, .rtt_avg = 500, .rtt_max = 500}},
       false,
       std::nullopt,
       "--- echovane 127.0.0.1 ---\n"
       "duration 10.02s\n"
       "tracers 3 sent, 2 received, 1 lost (33.33% loss), 1 duplicated, 0 reordered\n"
       "round trip min 500.00ns, avg 500.00ns, max 500.00ns\n"},
      {"no reply at all",
       {{.sent = 3, .lost = 2}, {.sent = 0}},
       false,
       std::nullopt,
       "--- echovane 127.0.0.1 ---\n"
       "duration 10.02s\n"
       "tracers 3 sent, 0 received, 2 lost (66.67% loss), 0 duplicated, 0 reordered\n"
       "round trip no replies\n"},
      {"nothing sent",
       {{}},
       false,
       std::nullopt,
       "--- echovane 127.0.0.1 ---\n"
       "duration 10.02s\n"
       "tracers 0 sent, 0 received, 0 lost (0.00% loss), 0 duplicated, 0 reordered\n"
       "round trip no replies\n"},
      // The worst three by loss, highest first and on a tie the lower session; a flow without
      // loss is never among them. By delay, the average without percentiles.
      {"flows",
       {{.sent = 100, .received = 99, .lost = 1, .rtt_min = 10'000, .rtt_avg = 20'000, .rtt_max = 30'000},
        {.sent = 100, .received = 100, .rtt_min = 10'000, .rtt_avg = 90'000, .rtt_max = 95'000},
        {.sent = 100, .received = 90, .lost = 10, .rtt_min = 10'000, .rtt_avg = 30'000, .rtt_max = 40'000},
        {.sent = 200, .received = 180, .lost = 20, .rtt_min = 10'000, .rtt_avg = 40'000, .rtt_max = 50'000},
        {.sent = 100, .received = 99, .lost = 1, .rtt_min = 10'000, .rtt_avg = 15'000, .rtt_max = 20'000}},
       true,
       std::nullopt,
       "--- echovane 127.0.0.1 ---\n"
       "duration 10.02s\n"
       "tracers 600 sent, 568 received, 32 lost (5.33% loss), 0 duplicated, 0 reordered\n"
       "round trip min 10.00µs, avg 39.00µs, max 95.00µs\n"
       "worst loss flow 3 40002->9002 10.00%, flow 4 40003->9003 10.00%, flow 1 40000->9000 1.00%\n"
       "worst avg flow 2 40001->9001 90.00µs, flow 4 40003->9003 40.00µs, flow 3 40002->9002 30.00µs\n"},
      {"flows without loss",
       {{.sent = 10, .received = 10, .rtt_min = 1'000, .rtt_avg = 1'000, .rtt_max = 1'000}},
       true,
       std::nullopt,
       "--- echovane 127.0.0.1 ---\n"
       "duration 10.02s\n"
       "tracers 10 sent, 10 received, 0 lost (0.00% loss), 0 duplicated, 0 reordered\n"
       "round trip min 1.00µs, avg 1.00µs, max 1.00µs\n"
       "worst loss none\n"
       "worst avg flow 1 40000->9000 1.00µs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalRun run = final_run(c.flows, c.per_flow, c.tag);
    const std::string text = summary_text(run.records, {"127.0.0.1", false});
    EXPECT_EQ(text, c.expected);
  }
}

// With percentiles, p50 and p99 join the round trip and the delay variation has its line: the
// figures are the final record's own (the histogram's, not the samples').
TEST(Summary, PercentilesAndDelayVariationAreTheRecordsFigures) {
  const std::vector<Flow> flows = {
      {.sent = 4, .received = 4, .rtt_min = 100'000, .rtt_avg = 175'000, .rtt_max = 300'000},
      {.sent = 4, .received = 4, .rtt_min = 100'000, .rtt_avg = 110'000, .rtt_max = 120'000}};
  const FinalRun run = final_run(flows, true, std::nullopt,
                                 {{100'000, 150'000, 150'000, 300'000}, {100'000, 110'000, 110'000, 120'000}});
  const report::Records& records = run.records;
  const report::Record& own = records.at(0).at(0);
  const auto rt = [&own](std::string_view key) { return report::round_trip_text(total(own, key)); };
  const auto flow_p50 = [&records](std::size_t i) {
    return report::round_trip_text(total(records.at(1).at(i), "rtt_p50_ns"));
  };
  ASSERT_NE(total(own, "jitter_ns"), 0u);
  EXPECT_EQ(summary_text(records, {"::1", false}),
            "--- echovane ::1 ---\n"
            "duration 10.02s\n"
            "tracers 8 sent, 8 received, 0 lost (0.00% loss), 0 duplicated, 0 reordered\n"
            "round trip min " +
                rt("rtt_min_ns") + ", avg " + rt("rtt_avg_ns") + ", p50 " + rt("rtt_p50_ns") + ", p99 " +
                rt("rtt_p99_ns") + ", max " + rt("rtt_max_ns") + "\n" + "delay variation ipdv p50 " +
                rt("ipdv_p50_ns") + ", ipdv p99 " + rt("ipdv_p99_ns") + ", jitter " + rt("jitter_ns") + "\n" +
                "worst loss none\n" + "worst p50 flow 1 40000->9000 " + flow_p50(0) + ", flow 2 40001->9001 " +
                flow_p50(1) + "\n");
}

// Colour only when asked for (standard error is a terminal): a bold heading and the loss in red,
// or green without loss; otherwise no escape at all.
TEST(Summary, ColourOnlyWhenAskedFor) {
  const FinalRun lossy_run = final_run({{.sent = 10, .received = 9, .lost = 1}}, false, std::nullopt);
  const report::Records& lossy = lossy_run.records;
  const std::string coloured = summary_text(lossy, {"h", true});
  EXPECT_NE(coloured.find("\x1b[1m--- echovane h ---\x1b[0m\n"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[31m1 lost (10.00% loss)\x1b[0m"), std::string::npos) << coloured;
  const FinalRun clean = final_run({{.sent = 10, .received = 10}}, false, std::nullopt);
  EXPECT_NE(summary_text(clean.records, {"h", true}).find("\x1b[32m0 lost (0.00% loss)\x1b[0m"), std::string::npos);
  EXPECT_EQ(summary_text(lossy, {"h", false}).find('\x1b'), std::string::npos);
}

// With the reflector's report, a line of the loss split by direction (shares of the Tracers
// sent) and the turnaround; with --one-way, one of the one-way delays, signed. Neither appears
// for a plain server, whose records have no such figures.
TEST(Summary, ReflectorLinesWithTheExtendedReport) {
  struct Case {
    const char* name;
    bool one_way;
    bool plain;
    std::string expected;
  };
  const std::string head =
      "--- echovane 127.0.0.1 ---\n"
      "duration 10.02s\n"
      "tracers 3200 sent, 3135 received, 65 lost (2.03% loss), 0 duplicated, 0 reordered\n"
      "round trip min 40.00µs, avg 80.00µs, max 1.20ms\n";
  const Case cases[] = {
      {"extended", false, false,
       head + "reflector lost 60 up (1.88%), 5 down (0.16%), turnaround avg 12.50µs, max 310.00µs\n"},
      {"one-way", true, false,
       head + "reflector lost 60 up (1.88%), 5 down (0.16%), turnaround avg 12.50µs, max 310.00µs\n"
              "one way avg 70.00µs up, -2.50µs down\n"},
      {"plain server", true, true, head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = std::make_shared<ClientSessionCounters>();
    k->sent = 3200;
    k->received = 3135;
    k->lost = 65;
    k->lost_forward = 60;
    k->lost_reverse = 5;
    k->sums.rtt_count = 2;
    k->sums.rtt_sum_ns = 160'000;
    k->extremes.run_rtt_min_ns = 40'000;
    k->extremes.run_rtt_max_ns = 1'200'000;
    k->extended.count = 2;
    k->extended.turnaround_sum_ns = 25'000;
    k->extended.run_turnaround_max_ns = 310'000;
    k->extended.owd_count = 2;
    k->extended.owd_forward_sum_ns = 140'000;
    k->extended.owd_reverse_sum_ns = static_cast<std::uint64_t>(std::int64_t{-5'000});
    auto run = std::make_shared<ExtendedRun>();
    run->one_way = c.one_way;
    if (c.plain) run->turn_plain();
    ClientReport report({k}, std::vector<SessionReading>(1), std::nullopt, {}, {}, {}, run);
    const report::Records records = testing::take_and_write(report, report::Event::Final, 10'024);
    EXPECT_EQ(summary_text(records, {"127.0.0.1", false}), c.expected);
  }
}

// A run of many targets: one block per target, headed by the target (and its name) its
// records carry, then one line that adds up their Tracers. A target's final records may come
// at a tick of their own (it left the targets file), after which they are gone.
TEST(Summary, OneBlockPerTargetThenOneLineForAll) {
  FinalRun a = final_run({{100, 98, 2, 0, 1, 40'000, 50'000, 90'000}}, false, "lab");
  FinalRun b = final_run({{300, 300, 0, 0, 0, 20'000, 30'000, 70'000}}, false, "lab");
  FinalRun silent = final_run({{50, 0, 50, 0, 0, 0, 0, 0}}, false, "lab");
  label_target_records(a.records, {"192.0.2.7:9000", "192.0.2.1", "rack-a", nullptr});
  label_target_records(b.records, {"[2001:db8::9]:9000", "2001:db8::1", std::nullopt, nullptr});
  label_target_records(silent.records, {"192.0.2.8:9000", "192.0.2.1", std::nullopt, nullptr});
  TargetSummaries summaries(false);
  summaries.add(a.records);
  a.report.reset();  // the first target left the run: its block is written already
  summaries.add(b.records);
  summaries.add(silent.records);
  EXPECT_EQ(summaries.text(),
            "--- echovane 192.0.2.7:9000 (rack-a) [lab] ---\n"
            "duration 10.02s\n"
            "tracers 100 sent, 98 received, 2 lost (2.00% loss), 0 duplicated, 1 reordered\n"
            "round trip min 40.00µs, avg 50.00µs, max 90.00µs\n"
            "--- echovane [2001:db8::9]:9000 [lab] ---\n"
            "duration 10.02s\n"
            "tracers 300 sent, 300 received, 0 lost (0.00% loss), 0 duplicated, 0 reordered\n"
            "round trip min 20.00µs, avg 30.00µs, max 70.00µs\n"
            "--- echovane 192.0.2.8:9000 [lab] ---\n"
            "duration 10.02s\n"
            "tracers 50 sent, 0 received, 50 lost (100.00% loss), 0 duplicated, 0 reordered\n"
            "round trip no replies\n"
            "all 3 targets: tracers 450 sent, 398 received, 52 lost (11.56% loss), 0 duplicated, 1 reordered; "
            "round trip min 20.00µs, max 90.00µs\n");
}

}  // namespace
}  // namespace echovane::client
