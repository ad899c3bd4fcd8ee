/*
 * Exercises task spawning and joining, the periodic timer's grid arithmetic and waits, and the
 * per-thread slice hint on Linux. The asynchronous cases run as coroutines, through
 * Runtime::block_on or run_bounded, and hand back plain result structs that the test bodies then
 * check. Checks stay outside the coroutines because a fatal gtest assertion expands to a plain
 * return, which a coroutine may not contain. Long sleeps and periods of an hour are paired with
 * limits of seconds, so a wait that fails to end shows up as a failed check.
 */
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bounded_run.h"
#include "common/duration.h"
#include "runtime/periodic_timer.h"
#include "runtime/runtime.h"
#include "runtime/scheduling.h"
#include "runtime/task.h"

namespace echovane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::run_bounded;
using testing::sleep_for;

// ---- tasks: spawn, cancel, join ---------------------------------------------------------

asio::awaitable<void> returns_at_once() { co_return; }

// Does not catch the abort that cancelling raises in the wait, so the exception leaves the
// coroutine and the join has to report it as Cancelled rather than Crashed.
asio::awaitable<void> sleeps_an_hour() { co_await sleep_for(1h); }

// Swallows the abort and returns normally. The flag is held by a shared_ptr taken by value, so the
// coroutine frame keeps it alive on the worker whatever the spawning side does.
asio::awaitable<void> returns_when_cancelled(std::shared_ptr<std::atomic<bool>> saw_abort) {
  try {
    co_await sleep_for(1h);
  } catch (const std::system_error& e) {
    // Stays false for another error code, so waking for the wrong reason is noticed too.
    saw_abort->store(e.code() == asio::error::operation_aborted);
  }
}

// Fails only after one suspension, while throws_other_system_error fails before its first; both
// paths must end as Crashed.
asio::awaitable<void> throws_runtime_error() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

asio::awaitable<void> throws_other_system_error() {
  throw std::system_error(std::make_error_code(std::errc::connection_refused), "recv");
  // Never reached, but its presence makes the function a coroutine. Without it the throw would
  // happen in the call itself, while the arguments of spawn are evaluated, and not inside the
  // task.
  co_return;
}

// The name labels a failing check; an empty result means that join_for gave up before the task
// ended.
struct Outcome {
  const char* name;
  std::optional<JoinResult> result;
};

// The order of the push_back calls is the order of the rows in the test's expected table, so a new
// outcome needs a row at the same position there.
asio::awaitable<std::vector<Outcome>> spawn_cancel_join(Runtime& rt) {
  const auto home = rt.main().get_executor();
  auto saw_abort = std::make_shared<std::atomic<bool>>(false);

  TaskHandle normal = spawn(home, rt.next_worker(), next_task_id(), returns_at_once());
  TaskHandle aborted = spawn(home, rt.next_worker(), next_task_id(), sleeps_an_hour());
  TaskHandle graceful = spawn(home, rt.next_worker(), next_task_id(), returns_when_cancelled(saw_abort));
  TaskHandle crashed = spawn(home, rt.next_worker(), next_task_id(), throws_runtime_error());
  TaskHandle other = spawn(home, rt.next_worker(), next_task_id(), throws_other_system_error());

  std::vector<Outcome> out;
  {
    auto r = co_await normal.join_for(5s);
    out.push_back({"normal", r});
  }
  // Cancel right after spawning, as a run does when the interrupt arrives at once: the request
  // must not be lost before the task first waits.
  aborted.cancel();
  // This task must still enter its try block and meet the abort in its sleep. A request that kept
  // the coroutine from starting would leave saw_abort false and fail the last row.
  graceful.cancel();
  {
    auto r = co_await aborted.join_for(5s);
    out.push_back({"aborted", r});
  }
  {
    // The coroutine returns normally here, yet the expected end is Cancelled: a task that stops
    // because it was asked to is not reported as Normal.
    auto r = co_await graceful.join_for(5s);
    out.push_back({"graceful", r});
  }
  {
    auto r = co_await crashed.join_for(5s);
    out.push_back({"crashed", r});
  }
  {
    auto r = co_await other.join_for(5s);
    out.push_back({"other error", r});
  }
  // Cancelling a task that has already ended changes nothing.
  normal.cancel();
  {
    // Joins the same handle a second time, so the stored result has to survive the first join as
    // well as the late cancel.
    auto r = co_await normal.join_for(5s);
    out.push_back({"normal, cancelled late", r});
  }
  // Turns the flag into a row of its own so that the common loop checks it: true becomes Normal,
  // which the table expects, and false becomes Crashed, which fails. It is read after the graceful
  // task was joined, when its store has been made.
  out.push_back({"saw operation_aborted", JoinResult{saw_abort->load() ? TaskEnd::Normal : TaskEnd::Crashed, {}}});
  co_return out;
}

