/*
 * Merges a one-slot mailbox and a periodic timer into one stream of events. The sender fills the
 * slot or sets the closed flag, then cancels the timer wait that next() is suspended on; next()
 * loops and looks at the shared state again. A buffered item is returned before the closure, and
 * both before a tick. No lock guards the state, so both ends must run on one context.
 */
#include "report/channel.h"

#include <asio/this_coro.hpp>

namespace echovane::report {

bool FinalRecordSender::offer(std::vector<std::string> texts) {
  if (!s_ || s_->closed || s_->item) return false;
  s_->item = std::move(texts);
  s_->wake();
  return true;
}

void FinalRecordSender::close() {
  if (!s_ || s_->closed) return;
  s_->closed = true;
  s_->wake();
}

FinalRecordChannel make_final_record_channel() {
  auto s = std::make_shared<detail::FinalRecordState>();
  return FinalRecordChannel{FinalRecordSender(s), s};
}

StatsWaiter::StatsWaiter(std::shared_ptr<detail::FinalRecordState> s, runtime::PeriodicTimer timer)
    : s_(std::move(s)), timer_(std::make_unique<runtime::PeriodicTimer>(std::move(timer))) {}

StatsWaiter::~StatsWaiter() {
  if (s_ && s_->waker == timer_.get()) s_->waker = nullptr;
}

asio::awaitable<StatsEvent> StatsWaiter::next() {
  for (;;) {
    if (s_->item) {
      StatsEvent ev{StatsEvent::FinalRecord, std::move(*s_->item)};
      // Moving the value out leaves the optional engaged; without the reset, offer() would keep
      // refusing.
      s_->item.reset();
      co_return ev;
    }
    if (s_->closed) co_return StatsEvent{StatsEvent::Closed, {}};
    if (tick_pending_) {
      tick_pending_ = false;
      co_return StatsEvent{StatsEvent::Tick, {}};
    }
    s_->waker = timer_.get();
    const std::error_code ec = co_await timer_->tick();
    s_->waker = nullptr;
    if (!ec) {
      // Served after the channel, which may have been filled while the tick fired.
      tick_pending_ = true;
      continue;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return StatsEvent{StatsEvent::Cancelled, {}};
    // Woken by the channel: loop and look at it.
  }
}

}  // namespace echovane::report
