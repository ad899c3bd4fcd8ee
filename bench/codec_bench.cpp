// Tracer encode and decode, portable and AVX2, on a rotating set of records so that the
// compiler cannot fold the work away. Reproduce with:
//   cmake -S . -B build/logging-release -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/logging-release
//   --target codec_bench build/logging-release/bench/codec_bench
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "tracer/tracer.h"

namespace {

using echovane::tracer::Bytes;
using echovane::tracer::kTracerSize;
using echovane::tracer::Tracer;

// With 256 records the mask is 255, so iteration 255 reads the last record and iteration 256 wraps
// to index 0. A size such as 300 would give mask 299, which skips some records.
constexpr std::size_t kRecords = 256;  // a power of two: index with a mask

std::vector<Tracer> records() {
  // The fixed seed makes every call return the same records, so the encode and decode benchmarks
  // work on the same data in every run.
  std::mt19937_64 rng(1);
  std::vector<Tracer> v(kRecords);
  for (auto& t : v) {
    // Braced initialisers are evaluated left to right, which fixes which draw lands in which
    // field. The casts keep the low 16 bits of a 64-bit draw.
    t = Tracer{rng(), rng(), rng(), static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()), 0};
  }
  return v;
}

std::vector<std::array<std::uint8_t, kTracerSize>> wire() {
  const auto recs = records();
  std::vector<std::array<std::uint8_t, kTracerSize>> v(kRecords);
  // The portable encoder fills the buffers for every decode benchmark, so all decoders read
  // identical bytes and the setup needs no AVX2.
  for (std::size_t i = 0; i < kRecords; ++i) echovane::tracer::scalar::encode(recs[i], v[i]);
  return v;
}

// The codec is a template argument rather than a runtime pointer, so each instantiation calls its
// function directly and the compiler may inline it.
template <void (*Encode)(const Tracer&, Bytes) noexcept>
void BM_Encode(benchmark::State& state) {
  const auto recs = records();
  alignas(32) std::array<std::uint8_t, kTracerSize> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    Encode(recs[i++ & (kRecords - 1)], out);
    // Nothing reads the buffer afterwards, so these two calls make the compiler treat it as used
    // and complete its stores in each iteration.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTracerSize));
}

template <Tracer (*Decode)(const std::uint8_t*) noexcept>
void BM_Decode(benchmark::State& state) {
  const auto bufs = wire();
  std::size_t i = 0;
  for (auto _ : state) {
    // Only a pointer is passed, so the decoder relies on each buffer holding kTracerSize bytes;
    // the dispatching decode takes the whole array instead.
    Tracer t = Decode(bufs[i++ & (kRecords - 1)].data());
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTracerSize));
}

// The dispatching entry points the sessions call, including the length check and the cached
// processor test.
void BM_EncodeDispatch(benchmark::State& state) {
  const auto recs = records();
  std::array<std::uint8_t, kTracerSize> out{};
  std::size_t i = 0;
  for (auto _ : state) {
    echovane::tracer::encode(recs[i++ & (kRecords - 1)], out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeDispatch(benchmark::State& state) {
  const auto bufs = wire();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = echovane::tracer::decode(bufs[i++ & (kRecords - 1)]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void RequireAvx2(benchmark::State& state) {
  // SkipWithError marks the run as failed but does not leave the function, so each caller must
  // test error_occurred() and return before the benchmark proper.
  if (!echovane::tracer::has_avx2()) state.SkipWithError("processor without AVX2");
}

template <void (*Encode)(const Tracer&, Bytes) noexcept>
void BM_EncodeAvx2(benchmark::State& state) {
  RequireAvx2(state);
  if (state.error_occurred()) return;
  BM_Encode<Encode>(state);
}

template <Tracer (*Decode)(const std::uint8_t*) noexcept>
void BM_DecodeAvx2(benchmark::State& state) {
  RequireAvx2(state);
  if (state.error_occurred()) return;
  BM_Decode<Decode>(state);
}

BENCHMARK(BM_Encode<echovane::tracer::scalar::encode>)->Name("encode/scalar");
BENCHMARK(BM_EncodeAvx2<echovane::tracer::avx2::encode>)->Name("encode/avx2");
BENCHMARK(BM_EncodeDispatch)->Name("encode/dispatch");
BENCHMARK(BM_Decode<echovane::tracer::scalar::decode>)->Name("decode/scalar");
BENCHMARK(BM_DecodeAvx2<echovane::tracer::avx2::decode>)->Name("decode/avx2");
BENCHMARK(BM_DecodeDispatch)->Name("decode/dispatch");

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext(
      "reproduce",
      "cmake -S . -B build/logging-release -G Ninja -DCMAKE_BUILD_TYPE=Release && "
      "cmake --build build/logging-release --target codec_bench && build/logging-release/bench/codec_bench");
  // Recorded with the results, so the dispatch figures can be read against the mode in force.
  benchmark::AddCustomContext("dispatch_mode", echovane::tracer::dispatch_mode());
  // Initialize removes the flags it recognises from argv, so the check after it sees only the
  // leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