TEST(RuntimeTasks, JoinTellsNormalCancelledAndCrashedApart) {
  Runtime rt(2);
  const std::vector<Outcome> outcomes = rt.block_on(spawn_cancel_join(rt));
  struct Expected {
    TaskEnd end;
    std::string what;
  };
  // One row for each push_back in spawn_cancel_join. The fifth text is how std::system_error
  // builds its message: the given "recv", a colon, and the message of the error code.
  const Expected expected[] = {
      {TaskEnd::Normal, ""},
      {TaskEnd::Cancelled, ""},
      {TaskEnd::Cancelled, ""},
      {TaskEnd::Crashed, "boom"},
      {TaskEnd::Crashed, "recv: Connection refused"},
      {TaskEnd::Normal, ""},
      {TaskEnd::Normal, ""},
  };
  // Fatal, because the loop indexes both arrays with the same i.
  ASSERT_EQ(outcomes.size(), std::size(expected));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(outcomes[i].name);
    ASSERT_TRUE(outcomes[i].result.has_value()) << "task still running after 5 s";
    EXPECT_EQ(outcomes[i].result->end, expected[i].end);
    EXPECT_EQ(outcomes[i].result->what, expected[i].what);
  }
}

// The initial values are the failing ones: no timeout, no time waited, already finished, and no
// result after the cancel. A step that is skipped therefore cannot pass the test.
struct JoinForOutcome {
  bool timed_out = false;
  Clock::duration waited{};
  bool finished_while_running = true;
  std::optional<JoinResult> after_cancel;
};

asio::awaitable<JoinForOutcome> join_for_limit(Runtime& rt) {
  JoinForOutcome out;
  TaskHandle h = spawn(rt.main().get_executor(), rt.next_worker(), next_task_id(), sleeps_an_hour());
  const auto t0 = Clock::now();
  const auto first = co_await h.join_for(50ms);
  out.waited = Clock::now() - t0;
  out.timed_out = !first.has_value();
  // Read before the cancel, since afterwards the task may end at any moment and the answer would
  // say nothing about the timeout.
  out.finished_while_running = h.finished();
  h.cancel();
  // The join that timed out must not use up the handle: this second one has to deliver the result.
  out.after_cancel = co_await h.join_for(5s);
  co_return out;
}

TEST(RuntimeTasks, JoinForGivesUpAtItsLimitAndTheTaskRunsOn) {
  Runtime rt(1);
  const JoinForOutcome out = rt.block_on(join_for_limit(rt));
  EXPECT_TRUE(out.timed_out);
  EXPECT_GE(out.waited, 50ms);
  // The upper bound is loose on purpose: it tells a 50 ms limit from a wait for the task itself,
  // and leaves room for a slow machine.
  EXPECT_LT(out.waited, 5s);
  EXPECT_FALSE(out.finished_while_running);
  ASSERT_TRUE(out.after_cancel.has_value());
  EXPECT_EQ(out.after_cancel->end, TaskEnd::Cancelled);
}

