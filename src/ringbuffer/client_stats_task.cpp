/*
 * Turns timer ticks into printed client statistics, with one waiter as the only point where the
 * loop suspends. A tick takes the interval's figures and writes them out, a final record goes to
 * the post queue alone, and a closed or cancelled event ends the coroutine. The first tick has to
 * be consumed before the timer moves into the waiter.
 */
#include "ringbuffer/client_stats_task.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/output.h"
#include "common/time_text.h"
#include "runtime/periodic_timer.h"

namespace echovane::ringbuffer {

asio::awaitable<void> run_client_stats(ClientStatsInput in) {
  IntervalAccumulator acc(std::move(in.sessions), std::move(in.baseline));
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, in.interval, runtime::MissedTicks::Skip);
  // The first tick is immediate; consuming it puts the first snapshot one interval away.
  if (co_await timer.tick()) co_return;
  runtime::StatsWaiter waiter(std::move(in.final_records), std::move(timer));

  for (;;) {
    runtime::StatsEvent ev = co_await waiter.next();
    switch (ev.kind) {
      case runtime::StatsEvent::FinalRecord:
        // Already printed by the run; only the collector still needs it. A full queue drops it.
        if (in.post_queue) (void)in.post_queue->offer(std::move(ev.text));
        continue;
      case runtime::StatsEvent::Closed:
      case runtime::StatsEvent::Cancelled:
        co_return;
      case runtime::StatsEvent::Tick:
        break;
    }
    // One call per tick serves both formats: JSON reports the cumulative counters, the text line
    // the delta.
    const IntervalFigures fig = acc.take();
    // This one reading stamps both the record and the text line; uptime uses the steady clock,
    // which wall-clock adjustments do not move.
    const auto now_wall = std::chrono::system_clock::now();
    ClientRecord record;
    record.event = "stat";
    if (in.tag) record.tag = *in.tag;
    record.timestamp = rfc3339_utc_nanos(now_wall);
    record.uptime_ms = uptime_ms(in.start, std::chrono::steady_clock::now());
    record.counters = fig.cumulative;
    record.rtt = fig.rtt;
    std::string json = client_record_json(record);
    // Offered before the newline is appended, so the queue is handed the bare JSON record whatever
    // the output format.
    if (in.post_queue) in.post_queue->offer_snapshot(json);
    if (in.output == OutputFormat::Json) {
      json += '\n';
      write_stdout(json);
    } else {
      write_stdout(fmt::format("{} {}\n", local_time_millis(now_wall),
                               interval_text_body(in.tag, fig.delta, fig.rtt)));
    }
  }
}

}  // namespace echovane::ringbuffer
