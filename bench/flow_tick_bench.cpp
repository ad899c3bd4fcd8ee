// What one statistics tick of a --per-flow client costs with 1 000 sessions: the client's
// report reads every session, runs the verdict and writes the interval record with the 1 000
// flow records (JSON, as the collector and `-o json` get them) and the lines of the flows
// worth a look. The interval is a second at the least, so a tick must stay far below that for
// the records to keep flowing.
//
// Reproduce: cmake --preset release && cmake --build build/release --target flow_tick_bench &&
//   build/release/bench/flow_tick_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "client/report.h"
#include "report/pipeline.h"
#include "report/sinks.h"

namespace {

using namespace echovane;
using namespace echovane::client;
using namespace echovane::ringbuffer;

// `n` sessions over 32 server ports and their report; advance() is one interval of traffic:
// 32 Tracers each, one flow losing all of them.
struct Client {
  std::vector<std::shared_ptr<ClientSessionCounters>> sessions;
  std::unique_ptr<ClientReport> report;
  explicit Client(std::size_t n) {
    std::vector<FlowIdentity> flows;
    for (std::size_t i = 0; i < n; ++i) {
      sessions.push_back(std::make_shared<ClientSessionCounters>());
      flows.push_back({static_cast<std::uint16_t>(40000 + i), static_cast<std::uint16_t>(9000 + i % 32)});
    }
    report = std::make_unique<ClientReport>(sessions, std::vector<SessionReading>{}, std::nullopt, DistributionReport{},
                                            ClientStamps{}, flows);
  }
  void advance() {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      ClientSessionCounters& c = *sessions[i];
      bump(c.sent, 32);
      if (i == 7) {
        bump(c.lost, 32);
        continue;
      }
      bump(c.received, 32);
      bump(c.sums.rtt_count, 32);
      bump(c.sums.rtt_sum_ns, 32 * 60'000);
      lower_to(c.extremes.interval_rtt_min_ns, 40'000);
      raise_to(c.extremes.interval_rtt_max_ns, 90'000);
    }
  }
};

void BM_PerFlowTick(benchmark::State& state) {
  Client client(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    client.advance();
    state.ResumeTiming();
    report::Snapshot s;
    s.wall = std::chrono::system_clock::now();
    client.report->take_interval(s);
    const report::Records records = client.report->write(s);
    benchmark::DoNotOptimize(report::collector_texts(records));
    // The lines, as standard output renders them without --output json.
    for (const report::RecordGroup& group : records) {
      for (const report::Record& r : group) benchmark::DoNotOptimize(report::text_line(r));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PerFlowTick)->Arg(32)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
