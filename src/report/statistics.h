#pragma once
// The statistics task of either mode: one snapshot's records per interval to the pipeline's
// sinks, and the end when the reporter closes the finish channel.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "report/channel.h"
#include "report/pipeline.h"

namespace echovane::report {

// How far the statistics task has got, shared with the reporter (both on the main context),
// so that a run that stops at a set time first lets every snapshot due by then be published.
struct TickProgress {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;                // the ticks fall on start + k × period
  std::optional<Clock::time_point> last;  // a tick due after this is not published
  Clock::time_point next_due;             // the next tick's due time; max once the task has ended
  asio::steady_timer* waiter = nullptr;   // woken after every tick while set

  void advance(Clock::time_point next) {
    next_due = next;
    if (waiter) waiter->cancel();
  }
};

// Waits, on the main context, until the statistics task reporting to `progress` has dealt with
// every tick due by `t` (or has ended).
asio::awaitable<void> published_through(TickProgress& progress, std::chrono::steady_clock::time_point t);

// Runs on the main context. The first snapshot is taken one `period` after the start (the
// progress's start, or the task's own when there is no progress to report).
asio::awaitable<void> run_statistics(std::shared_ptr<Pipeline> pipeline, std::chrono::steady_clock::duration period,
                                     std::shared_ptr<detail::FinishState> channel,
                                     std::shared_ptr<TickProgress> progress = nullptr);

}  // namespace echovane::report
