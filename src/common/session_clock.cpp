#include "common/session_clock.h"

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define ECHOVANE_HAVE_X86 1
#else
#define ECHOVANE_HAVE_X86 0
#endif

namespace echovane {
namespace {

// The only processor-specific code: feature test and counter read.
#if ECHOVANE_HAVE_X86
bool cpu_has_invariant_tsc_and_rdtscp() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool rdtscp = (edx >> 27) & 1u;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool invariant = (edx >> 8) & 1u;
  return rdtscp && invariant;
}

inline std::uint64_t read_tsc() noexcept {
  unsigned aux = 0;
  return __rdtscp(&aux);
}
#else
bool cpu_has_invariant_tsc_and_rdtscp() noexcept { return false; }
inline std::uint64_t read_tsc() noexcept { return 0; }
#endif

// A (TSC, monotonic) pair read as close together as possible: the tightest of a few tries,
// so a preemption between the two reads does not skew the calibration.
struct Pair {
  std::uint64_t tsc;
  std::uint64_t ns;
};

Pair read_pair() noexcept {
  Pair best{0, 0};
  std::uint64_t best_gap = ~std::uint64_t{0};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t before = read_tsc();
    const std::uint64_t ns = monotonic_ns();
    const std::uint64_t after = read_tsc();
    if (after - before < best_gap) {
      best_gap = after - before;
      best = Pair{before + (after - before) / 2, ns};
    }
  }
  return best;
}

}  // namespace

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool SessionClock::tsc_usable() noexcept {
  static const bool usable = cpu_has_invariant_tsc_and_rdtscp();
  return usable;
}

SessionClock SessionClock::calibrate_tsc(unsigned calibrate_ms) {
  if (!tsc_usable()) return monotonic();
  const Pair a = read_pair();
  const timespec pause{0, static_cast<long>(calibrate_ms) * 1'000'000L};
  nanosleep(&pause, nullptr);
  const Pair b = read_pair();
  const std::uint64_t ticks = b.tsc - a.tsc;
  const std::uint64_t ns = b.ns - a.ns;
  if (b.tsc <= a.tsc || ns == 0) return monotonic();
  // ns per tick as a 32.32 fixed-point factor; a counter of 250 MHz or more keeps it well
  // inside 64 bits, and the 128-bit product in to_ns never overflows.
  constexpr std::uint32_t kShift = 32;
  const Uint128 mult = (static_cast<Uint128>(ns) << kShift) / ticks;
  if (mult == 0 || mult > ~std::uint64_t{0}) return monotonic();
  return SessionClock(Source::Tsc, TickScale{static_cast<std::uint64_t>(mult), kShift});
}

const SessionClock& SessionClock::process() {
  static const SessionClock clock = tsc_usable() ? calibrate_tsc(20) : monotonic();
  return clock;
}

std::uint64_t SessionClock::now() const noexcept { return source_ == Source::Tsc ? read_tsc() : monotonic_ns(); }

}  // namespace echovane
