#pragma once
// A periodic timer on a fixed grid start + k × period. The first tick completes at once.
// A period that is not positive (what an overflowed conversion produces) is taken as the
// longest duration instead, so that no caller can make the timer complete at once for ever.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <system_error>

namespace echovane::runtime {

enum class MissedTicks {
  Skip,   // after falling behind, the next tick is the next grid point after now (no burst)
  Burst,  // every grid point is delivered, late ones at once
};

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTimer(asio::any_io_executor ex, Clock::duration period, MissedTicks mode,
                Clock::time_point start = Clock::now());

  // Waits for the next tick. Returns operation_aborted when the wait was cancelled (by
  // cancel() or by the task's cancellation); the tick is then still due and not consumed.
  asio::awaitable<std::error_code> tick();
  // Wakes a pending tick() with operation_aborted.
  void cancel() { timer_.cancel(); }

  Clock::time_point next_deadline() const noexcept { return next_; }

  // The deadline that follows `due` once it has been served at `now`.
  static Clock::time_point following(Clock::time_point start, Clock::duration period,
                                     Clock::time_point due, Clock::time_point now, MissedTicks mode);

 private:
  asio::steady_timer timer_;
  Clock::time_point start_;
  Clock::duration period_;
  MissedTicks mode_;
  Clock::time_point next_;
};

}  // namespace echovane::runtime
