#include "report/channel.h"

#include <asio/this_coro.hpp>

namespace echovane::report {

void FinishSender::close() {
  if (!s_ || s_->closed) return;
  s_->closed = true;
  s_->wake();
}

FinishChannel make_finish_channel() {
  auto s = std::make_shared<detail::FinishState>();
  return FinishChannel{FinishSender(s), s};
}

StatsWaiter::StatsWaiter(std::shared_ptr<detail::FinishState> s, runtime::PeriodicTimer timer)
    : s_(std::move(s)), timer_(std::make_unique<runtime::PeriodicTimer>(std::move(timer))) {}

StatsWaiter::~StatsWaiter() {
  if (s_ && s_->waker == timer_.get()) s_->waker = nullptr;
}

asio::awaitable<StatsEvent> StatsWaiter::next() {
  for (;;) {
    if (s_->closed) co_return StatsEvent::Closed;
    if (tick_pending_) {
      tick_pending_ = false;
      co_return StatsEvent::Tick;
    }
    s_->waker = timer_.get();
    const std::error_code ec = co_await timer_->tick();
    s_->waker = nullptr;
    if (!ec) {
      // Served after the signal, which may have been given while the tick fired.
      tick_pending_ = true;
      continue;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return StatsEvent::Cancelled;
    // Woken by the signal: loop and look at it.
  }
}

}  // namespace echovane::report
