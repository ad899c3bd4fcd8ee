#pragma once
// The session clock: the time source for send and receive readings. Where the processor has
// an invariant time-stamp counter and RDTSCP, a reading is a TSC value (a few ns to read, no
// system call) and differences are scaled to nanoseconds with a factor calibrated once per
// process against CLOCK_MONOTONIC; elsewhere a reading is CLOCK_MONOTONIC in nanoseconds.
#include <cstdint>

#include "common/uint128.h"

namespace echovane {

// Converts a difference of two session clock readings to nanoseconds:
// (ticks × mult) >> shift with a 128-bit product. {1, 0} is the identity (monotonic clock).
struct TickScale {
  std::uint64_t mult = 1;
  std::uint32_t shift = 0;

  std::uint64_t to_ns(std::uint64_t ticks) const noexcept {
    const Uint128 ns = (static_cast<Uint128>(ticks) * mult) >> shift;
    return ns > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(ns);
  }
};

class SessionClock {
 public:
  enum class Source { Tsc, Monotonic };

  // The process's clock, chosen and (for the TSC) calibrated on first use; later calls
  // return the same clock at once.
  static const SessionClock& process();
  // CLOCK_MONOTONIC in nanoseconds, for machines without a usable TSC (and for tests).
  static SessionClock monotonic() noexcept { return SessionClock(Source::Monotonic, {}); }
  // True when CPUID reports an invariant TSC and RDTSCP.
  static bool tsc_usable() noexcept;
  // The TSC calibrated now over about `calibrate_ms` milliseconds; the monotonic clock when
  // the TSC is not usable.
  static SessionClock calibrate_tsc(unsigned calibrate_ms);

  std::uint64_t now() const noexcept;
  std::uint64_t to_ns(std::uint64_t ticks) const noexcept { return scale_.to_ns(ticks); }
  TickScale scale() const noexcept { return scale_; }
  Source source() const noexcept { return source_; }
  const char* source_name() const noexcept { return source_ == Source::Tsc ? "tsc" : "monotonic"; }

 private:
  SessionClock(Source s, TickScale scale) : source_(s), scale_(scale) {}

  Source source_;
  TickScale scale_;
};

// CLOCK_MONOTONIC as seconds × 10^9 + nanoseconds.
std::uint64_t monotonic_ns() noexcept;

}  // namespace echovane
