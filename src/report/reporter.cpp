/*
 * Carries a run's reporting from start to shutdown: it assembles the sinks, spawns the statistics
 * task, waits for a stop signal or the end of the set duration, ends the sessions and then
 * publishes the final snapshot. The reporter and the statistics task share the pipeline, the
 * finish channel's state and the tick progress through shared pointers. The sessions have to be
 * joined before finish(), because that is where the final figures are taken.
 */
#include "report/reporter.h"

#include "report/sinks.h"
#include "report/statistics.h"

namespace echovane::report {

using namespace std::chrono_literals;

Reporter::Reporter(std::shared_ptr<Pipeline> p, FinishChannel c, runtime::TaskHandle stats,
                   std::optional<post_actor::PostActorHandle> actor, log::Target target,
                   std::shared_ptr<TickProgress> progress)
    : pipeline_(std::move(p)),
      channel_(std::move(c)),
      stats_(std::move(stats)),
      actor_(std::move(actor)),
      target_(target),
      progress_(std::move(progress)) {}

Reporter Reporter::start(runtime::Runtime& rt, ReportSetup setup, post_actor::RunPublisher publisher) {
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->mode = std::move(setup.mode);
  pipeline->start = setup.start;
  if (publisher.sender) pipeline->sinks.push_back(std::make_unique<CollectorSink>(std::move(*publisher.sender)));
  for (auto& sink : setup.sinks) pipeline->sinks.push_back(std::move(sink));
  pipeline->sinks.push_back(std::make_unique<StdoutSink>(setup.output));
  FinishChannel channel = make_finish_channel();
  auto progress = std::make_shared<TickProgress>();
  progress->start = std::chrono::steady_clock::now();
  // Set before the task is spawned, as each tick is compared with it. With a 1 s interval and a 10
  // s duration, the tick due at exactly start + 10 s still counts.
  if (setup.duration) progress->last = progress->start + *setup.duration;
  runtime::TaskHandle stats = runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(),
                                             run_statistics(pipeline, setup.interval, channel.state, progress));
  // The pipeline and the channel are moved only now: the spawn above needed its own copies of both
  // pointers.
  return Reporter(std::move(pipeline), std::move(channel), std::move(stats), std::move(publisher.handle), setup.target,
                  std::move(progress));
}

asio::awaitable<void> Reporter::finish() {
  Snapshot final_snapshot = pipeline_->stamped(Event::Final);
  pipeline_->mode->take_final(final_snapshot);
  pipeline_->publish(final_snapshot);
  // Only after the final publish: closing ends the statistics task's loop, and the task then
  // closes every sink, after which the collector's sink ignores what it is given.
  channel_.sender.close();
  if (co_await stats_.join_for(5s)) {
    log::emit(log::Level::Debug, target_, "Aggregator drained successfully");
  } else {
    log::emit(log::Level::Warn, target_, "Aggregator drain timed out after 5s");
  }
  // Comes after the task's join, since it is the task that makes the collector's sink release its
  // sender.
  if (actor_) (void)co_await actor_->wait_idle(5s);
}

asio::awaitable<void> drain_sessions(runtime::Runtime& rt, runtime::InterruptListener& interrupt, log::Target target,
                                     std::vector<runtime::TaskHandle>& sessions, SessionEndLog on_end) {
  log::emit(log::Level::Info, target, "Waiting for the replies still due");
  for (auto& t : sessions) t.cancel();
  // Copies of the handles: the watcher may outlive this frame by a turn of the main context.
  auto cut = [](runtime::InterruptListener& listener, std::vector<runtime::TaskHandle> tasks,
                log::Target where) -> asio::awaitable<void> {
    if (!co_await listener.wait_drain_cut()) co_return;
    log::emit(log::Level::Info, where, "Second stop signal received, ending the wait for replies");
    for (auto& t : tasks) t.cancel();
  };
  // The lambda captures nothing and takes its data as parameters, because a coroutine frame keeps
  // its parameters but not the captures of its lambda.
  runtime::TaskHandle watcher =
      runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(), cut(interrupt, sessions, target));
  // Joined in list order, so `on_end` sees the sessions in that order and not in the order in
  // which they ended.
  for (auto& t : sessions) on_end(co_await t.join());
  // Without a second signal the watcher is still suspended in wait_drain_cut(), so this has to
  // precede its join.
  interrupt.end_drain();
  (void)co_await watcher.join();
}

asio::awaitable<void> report_until_shutdown(runtime::Runtime& rt, ReportSetup setup, post_actor::RunPublisher publisher,
                                            runtime::InterruptListener& interrupt, std::string_view stopping,
                                            std::vector<runtime::TaskHandle>& sessions, SessionEndLog on_end) {
  // Copied out because `setup` is moved into the reporter below.
  const log::Target target = setup.target;
  const bool drain = setup.drain;
  if (drain) interrupt.drain_on_stop();
  Reporter reporter = Reporter::start(rt, std::move(setup), std::move(publisher));
  const auto end = reporter.end();
  // The snapshot due at the very end is still published, whichever of its tick and the end
  // of the wait fires first.
  if (co_await runtime::wait_for_shutdown(interrupt, target, stopping, end)) co_await reporter.published_through(*end);
  if (drain) {
    // Ticks go on but publish nothing: stopped at 4.3 s of a 10 s run, `last` drops to 4.3 s and
    // the tick due at 5 s is passed over.
    reporter.stop_ticks();
    co_await drain_sessions(rt, interrupt, target, sessions, on_end);
  } else {
    co_await runtime::stop_all(sessions, on_end);
  }
  co_await reporter.finish();
}

}  // namespace echovane::report
