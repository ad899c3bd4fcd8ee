// What a statistics task pays to hand a snapshot to the post actor: one offer and take while
// the collector keeps up, and a rejected offer while it is down.
//
// Reproduce: cmake -S . -B build/post-release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/post-release \
//   --target post_queue_bench && build/post-release/bench/post_queue_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "post_actor/queue.h"

namespace {

using echovane::post_actor::PostQueue;
using echovane::post_actor::PostQueueSender;

// A client snapshot is about 400 bytes of JSON.
const std::string kSnapshot(400, 'x');

// One offer (the producer's copy moved in) and one take by the actor, as when the collector
// keeps up.
void BM_OfferTake(benchmark::State& state) {
  auto q = std::make_shared<PostQueue>(86400);
  PostQueueSender sender(q);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender.offer(kSnapshot));
    auto t = q->wait_take();
    benchmark::DoNotOptimize(t);
    q->finish_one();
  }
}
BENCHMARK(BM_OfferTake);

// Offers into a full queue: the rejection path a down collector puts the statistics task on.
void BM_OfferRejected(benchmark::State& state) {
  auto q = std::make_shared<PostQueue>(1);
  PostQueueSender sender(q);
  (void)sender.offer(kSnapshot);
  for (auto _ : state) benchmark::DoNotOptimize(sender.offer(kSnapshot));
}
BENCHMARK(BM_OfferRejected);

}  // namespace

BENCHMARK_MAIN();