TEST(RuntimeTasks, TaskIdsAreUniqueAcrossThreads) {
  std::vector<std::vector<TaskId>> ids(4);
  std::vector<std::thread> threads;
  // The threads hold references to the inner vectors; these stay valid because ids has its full
  // size from the start and is not resized. Each thread fills only its own vector, so no lock is
  // needed.
  for (auto& v : ids) {
    threads.emplace_back([&v] {
      for (int i = 0; i < 1000; ++i) v.push_back(next_task_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<TaskId> all;
  for (const auto& v : ids) {
    // Within one thread the ids must also rise strictly, which the set below could not show
    // because it sorts them.
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  // 4 threads take 1000 ids each; one id handed out twice would merge in the set and leave 3999.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(0), 0u);
}

// ---- periodic timer -----------------------------------------------------------------------

TEST(PeriodicTimer, FollowingStaysOnTheGrid) {
  // A start other than the clock's zero, so that arithmetic which ignores the grid's origin does
  // not pass by accident when it matters.
  const Clock::time_point s{1000ms};
  struct Case {
    const char* name;
    MissedTicks mode;
    Clock::duration due, now, expected;  // all relative to the grid's start
    Clock::duration catch_up = 0ms;
  };
  // The period is 10 ms. Due at 10 and served at 57, Skip takes the first point after 57, which is
  // 60, while Burst takes 10 + 10 = 20. A catch-up of 20 moves Skip's bound back to 57 - 20 = 37,
  // so 40 is next. The bound itself is excluded: 20 - 10 = 10 gives 20, not 10. Served at 49 for
  // 50, the result is 60, so the same point is not handed out twice.
  const Case cases[] = {
      {"on time", MissedTicks::Skip, 0ms, 3ms, 10ms},
      {"on time, burst", MissedTicks::Burst, 0ms, 3ms, 10ms},
      {"served exactly at the next point", MissedTicks::Skip, 0ms, 10ms, 20ms},
      {"far behind", MissedTicks::Skip, 10ms, 57ms, 60ms},
      {"far behind, burst", MissedTicks::Burst, 10ms, 57ms, 20ms},
      {"served early", MissedTicks::Skip, 50ms, 49ms, 60ms},
      {"late, within the catch-up", MissedTicks::Skip, 0ms, 15ms, 10ms, 10ms},
      {"far behind, beyond the catch-up", MissedTicks::Skip, 10ms, 57ms, 40ms, 20ms},
      {"the point exactly at the catch-up's bound is skipped", MissedTicks::Skip, 0ms, 20ms, 20ms, 10ms},
      {"burst ignores the catch-up", MissedTicks::Burst, 10ms, 57ms, 20ms, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeriodicTimer::following(s, 10ms, s + c.due, s + c.now, c.mode, c.catch_up), s + c.expected);
  }
}

// Both vectors grow together, so index i describes the same tick in each.
struct TickTrace {
  std::vector<Clock::duration> done_at;        // when each tick() returned, since start
  std::vector<Clock::duration> next_deadline;  // next_deadline() after it, since start
};

// Runs up to count ticks on a grid that began `behind` ago and records each one. An error from
// tick() ends the loop early and leaves a shorter trace, which is why callers check the size
// before they index.
asio::awaitable<TickTrace> ticks(MissedTicks mode, Clock::duration period, Clock::duration behind, int count,
                                 ArmNext arm = ArmNext::Later, Clock::duration catch_up = 0ms) {
  const Clock::time_point start = Clock::now() - behind;
  PeriodicTimer timer(co_await asio::this_coro::executor, period, mode, start, arm);
  timer.set_catch_up(catch_up);
  TickTrace trace;
  for (int i = 0; i < count; ++i) {
    const std::error_code ec = co_await timer.tick();
    if (ec) break;
    trace.done_at.push_back(Clock::now() - start);
    // Read after tick() has returned, so this is the deadline of tick i + 1, measured on the same
    // scale as done_at.
    trace.next_deadline.push_back(timer.next_deadline() - start);
  }
  co_return trace;
}

TEST(PeriodicTimer, FirstTickIsImmediate) {
  std::optional<TickTrace> trace;
  ASSERT_TRUE(run_bounded(ticks(MissedTicks::Skip, 1h, 0ms, 1), trace));
  ASSERT_EQ(trace->done_at.size(), 1u);
  EXPECT_LT(trace->done_at[0], 1s);
  // Exact equality is possible because deadlines are computed from the grid's start and not from
  // the moment the tick was served.
  EXPECT_EQ(trace->next_deadline[0], 1h);
}

// The grid started 3.5 s ago with a 1 s period: the points at 0, 1, 2 and 3 s are all overdue.
// Half a period separates "served at once" from "waited for the next point", which holds on a
// loaded machine too.
TEST(PeriodicTimer, SkipServesOneLateTickThenTheNextGridPoint) {
  std::optional<TickTrace> trace;
  ASSERT_TRUE(run_bounded(ticks(MissedTicks::Skip, 1000ms, 3500ms, 2), trace));
  ASSERT_EQ(trace->done_at.size(), 2u);
  EXPECT_LT(trace->done_at[0], 4000ms);
  EXPECT_EQ(trace->next_deadline[0], 4000ms);
  EXPECT_GE(trace->done_at[1], 4000ms);
  EXPECT_EQ(trace->next_deadline[1], 5000ms);
}

// The same grid with a catch-up of 1.5 s: of the overdue points only 3 s is younger than that,
// so it is served at once after the first, and then the timer waits for 4 s.
TEST(PeriodicTimer, SkipWithCatchUpServesThePointsDueWithinItAtOnce) {
  std::optional<TickTrace> trace;
  ASSERT_TRUE(run_bounded(ticks(MissedTicks::Skip, 1000ms, 3500ms, 3, ArmNext::Later, 1500ms), trace));
  ASSERT_EQ(trace->done_at.size(), 3u);
  // The first tick is served at about 3.5 s, so the bound lies at about 3.5 - 1.5 = 2 s. The point
  // at 2 s is not later than that, which leaves 3 s as the next one.
  EXPECT_EQ(trace->next_deadline[0], 3000ms);
  EXPECT_LT(trace->done_at[1], 4000ms);
  EXPECT_EQ(trace->next_deadline[1], 4000ms);
  EXPECT_GE(trace->done_at[2], 4000ms);
  EXPECT_EQ(trace->next_deadline[2], 5000ms);
}

TEST(PeriodicTimer, BurstDeliversEveryLateTickAtOnce) {
  std::optional<TickTrace> trace;
  ASSERT_TRUE(run_bounded(ticks(MissedTicks::Burst, 1000ms, 3500ms, 5), trace));
  ASSERT_EQ(trace->done_at.size(), 5u);
  // The points at 0, 1, 2 and 3 s are served one by one, each moving the deadline by a single
  // period: 1000, 2000, 3000, 4000 ms. The fifth tick is the first that has to wait.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(trace->done_at[i], 4000ms);
    EXPECT_EQ(trace->next_deadline[i], 1000ms * (i + 1));
  }
  EXPECT_GE(trace->done_at[4], 4000ms);
  EXPECT_EQ(trace->next_deadline[4], 5000ms);
}

// A period that overflowed into zero or a negative count must not make every tick due at
// once: the timer takes the longest duration instead.
TEST(PeriodicTimer, NonPositivePeriodIsTheLongestDuration) {
  const Clock::duration periods[] = {Clock::duration::zero(), Clock::duration(-1), -1s, Clock::duration::min()};
  for (const Clock::duration period : periods) {
    SCOPED_TRACE(period.count());
    std::optional<TickTrace> trace;
    ASSERT_TRUE(run_bounded(ticks(MissedTicks::Skip, period, 0ms, 1), trace));
    EXPECT_EQ(trace->next_deadline[0], kLongestDuration);
    const Clock::time_point s{1000ms};
    // Served 5 s after the start, the next point is still one whole period from s. The constant
    // must leave enough room above s for this sum to fit the clock's count.
    EXPECT_EQ(PeriodicTimer::following(s, period, s, s + 5s, MissedTicks::Skip), s + kLongestDuration);
  }
}

// Holds the timer by reference although it is spawned detached. That works because cancelled_tick
// owns the timer and stays suspended in its second tick() until this cancel wakes it.
asio::awaitable<void> cancel_after(PeriodicTimer& timer, Clock::duration d) {
  co_await sleep_for(d);
  timer.cancel();
}

struct CancelOutcome {
  std::error_code first, second;
  Clock::time_point deadline_before, deadline_after;
};

asio::awaitable<CancelOutcome> cancelled_tick(ArmNext arm) {
  const auto ex = co_await asio::this_coro::executor;
  PeriodicTimer timer(ex, 1h, MissedTicks::Skip, Clock::now(), arm);
  CancelOutcome out;
  // Consumes the tick due at the start, which leaves the next deadline an hour away, so the second
  // tick() can return soon only through the cancel.
  out.first = co_await timer.tick();
  out.deadline_before = timer.next_deadline();
  asio::co_spawn(ex, cancel_after(timer, 10ms), asio::detached);
  out.second = co_await timer.tick();
  out.deadline_after = timer.next_deadline();
  co_return out;
}

TEST(PeriodicTimer, CancelWakesTheWaitWithoutConsumingTheTick) {
  for (const ArmNext arm : {ArmNext::Later, ArmNext::AtTick}) {
    SCOPED_TRACE(static_cast<int>(arm));
    std::optional<CancelOutcome> out;
    ASSERT_TRUE(run_bounded(cancelled_tick(arm), out));
    EXPECT_FALSE(out->first);
    EXPECT_EQ(out->second, asio::error::operation_aborted);
    // The cancelled tick remains due at its old time; moving the deadline here would lose a grid
    // point at each cancel.
    EXPECT_EQ(out->deadline_after, out->deadline_before);
  }
}

// The wait armed at each tick for the next deadline has no handler of its own: the ticks must
// still come no earlier than their grid points, in both modes.
TEST(PeriodicTimer, ArmingTheNextDeadlineAtTheTickNeverWakesEarly) {
  for (const MissedTicks mode : {MissedTicks::Skip, MissedTicks::Burst}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::optional<TickTrace> trace;
    ASSERT_TRUE(run_bounded(ticks(mode, 20ms, 0ms, 5, ArmNext::AtTick), trace));
    ASSERT_EQ(trace->done_at.size(), 5u);
    for (std::size_t i = 1; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Compares with the deadline read after the previous tick, which is why the loop begins at
      // 1. Lateness is allowed, as the machine may be loaded, but waking early is not.
      EXPECT_GE(trace->done_at[i], trace->next_deadline[i - 1]);
      EXPECT_GT(trace->next_deadline[i], trace->next_deadline[i - 1]);
    }
  }
}

// ---- scheduler hints ---------------------------------------------------------------------

#ifdef __linux__
struct SchedReading {
  std::uint32_t policy = 0;
  std::int32_t nice = 0;
  std::uint64_t slice = 0;  // 0 where the kernel has no slices of its own for normal threads
};

SchedReading read_sched() {
  // Filled in by the kernel, so the order and widths of the fields are fixed by its interface: 48
  // bytes without padding. The thread id 0 in the call means the calling thread.
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } a{};
  EXPECT_EQ(syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return {a.policy, a.nice, a.runtime};
}

// Each case runs on a thread of its own, so that neither its settings nor the hint stay on the
// test runner's thread.
TEST(Scheduling, ShortSlicesKeepTheThreadsPolicyAndNiceValue) {
  struct Case {
    const char* name;
    int policy;
    int nice;
    bool asks;  // whether the thread's slice is the hint's to change
  };
  const Case cases[] = {
      {"normal", SCHED_OTHER, 0, true},
      {"niced", SCHED_OTHER, 7, true},
      {"batch", SCHED_BATCH, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedReading before, after, again;
    std::thread t([&] {
      const sched_param none{};
      // Both policies in the table demand a static priority of 0, hence the zeroed parameter. A
      // failed assertion in here returns from the lambda only, and the checks after the join still
      // run.
      ASSERT_EQ(sched_setscheduler(0, c.policy, &none), 0);
      // Passes the thread's own id, since Linux keeps a nice value for each thread; the test
      // runner's thread is not touched.
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.nice), 0);
      before = read_sched();
      prefer_short_slices();
      after = read_sched();
      prefer_short_slices();  // once per thread: a second call changes nothing
      again = read_sched();
    });
    t.join();
    EXPECT_EQ(after.policy, static_cast<std::uint32_t>(c.policy));
    EXPECT_EQ(after.nice, c.nice);
    const bool has_slices = before.slice != 0;
    // The hint's value is expected only for a normal-policy thread on a kernel that reported a
    // slice beforehand. The batch thread keeps what it had, and where the first reading was 0 it
    // must stay 0.
    EXPECT_EQ(after.slice, c.asks && has_slices ? 100'000u : before.slice);
    EXPECT_EQ(again.slice, after.slice);
  }
}
#endif

}  // namespace
}  // namespace echovane::runtime
