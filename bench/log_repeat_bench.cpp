// What a failure that repeats with every datagram costs the session that meets it: held back by
// the session's repeat limiter (a clock reading and a look-up among a few slots, no allocation),
// against the ERROR line written for each one, formatted and written to /dev/null, that it
// replaced. Also a limiter whose slots are all taken by other messages, the slowest look-up.
//   build/release/bench/log_repeat_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/os_error.h"
#include "common/output_format.h"
#include "log/log.h"
#include "log/repeat.h"

namespace {

using echovane::log::RepeatLimiter;

// Standard error on /dev/null, with the log at "info", for as long as it lives.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
    echovane::log::Filter f;
    echovane::log::parse_filter("info", f);
    echovane::log::install(f, echovane::OutputFormat::Pretty, false);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

const std::error_code kEperm(EPERM, std::system_category());

// The session's path for one failure: the level check, then the limiter, then a line only when
// it says so (once a second; in a loop of a few million iterations, a handful of lines).
void FailureHeldBack(benchmark::State& state) {
  QuietStderr quiet;
  RepeatLimiter limiter;
  for (auto _ : state) {
    if (!echovane::log::enabled(echovane::log::Level::Error, echovane::log::Target::Client)) continue;
    const auto v = limiter.occurred(0, kEperm, echovane::log::repeat_clock_ns());
    if (v.write) {
      echovane::log::emit(echovane::log::Level::Error, echovane::log::Target::Client, "{}",
                          echovane::log::repeat_text("Session 7 send error: x", v));
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Every slot taken by another message before this one: the look-up scans them all.
void FailureHeldBackFullTable(benchmark::State& state) {
  RepeatLimiter limiter;
  for (int v = 1; v < static_cast<int>(RepeatLimiter::kSlots); ++v) {
    limiter.occurred(1, std::error_code(v, std::system_category()), 0);
  }
  std::uint64_t now = 1;
  for (auto _ : state) benchmark::DoNotOptimize(limiter.occurred(0, kEperm, now++ % 1'000'000));
  state.SetItemsProcessed(state.iterations());
}

// As before: every failure formats its line, with the error's text, and writes it.
void FailureWrittenEachTime(benchmark::State& state) {
  QuietStderr quiet;
  for (auto _ : state) {
    echovane::log::emit(echovane::log::Level::Error, echovane::log::Target::Client, "Session {} {} error: {}", 7,
                        "send", echovane::os_error_text(kEperm));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(FailureHeldBack)->Name("send_failure/held_back_by_limiter");
BENCHMARK(FailureHeldBackFullTable)->Name("send_failure/limiter_full_table_no_clock");
BENCHMARK(FailureWrittenEachTime)->Name("send_failure/line_written_each_time");

}  // namespace
BENCHMARK_MAIN();
