#include "report/statistics.h"

#include <asio/this_coro.hpp>

#include "runtime/periodic_timer.h"

namespace echovane::report {

asio::awaitable<void> run_statistics(std::shared_ptr<Pipeline> pipeline, std::chrono::steady_clock::duration period,
                                     std::shared_ptr<detail::FinalRecordState> channel) {
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, period, runtime::MissedTicks::Skip);
  // The first tick is due at once; taking it here puts the first snapshot one period away.
  const bool started = !co_await timer.tick();
  StatsWaiter waiter(std::move(channel), std::move(timer));
  while (started) {
    StatsEvent ev = co_await waiter.next();
    if (ev.kind == StatsEvent::FinalRecord) {
      for (const auto& sink : pipeline->sinks) sink->forwarded(ev.texts);
      continue;
    }
    if (ev.kind != StatsEvent::Tick) break;  // closed or cancelled
    Snapshot s = pipeline->stamped(Event::Stat);
    pipeline->mode->take_interval(s);
    pipeline->publish(s);
  }
  for (const auto& sink : pipeline->sinks) sink->close();
}

}  // namespace echovane::report
