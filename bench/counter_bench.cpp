// What one counter update costs on the per-datagram path: the single-writer relaxed load and
// store that sessions use, against the locked read-modify-write it replaced. Five updates per
// datagram is what a reflected Tracer costs the server and the client together.
//   build/release/bench/counter_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "common/counter.h"
#include "server/counters.h"

namespace {

void locked_add(std::atomic<std::uint64_t>& c, std::uint64_t by = 1) noexcept {
  c.fetch_add(by, std::memory_order_relaxed);
}

template <void (*Update)(std::atomic<std::uint64_t>&, std::uint64_t)>
void FiveUpdatesPerDatagram(benchmark::State& state) {
  echovane::server::ServerSessionCounters c;
  for (auto _ : state) {
    Update(c.packets_received, 1);
    Update(c.packets_sent, 1);
    Update(c.packets_received, 1);
    Update(c.packets_sent, 1);
    Update(c.invalid_key, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(c.packets_received.load(std::memory_order_relaxed));
}

void relaxed_store(std::atomic<std::uint64_t>& c, std::uint64_t by) noexcept { echovane::bump(c, by); }

BENCHMARK(FiveUpdatesPerDatagram<relaxed_store>)->Name("five_updates/relaxed_load_store");
BENCHMARK(FiveUpdatesPerDatagram<locked_add>)->Name("five_updates/locked_fetch_add");

}  // namespace

BENCHMARK_MAIN();
