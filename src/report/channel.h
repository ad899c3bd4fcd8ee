#pragma once
// The finish signal from a run's reporter to its statistics task, both on the main context:
// closing it tells the task to publish no more ticks and end. The final records do not travel
// here; the reporter publishes them to every sink itself, as the task publishes each tick's.
#include <asio/awaitable.hpp>
#include <memory>

#include "runtime/periodic_timer.h"

namespace echovane::report {

namespace detail {
struct FinishState {
  bool closed = false;
  runtime::PeriodicTimer* waker = nullptr;  // the receiver's timer while it waits
  void wake() {
    if (waker) waker->cancel();
  }
};
}  // namespace detail

class FinishSender {
 public:
  explicit FinishSender(std::shared_ptr<detail::FinishState> s) : s_(std::move(s)) {}
  FinishSender(FinishSender&&) = default;
  FinishSender& operator=(FinishSender&&) = default;
  ~FinishSender() { close(); }

  void close();

 private:
  std::shared_ptr<detail::FinishState> s_;
};

// What a statistics task wakes up for.
enum class StatsEvent { Closed, Tick, Cancelled };

// The receiving side, combined with the statistics task's periodic timer so that one wait
// serves both; when both are ready the signal is served first.
class StatsWaiter {
 public:
  StatsWaiter(std::shared_ptr<detail::FinishState> s, runtime::PeriodicTimer timer);
  StatsWaiter(StatsWaiter&&) = default;
  ~StatsWaiter();

  asio::awaitable<StatsEvent> next();
  // When the timer's tick after the last one it delivered is due.
  std::chrono::steady_clock::time_point next_deadline() const noexcept { return timer_->next_deadline(); }

 private:
  std::shared_ptr<detail::FinishState> s_;
  std::unique_ptr<runtime::PeriodicTimer> timer_;
  bool tick_pending_ = false;
};

struct FinishChannel {
  FinishSender sender;
  std::shared_ptr<detail::FinishState> state;  // hand this to the StatsWaiter
};
FinishChannel make_finish_channel();

}  // namespace echovane::report
