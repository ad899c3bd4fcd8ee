/*
 * Delivers ticks on a fixed grid: tick() sleeps while the stored deadline is still ahead, then
 * moves it on through following(). A cancelled wait returns before that move, so the same deadline
 * stays due. Calls to tick() must not overlap, since a second would re-arm the shared timer and
 * abort the first one's wait.
 */
#include "runtime/periodic_timer.h"

#include <asio/use_awaitable.hpp>

#include "common/duration.h"
#include "common/nothrow.h"

namespace echovane::runtime {
namespace {

PeriodicTimer::Clock::duration usable(PeriodicTimer::Clock::duration period) noexcept {
  if (period > PeriodicTimer::Clock::duration::zero()) return period;
  return kLongestDuration;
}

}  // namespace

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, Clock::duration period, MissedTicks mode,
                             Clock::time_point start, ArmNext arm)
    : timer_(ex),
      herald_(arm == ArmNext::AtTick ? std::make_unique<asio::steady_timer>(ex) : nullptr),
      start_(start),
      period_(usable(period)),
      mode_(mode),
      next_(start) {}

PeriodicTimer::Clock::time_point PeriodicTimer::following(Clock::time_point start, Clock::duration period,
                                                          Clock::time_point due, Clock::time_point now,
                                                          MissedTicks mode, Clock::duration catch_up) {
  period = usable(period);
  Clock::time_point next = due + period;
  // The oldest point still delivered is the first one after now - catch_up.
  if (mode == MissedTicks::Skip && next <= now - catch_up) {
    // Counting from start keeps the result on the grid. With start 0, period 10, catch_up 0, due
    // 10 and now 35, k is 35 / 10 + 1 = 4, so next is 40, not 20.
    const auto k = (now - catch_up - start) / period + 1;
    next = start + k * period;
  }
  return next;
}

asio::awaitable<std::error_code> PeriodicTimer::tick() {
  if (next_ > Clock::now()) {
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(runtime::use_nothrow);
    if (ec) co_return ec;
  }
  next_ = following(start_, period_, next_, Clock::now(), mode_, catch_up_);
  if (herald_) {
    // Setting the expiry cancels a herald wait still pending, which the empty handler absorbs.
    herald_->expires_at(next_);
    herald_->async_wait([](const std::error_code&) {});
  }
  co_return std::error_code{};
}

}  // namespace echovane::runtime
