#pragma once
// The owner of a run's reporting: started once the sessions run, finished once they have been
// joined. It holds the statistics task, the finish channel and the optional collector, and
// prints nothing itself (its sinks do).
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/output_format.h"
#include "log/log.h"
#include "post_actor/actor.h"
#include "report/channel.h"
#include "report/pipeline.h"
#include "report/statistics.h"
#include "runtime/runtime.h"
#include "runtime/signal.h"
#include "runtime/task.h"

namespace echovane::report {

struct ReportSetup {
  std::shared_ptr<Mode> mode;
  OutputFormat output = OutputFormat::Pretty;
  std::chrono::steady_clock::duration interval{std::chrono::seconds(1)};
  std::chrono::steady_clock::time_point start;  // the run's start (uptime_ms)
  log::Target target = log::Target::Echovane;   // for the shutdown's log lines
  // Further sinks (the metrics endpoint), after the collector's and before standard output,
  // so that each snapshot is theirs before its line is printed.
  std::vector<std::unique_ptr<Sink>> sinks;
  // Stop this long after the statistics start (as after a stop signal); none = at a signal only.
  std::optional<std::chrono::steady_clock::duration> duration;
  // The sessions drain when the run stops: stopping them is a first cancellation, after which
  // each waits for its replies still due; a second stop signal cancels them again, which ends
  // the wait at once. No interval record is published from the stop on: the final one covers
  // the drain.
  bool drain = false;
};

class Reporter {
 public:
  // Builds the sinks (the collector's first when `publisher` has one, then the setup's, then
  // standard output) and spawns the statistics task on the main context.
  static Reporter start(runtime::Runtime& rt, ReportSetup setup, post_actor::RunPublisher publisher);

  // After the sessions have been joined: the final snapshot's records to every sink (standard
  // output prints the final summary, the collector's sink offers them to the post queue), the
  // channel closed, at most 5 s for the statistics task, then at most 5 s for the post actor to
  // deliver what it still holds.
  asio::awaitable<void> finish();

  // No snapshot due from now on is published.
  void stop_ticks() {
    const auto now = std::chrono::steady_clock::now();
    if (!progress_->last || *progress_->last > now) progress_->last = now;
  }

  // With a duration: when it ends (the statistics' start plus the duration).
  std::optional<std::chrono::steady_clock::time_point> end() const { return progress_->last; }
  // Waits until the statistics task has published every snapshot due by `t` (or has ended).
  asio::awaitable<void> published_through(std::chrono::steady_clock::time_point t) {
    return report::published_through(*progress_, t);
  }

 private:
  Reporter(std::shared_ptr<Pipeline> p, FinishChannel c, runtime::TaskHandle stats,
           std::optional<post_actor::PostActorHandle> actor, log::Target target,
           std::shared_ptr<TickProgress> progress);

  std::shared_ptr<Pipeline> pipeline_;
  FinishChannel channel_;
  runtime::TaskHandle stats_;
  std::optional<post_actor::PostActorHandle> actor_;
  log::Target target_;
  std::shared_ptr<TickProgress> progress_;
};

// How a run logs the end of each of its sessions.
using SessionEndLog = std::function<void(const runtime::JoinResult&)>;

// Stops the sessions by a cancellation, which begins each one's drain, and joins them; a stop
// signal meanwhile cancels them again, which ends every drain at once.
asio::awaitable<void> drain_sessions(runtime::Runtime& rt, runtime::InterruptListener& interrupt, log::Target target,
                                     std::vector<runtime::TaskHandle>& sessions, SessionEndLog on_end);

// The measuring half of a run, once its sessions run, in its phases: the reporter started,
// the wait for the signal or the end of the duration (logged as "stopping {stopping}"), the
// sessions stopped (each end handed to `on_end`), the reporting finished.
asio::awaitable<void> report_until_shutdown(runtime::Runtime& rt, ReportSetup setup, post_actor::RunPublisher publisher,
                                            runtime::InterruptListener& interrupt, std::string_view stopping,
                                            std::vector<runtime::TaskHandle>& sessions, SessionEndLog on_end);

}  // namespace echovane::report
