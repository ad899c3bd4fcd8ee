#pragma once
// A periodic timer on a fixed grid start + k × period. The first tick completes at once.
// A period that is not positive (what an overflowed conversion produces) is taken as the
// longest duration instead, so that no caller can make the timer complete at once for ever.
#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>

namespace echovane::runtime {

enum class MissedTicks {
  Skip,   // after falling behind, the next tick is the next grid point after now (no burst;
          // see PeriodicTimer::set_catch_up for the grace a caller may allow)
  Burst,  // every grid point is delivered, late ones at once
};

// Whether a tick arms the reactor for the following deadline as it completes.
//  - Later: the next tick() arms it when it starts waiting.
//  - AtTick: the reactor's clock is set while the caller's work for this tick is still to come.
//    A caller that sends at each tick and then sleeps until the next one spends one system call
//    less between its send and its sleep. On loopback, a reflector woken by the send usually
//    waits on the sender's processor until the sender sleeps, so that call is part of every
//    round trip it measures. It costs one more timer completion per tick.
enum class ArmNext { Later, AtTick };

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTimer(asio::any_io_executor ex, Clock::duration period, MissedTicks mode,
                Clock::time_point start = Clock::now(), ArmNext arm = ArmNext::Later);

  // Waits for the next tick. Returns operation_aborted when the wait was cancelled (by
  // cancel() or by the task's cancellation); the tick is then still due and not consumed.
  asio::awaitable<std::error_code> tick();
  // Wakes a pending tick() with operation_aborted.
  void cancel() { timer_.cancel(); }

  Clock::time_point next_deadline() const noexcept { return next_; }

  // With MissedTicks::Skip: grid points that fell due less than `late` ago are still delivered,
  // at once, one per tick(); only those older than that are skipped. A thread that sleeps
  // between ticks wakes a little after each deadline, by as much as the system takes to run
  // it; at a period of that order an occasional slow wake-up would otherwise skip the tick
  // that fell due meanwhile. The burst is bounded by `late` / period ticks. Zero (the default)
  // skips every point already due.
  void set_catch_up(Clock::duration late) noexcept { catch_up_ = std::max(late, Clock::duration::zero()); }

  // The deadline that follows `due` once it has been served at `now`; with Skip, the points
  // due more than `catch_up` before `now` are skipped.
  static Clock::time_point following(Clock::time_point start, Clock::duration period, Clock::time_point due,
                                     Clock::time_point now, MissedTicks mode,
                                     Clock::duration catch_up = Clock::duration::zero());

 private:
  asio::steady_timer timer_;
  // With ArmNext::AtTick: a wait with no handler of its own on the next deadline. The reactor
  // sets its clock for the earliest wait only, and tick()'s own wait on the same deadline,
  // queued after it, is not earlier, so it leaves the clock alone.
  std::unique_ptr<asio::steady_timer> herald_;
  Clock::time_point start_;
  Clock::duration period_;
  MissedTicks mode_;
  Clock::duration catch_up_ = Clock::duration::zero();
  Clock::time_point next_;
};

}  // namespace echovane::runtime
