// What the round-trip distribution costs: finding a bucket, recording one sample in a session's
// histogram, the window's matched-reply path with and without histograms (the difference is
// the per-Tracer cost: one round-trip sample and one delay-variation pair), and the statistics
// task's read of every session's buckets at a tick. Target: recording at most 20 ns.
//
// Reproduce: cmake --preset release && cmake --build build/release --target histogram_bench &&
//   taskset -c 6 build/release/bench/histogram_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ringbuffer/histogram.h"
#include "ringbuffer/ring_buffer.h"

namespace {

using namespace echovane::ringbuffer;

constexpr std::size_t kValues = 4096;  // a power of two: index with a mask

// Round trips as a loaded path gives them: log-normal around 50 µs, a few in the milliseconds.
std::vector<std::uint64_t> round_trips() {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(std::log(50e3), 0.8);
  std::vector<std::uint64_t> v(kValues);
  for (auto& x : v) x = static_cast<std::uint64_t>(d(rng)) + 1;
  return v;
}

void BM_Bucket(benchmark::State& state) {
  const auto v = round_trips();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hist_bucket(v[i++ & (kValues - 1)]));
  state.SetItemsProcessed(state.iterations());
}

void BM_Record(benchmark::State& state) {
  const auto v = round_trips();
  auto h = std::make_unique<LiveHistogram>();
  std::size_t i = 0;
  for (auto _ : state) {
    h->record(v[i++ & (kValues - 1)]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// One send and its matched first reply per iteration, in a window of 4096 slots; range(0) = 1
// attaches a distribution.
void BM_WindowSendAndReply(benchmark::State& state) {
  const auto v = round_trips();
  auto counters = std::make_shared<ClientSessionCounters>();
  auto dist = state.range(0) != 0 ? std::make_shared<SessionDistribution>() : nullptr;
  auto w = std::move(RingBuffer::create(echovane::TimeSpan::from_seconds(1), echovane::Rate::per_second(kValues),
                                        counters, {}, dist))
               .value();
  std::uint64_t s = 1;
  for (auto _ : state) {
    const std::uint64_t sent_at = s * 100'000;
    w.record_sent(s, sent_at);
    w.record_received(s, sent_at + v[s & (kValues - 1)]);
    ++s;
  }
  state.SetItemsProcessed(state.iterations());
}

// The statistics task's tick over range(0) sessions, each holding samples.
void BM_TickRead(benchmark::State& state) {
  const auto v = round_trips();
  DistributionList sessions;
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    auto d = std::make_shared<SessionDistribution>();
    for (std::size_t i = 0; i < 1000; ++i) d->rtt.record(v[(i + static_cast<std::size_t>(k)) & (kValues - 1)]);
    sessions.push_back(d);
  }
  DistributionAccumulator acc(sessions);
  for (auto _ : state) {
    const DistributionSums& s = acc.take();
    benchmark::DoNotOptimize(distribution_figures(s));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Bucket)->Name("bucket");
BENCHMARK(BM_Record)->Name("record");
BENCHMARK(BM_WindowSendAndReply)->Name("window_send_reply/without")->Arg(0);
BENCHMARK(BM_WindowSendAndReply)->Name("window_send_reply/with_histograms")->Arg(1);
BENCHMARK(BM_TickRead)->Name("tick_read/sessions")->Arg(1)->Arg(32)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The host's share of this machine's processor time taken while the benchmark ran (the steal
// column of /proc/stat); above about 5% the figures are not comparable.
struct Steal {
  std::uint64_t steal = 0, total = 0;
};
Steal read_steal() {
  std::ifstream f("/proc/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.find(' ')));
  Steal s;
  std::uint64_t x = 0;
  for (int k = 0; in >> x; ++k) {
    s.total += x;
    if (k == 7) s.steal = x;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("reproduce",
                              "cmake --preset release && cmake --build build/release --target histogram_bench && "
                              "taskset -c 6 build/release/bench/histogram_bench");
  benchmark::AddCustomContext("per_session_bytes", std::to_string(sizeof(SessionDistribution)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Steal before = read_steal();
  benchmark::RunSpecifiedBenchmarks();
  const Steal after = read_steal();
  const double total = static_cast<double>(after.total - before.total);
  std::printf("host steal over the run: %.2f%%\n",
              total > 0 ? 100.0 * static_cast<double>(after.steal - before.steal) / total : 0.0);
  benchmark::Shutdown();
  return 0;
}
