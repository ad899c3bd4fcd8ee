/*
 * Publishes a snapshot per timer tick until the finish channel closes, and lets another coroutine
 * wait for that progress. run_statistics() moves `next_due` on only after dealing with a tick;
 * advance() then cancels the timer on which published_through() sleeps, which makes it check
 * again.
 */
#include "report/statistics.h"

#include <asio/this_coro.hpp>

#include "common/nothrow.h"
#include "runtime/periodic_timer.h"

namespace echovane::report {

asio::awaitable<void> published_through(TickProgress& progress, std::chrono::steady_clock::time_point t) {
  asio::steady_timer wake(co_await asio::this_coro::executor);
  // The progress points at this local timer, so there is room for one waiter at a time and the
  // pointer is cleared before the frame ends.
  progress.waiter = &wake;
  while (progress.next_due <= t) {
    // Never expires by itself; only the cancel in advance() ends the wait.
    wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake.async_wait(use_nothrow);
  }
  progress.waiter = nullptr;
}

asio::awaitable<void> run_statistics(std::shared_ptr<Pipeline> pipeline, std::chrono::steady_clock::duration period,
                                     std::shared_ptr<detail::FinishState> channel,
                                     std::shared_ptr<TickProgress> progress) {
  if (!progress) {
    progress = std::make_shared<TickProgress>();
    progress->start = std::chrono::steady_clock::now();
  }
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, period, runtime::MissedTicks::Skip, progress->start);
  // The first tick is due at once; taking it here puts the first snapshot one period away.
  const bool started = !co_await timer.tick();
  StatsWaiter waiter(std::move(channel), std::move(timer));
  progress->advance(waiter.next_deadline());
  while (started) {
    if (co_await waiter.next() != StatsEvent::Tick) break;  // closed or cancelled
    const auto due = progress->next_due;
    // Compares the due time, not the current time, so a tick handled late is still published.
    if (!progress->last || due <= *progress->last) {
      Snapshot s = pipeline->stamped(Event::Stat);
      pipeline->mode->take_interval(s);
      pipeline->publish(s);
    }
    progress->advance(waiter.next_deadline());
  }
  // Later than any real deadline, so a waiter is released even though no more ticks come.
  progress->advance(std::chrono::steady_clock::time_point::max());
  for (const auto& sink : pipeline->sinks) sink->close();
}

}  // namespace echovane::report
