/*
 * Turns session counters into periodic records. Building the state takes a first reading of every
 * session; each tick reads them again and sums both the totals and the growth since the previous
 * reading. The coroutine owns its state, which is passed by value, and waits on a single waiter
 * that yields ticks and final records alike. It returns once that waiter reports closure or
 * cancellation.
 */
#include "server/statistics.h"

#include <asio/this_coro.hpp>

#include "common/duration.h"
#include "common/output.h"
#include "runtime/periodic_timer.h"

namespace echovane::server {

ServerStatsState make_stats_state(std::vector<StatsSession> sessions, std::uint64_t interval_secs,
                                  std::optional<std::string> tag, OutputFormat output,
                                  std::chrono::steady_clock::time_point start) {
  ServerStatsState s;
  s.baseline.reserve(sessions.size());
  // Read before the move below, which leaves `sessions` empty. The baseline matches the sessions
  // index by index, as take_tick expects.
  for (const auto& session : sessions) s.baseline.push_back(read_counters(*session.counters));
  s.sessions = std::move(sessions);
  s.period = duration_from_seconds(interval_secs);
  s.tag = std::move(tag);
  s.output = output;
  s.start = start;
  return s;
}

TickFigures take_tick(ServerStatsState& state) {
  TickFigures f;
  for (std::size_t i = 0; i < state.sessions.size(); ++i) {
    // One reading serves the increase, the totals and the new baseline, so counts that arrive
    // meanwhile fall into the next interval instead of vanishing between two reads.
    const CounterValues now = read_counters(*state.sessions[i].counters);
    f.increases += increase(now, state.baseline[i]);
    f.totals += now;
    state.baseline[i] = now;
  }
  return f;
}

asio::awaitable<void> run_server_statistics(ServerStatsState state,
                                            std::shared_ptr<runtime::detail::FinalRecordState> channel,
                                            std::optional<post_actor::PostQueueSender> post) {
  const auto ex = co_await asio::this_coro::executor;
  runtime::PeriodicTimer timer(ex, state.period, runtime::MissedTicks::Skip);
  // The first tick is due at once; taking it here puts the first line one period from now.
  (void)co_await timer.tick();
  runtime::StatsWaiter waiter(std::move(channel), std::move(timer));

  for (;;) {
    runtime::StatsEvent ev = co_await waiter.next();
    switch (ev.kind) {
      case runtime::StatsEvent::FinalRecord:
        // The run has printed the final summary already; this copy is for the collector only.
        if (post) (void)post->offer(std::move(ev.text));
        break;
      case runtime::StatsEvent::Closed:
      case runtime::StatsEvent::Cancelled:
        // Releasing the sender lets the post actor see the end of its queue.
        post.reset();
        co_return;
      case runtime::StatsEvent::Tick: {
        const TickFigures f = take_tick(state);
        const WallTime wall = std::chrono::system_clock::now();
        const std::uint64_t up = uptime_ms(state.start, std::chrono::steady_clock::now());
        // Built even without a post queue, because JSON output prints the same text; the newline
        // is added only after the offer.
        std::string record = snapshot_json(SnapshotEvent::Stat, wall, state.tag, up, f.totals);
        if (post) post->offer_snapshot(record);
        if (state.output == OutputFormat::Json) {
          record += '\n';
          write_stdout(record);
        } else {
          write_stdout(interval_line(wall, state.tag, f.increases));
        }
        break;
      }
    }
  }
}

}  // namespace echovane::server
