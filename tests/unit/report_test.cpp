// The reporting pipeline: records rendered from their kind's table, the finish channel, and the
// one statistics loop both modes run (what it prints per tick, what it offers to the
// collector, the final records taking the same way to both, its end when the channel closes).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bounded_run.h"
#include "post_actor/queue.h"
#include "report/channel.h"
#include "report/pipeline.h"
#include "report/record.h"
#include "report/sinks.h"
#include "report/statistics.h"
#include "runtime/periodic_timer.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "stderr_capture.h"

namespace echovane::report {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::run_bounded;
using testing::sleep_for;

// ---- records from a table ------------------------------------------------------------------

Record record(const RecordKind& kind, Event event, std::vector<std::uint64_t> totals,
              std::vector<std::uint64_t> interval) {
  Record r;
  r.kind = &kind;
  r.event = event;
  r.wall = WallTime(std::chrono::seconds(1797655008));
  r.uptime_ms = 1500;
  r.totals = std::move(totals);
  r.interval = std::move(interval);
  r.line = event == Event::Stat ? Line::Interval : Line::Final;
  return r;
}

// The rows are neither in key order nor in text order: JSON sorts the keys, lines follow the
// places, and a row added last still lands where its key and places put it.
TEST(ReportRecord, KeyOrderComesFromTheSortAndTextOrderFromThePlaces) {
  RecordKind kind{"stat",
                  "final",
                  {
                      {"zeta_count", "zeta", Kind::Counter, Format::Count, Show::Always, 20, 30},
                      {"alpha_ns", "alpha", Kind::Gauge, Format::RoundTrip, Show::Always, 10, 10},
                      {"mid_errors", "mid", Kind::Counter, Format::Count, Show::NonZero, 30, 20},
                  },
                  ""};
  kind.table.push_back({"beta_icmp", "beta", Kind::Counter, Format::Count, Show::NonZeroInParentheses, 40, 40});
  Record stat = record(kind, Event::Stat, {7, 1500, 0, 2}, {3, 1500, 0, 1});
  stat.tag = "lab";
  stat.head = "[lab]";
  EXPECT_EQ(json_record(stat),
            "{\"alpha_ns\":1500,\"beta_icmp\":2,\"event\":\"stat\",\"mid_errors\":0,\"tag\":\"lab\","
            "\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\",\"uptime_ms\":1500,\"zeta_count\":7}");
  const std::string line = text_line(stat);
  EXPECT_EQ(line.substr(12), " [lab] alpha=1.50µs zeta=3 (beta=1)\n") << line;
  const std::string final_line = text_line(record(kind, Event::Final, {7, 1500, 0, 2}, {7, 1500, 0, 2}));
  EXPECT_EQ(final_line.substr(23), " final: alpha=1.50µs mid=0 zeta=7 beta=2\n") << final_line;
}

// Values beside the rows (numbers, arrays of numbers and of texts) and labels (numbers and
// texts) are sorted in with the rows' keys and stay out of the text lines; so does a row
// shown in no line, and a row counted once stays out until it counts.
TEST(ReportRecord, JsonOnlyValuesLabelsAndHiddenRowsLeaveTextLinesAlone) {
  const RecordKind kind{
      "hop",
      "hop_final",
      {
          {"rtt_min_ns", "rtt_min", Kind::Gauge, Format::RoundTrip, Show::Always, 10, 10},
          {"sent", "sent", Kind::Counter, Format::Count, Show::Always, 20, 20},
          {"degraded", "degraded", Kind::Gauge, Format::Count, Show::Never, 0, 0},
          {"rare", "rare", Kind::Counter, Format::Count, Show::NonZero, 30, 30, Presence::OnceCounted},
      },
      "hop"};
  Record stat = record(kind, Event::Stat, {1500, 9, 1, 0}, {1500, 4, 1, 0});
  stat.json_only.push_back({"rtt_hist_index", std::vector<std::uint64_t>{3, 17}});
  stat.json_only.push_back({"rtt_hist_gamma_ppm", std::uint64_t{20000}});
  stat.json_only.push_back({"empty_list", std::vector<std::uint64_t>{}});
  stat.json_only.push_back({"path", std::vector<std::string>{"198.18.0.1", "bad\xff"}});
  stat.labels = {{"session", std::uint64_t{3}, true}, {"timestamps", std::string("kernel")}};
  EXPECT_EQ(json_record(stat),
            "{\"degraded\":1,\"empty_list\":[],\"event\":\"hop\",\"path\":[\"198.18.0.1\",\"bad\xef\xbf\xbd\"],"
            "\"rtt_hist_gamma_ppm\":20000,\"rtt_hist_index\":[3,17],\"rtt_min_ns\":1500,\"sent\":9,\"session\":3,"
            "\"timestamp\":\"2026-12-19T04:36:48.000000000+00:00\",\"timestamps\":\"kernel\",\"uptime_ms\":1500}");
  EXPECT_EQ(text_line(stat).substr(12), " rtt_min=1.50µs sent=4\n");
  Record final = record(kind, Event::Final, {1500, 9, 1, 2}, {1500, 9, 1, 2});
  EXPECT_EQ(text_line(final).substr(23), " final: rtt_min=1.50µs sent=9 rare=2\n");
  EXPECT_NE(json_record(final).find("\"event\":\"hop_final\",\"rare\":2,"), std::string::npos) << json_record(final);
}

// A signed gauge (a one-way delay between two clocks) holds an int64_t in its uint64_t value:
// JSON writes it signed, text lines with a minus sign, exact down to the most negative value;
// a value that is not below zero, and an unsigned row with the same bits, read as before.
TEST(ReportRecord, SignedGaugesAreWrittenBelowZero) {
  RecordKind kind{"stat",
                  "final",
                  {{"owd_ns", "owd", Kind::Gauge, Format::RoundTrip, Show::Always, 10, 10},
                   {"big", "big", Kind::Gauge, Format::Count, Show::Always, 20, 20}},
                  ""};
  kind.table[0].is_signed = true;
  struct Case {
    std::int64_t owd;
    const char* json;
    const char* text;
  };
  for (const Case& c :
       {Case{-1500, "\"owd_ns\":-1500", " owd=-1.50µs"}, Case{2500000, "\"owd_ns\":2500000", " owd=2.50ms"},
        Case{INT64_MIN, "\"owd_ns\":-9223372036854775808", " owd=-9223372036.85s"}}) {
    const auto bits = static_cast<std::uint64_t>(c.owd);
    const Record r = record(kind, Event::Stat, {bits, bits}, {bits, bits});
    const std::string json = json_record(r);
    EXPECT_EQ(json.find(std::string("{\"big\":") + std::to_string(bits) + ","), 0u) << json;
    EXPECT_NE(json.find(std::string(",") + c.json + ","), std::string::npos) << json;
    const std::string line = text_line(r);
    EXPECT_EQ(line.substr(12), std::string(c.text) + " big=" + std::to_string(bits) + "\n") << line;
  }
}

// Where the head goes: after the time for the mode's own line, indented and followed by ":"
// for a nested one; a final line names it after "final"; a record without a line has none.
TEST(ReportRecord, HeadsOfOwnAndNestedLines) {
  const RecordKind kind{
      "flow", "flow_final", {{"sent", "sent", Kind::Counter, Format::Count, Show::Always, 1, 1}}, "flow"};
  struct Case {
    const char* name;
    Event event;
    Line line;
    const char* head;
    bool nested;
    const char* text;  // after the time
  };
  const Case cases[] = {
      {"own, no tag", Event::Stat, Line::Interval, "", false, " sent=2\n"},
      {"own, tagged", Event::Stat, Line::Interval, "[lab]", false, " [lab] sent=2\n"},
      {"nested", Event::Stat, Line::Interval, "flow 3 1234->5000", true, "  flow 3 1234->5000: sent=2\n"},
      {"own final", Event::Final, Line::Final, "[lab]", false, " final [lab]: sent=7\n"},
      {"nested final", Event::Final, Line::Final, "flow 3 1234->5000", true, " final flow 3 1234->5000: sent=7\n"},
      {"no line", Event::Stat, Line::None, "port 9000", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = record(kind, c.event, {7}, {2});
    r.line = c.line;
    r.head = c.head;
    r.nested = c.nested;
    const std::string line = text_line(r);
    const std::size_t time = c.line == Line::None ? 0 : c.event == Event::Stat ? 12 : 23;
    EXPECT_EQ(line.substr(std::min(time, line.size())), c.text) << line;
  }
}

TEST(ReportRecord, RoundTripTextUnitsAndTwoDecimals) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},         {1, "1.00ns"},       {532, "532.00ns"},        {999, "999.00ns"},     {1000, "1.00µs"},
      {1500, "1.50µs"}, {2345678, "2.35ms"}, {999999999, "1000.00ms"}, {1250000000, "1.25s"}, {120000000000, "120.00s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(round_trip_text(ns), text) << ns;
}

// ---- finish channel and StatsWaiter ------------------------------------------------------

asio::awaitable<std::vector<StatsEvent>> close_before_a_due_tick() {
  auto ch = make_finish_channel();
  // The timer's grid is long overdue, so a tick is ready as soon as anyone waits.
  StatsWaiter waiter(ch.state, runtime::PeriodicTimer(co_await asio::this_coro::executor, 100ms,
                                                      runtime::MissedTicks::Skip, Clock::now() - 1s));
  std::vector<StatsEvent> events;
  events.push_back(co_await waiter.next());
  ch.sender.close();
  events.push_back(co_await waiter.next());
  events.push_back(co_await waiter.next());
  co_return events;
}

TEST(StatsWaiter, ClosingIsServedBeforeADueTickAndStays) {
  std::optional<std::vector<StatsEvent>> events;
  ASSERT_TRUE(run_bounded(close_before_a_due_tick(), events));
  EXPECT_EQ(*events, (std::vector<StatsEvent>{StatsEvent::Tick, StatsEvent::Closed, StatsEvent::Closed}));
}

asio::awaitable<void> close_later(FinishSender& sender) {
  co_await sleep_for(20ms);
  sender.close();
}

asio::awaitable<std::pair<std::vector<StatsEvent>, Clock::duration>> waiting_receiver_is_woken() {
  const auto ex = co_await asio::this_coro::executor;
  auto ch = make_finish_channel();
  StatsWaiter waiter(ch.state, runtime::PeriodicTimer(ex, 1h, runtime::MissedTicks::Skip));
  std::vector<StatsEvent> out;
  const auto t0 = Clock::now();
  asio::co_spawn(ex, close_later(ch.sender), asio::detached);
  for (int i = 0; i < 2; ++i) out.push_back(co_await waiter.next());
  co_return std::pair{out, Clock::now() - t0};
}

TEST(StatsWaiter, CloseWakesAWaitingReceiver) {
  std::optional<std::pair<std::vector<StatsEvent>, Clock::duration>> out;
  ASSERT_TRUE(run_bounded(waiting_receiver_is_woken(), out));
  // The first tick is immediate; the hour-long wait after it is cut short.
  EXPECT_EQ(out->first, (std::vector<StatsEvent>{StatsEvent::Tick, StatsEvent::Closed}));
  EXPECT_LT(out->second, 5s);
}

asio::awaitable<void> stats_task(std::shared_ptr<detail::FinishState> state,
                                 std::shared_ptr<std::vector<StatsEvent>> seen) {
  StatsWaiter waiter(std::move(state),
                     runtime::PeriodicTimer(co_await asio::this_coro::executor, 1h, runtime::MissedTicks::Skip));
  for (;;) {
    const StatsEvent ev = co_await waiter.next();
    seen->push_back(ev);
    if (ev == StatsEvent::Cancelled || ev == StatsEvent::Closed) co_return;
  }
}

asio::awaitable<std::optional<runtime::JoinResult>> cancel_stats_task(runtime::Runtime& rt,
                                                                      std::shared_ptr<std::vector<StatsEvent>> seen) {
  auto ch = make_finish_channel();
  // The channel lives on the main context, so the statistics task runs there too.
  runtime::TaskHandle h =
      runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(), stats_task(ch.state, seen));
  co_await sleep_for(20ms);
  h.cancel();
  co_return co_await h.join_for(5s);
}

TEST(StatsWaiter, TaskCancellationEndsTheWait) {
  runtime::Runtime rt(1);
  auto seen = std::make_shared<std::vector<StatsEvent>>();
  const auto result = rt.block_on(cancel_stats_task(rt, seen));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, runtime::TaskEnd::Cancelled);
  EXPECT_EQ(*seen, (std::vector<StatsEvent>{StatsEvent::Tick, StatsEvent::Cancelled}));
}

// ---- the statistics loop -------------------------------------------------------------------

// A mode with one counter and one gauge, read from plain numbers the test sets.
struct Figures {
  std::uint64_t count = 0;
  std::uint64_t rtt_ns = 0;
};
// The vectors filled here must follow the two rows given to TableMode, count first and then
// rtt_ns.
class FakeMode final : public TableMode {
 public:
  FakeMode(std::shared_ptr<Figures> f, std::optional<std::string> tag)
      : TableMode({{"count", "count", Kind::Counter, Format::Count, Show::Always, 10, 10},
                   {"rtt_ns", "rtt", Kind::Gauge, Format::RoundTrip, Show::NonZeroInParentheses, 20, 20}},
                  std::move(tag)),
        f_(std::move(f)) {}
  void take_interval(Snapshot& s) override {
    s.totals = {f_->count, f_->rtt_ns};
    // A counter gives its growth since the last call, a gauge its current value. If count goes
    // from 9 to 12, the total is 12 and the interval 3. The subtraction is unsigned, so a test
    // must not lower count between ticks.
    s.interval = {f_->count - previous_, f_->rtt_ns};
    previous_ = f_->count;
  }
  void take_final(Snapshot& s) override {
    s.totals = {f_->count, f_->rtt_ns};
    // The final record covers the whole run, so its interval equals the totals, and previous_
    // plays no part.
    s.interval = s.totals;
  }

 private:
  std::shared_ptr<Figures> f_;
  std::uint64_t previous_ = 0;
};

// Figures and queue are shared with the pipeline, so a test can set numbers beforehand and inspect
// the queue after the loop has gone.
struct LoopRig {
  std::shared_ptr<Figures> figures = std::make_shared<Figures>();
  std::shared_ptr<post_actor::PostQueue> queue;  // the collector, when set
  OutputFormat output = OutputFormat::Json;
  std::optional<std::string> tag;
  Clock::duration period = 1s;

  // Each call builds a fresh mode, whose first interval counts from zero, and takes the current
  // time as start. The collector sink is added only if a queue is set, and its sender shares that
  // queue with the rig.
  std::shared_ptr<Pipeline> pipeline() const {
    auto p = std::make_shared<Pipeline>();
    p->mode = std::make_shared<FakeMode>(figures, tag);
    p->start = Clock::now();
    if (queue) p->sinks.push_back(std::make_unique<CollectorSink>(post_actor::PostQueueSender(queue)));
    p->sinks.push_back(std::make_unique<StdoutSink>(output));
    return p;
  }
};

// Runs the loop until `ready()` holds (at most 5 s), then, with `final`, publishes the final
// snapshot as the reporter does, closes the channel and joins the task.
asio::awaitable<std::optional<runtime::JoinResult>> run_until(runtime::Runtime& rt, const LoopRig& rig,
                                                              std::function<bool()> ready, bool final = false) {
  auto channel = make_finish_channel();
  const auto pipeline = rig.pipeline();
  auto handle = runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(),
                               run_statistics(pipeline, rig.period, channel.state));
  asio::steady_timer poll(rt.main());
  const auto deadline = Clock::now() + 5s;
  while (!ready() && Clock::now() < deadline) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (final) {
    Snapshot s = pipeline->stamped(Event::Final);
    pipeline->mode->take_final(s);
    pipeline->publish(s);
  }
  channel.sender.close();
  auto joined = co_await handle.join_for(5s);
  co_return joined;
}

// The final records take the one way to every sink: the collector gets what standard output
// prints (a full queue drops them without a line); closing ends the loop and releases the
// queue; without a collector the loop ends the same way.
TEST(StatisticsLoop, FinalRecordsReachTheCollectorAsPrintedAndClosingReleasesTheQueue) {
  struct Case {
    const char* name;
    std::size_t bound;
    bool full;
    bool collector;
  };
  const Case cases[] = {
      {"collector", 4, false, true}, {"full queue", 1, true, true}, {"no collector", 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(1);
    LoopRig rig;
    rig.period = 1h;
    rig.figures->count = 5;
    if (c.collector) rig.queue = std::make_shared<post_actor::PostQueue>(c.bound);
    if (c.full) {
      ASSERT_EQ(rig.queue->offer("older"), post_actor::OfferResult::Accepted);
    }
    testing::StderrCapture err;
    ASSERT_TRUE(err.ok());
    ::testing::internal::CaptureStdout();
    auto joined = rt.block_on(run_until(
        rt, rig, [] { return true; }, true));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.take(), "");
    ASSERT_TRUE(joined) << "still running 5 s after the channel closed";
    EXPECT_EQ(joined->end, runtime::TaskEnd::Normal);
    EXPECT_NE(out.find("\"count\":5,\"event\":\"final\""), std::string::npos) << out;
    if (!c.collector) continue;
    if (c.full) {
      EXPECT_EQ(rig.queue->take(), std::optional<std::string>("older"));
    } else {
      const auto offered = rig.queue->take();
      ASSERT_TRUE(offered);
      EXPECT_EQ(*offered + "\n", out);
    }
    EXPECT_EQ(rig.queue->take(), std::nullopt);
    EXPECT_TRUE(rig.queue->finished()) << "the loop kept its queue sender";
  }
}

// Empties the queue as it counts, so a second call sees only what arrived since the first. It
// relies on take() returning nothing on an empty queue rather than waiting.
std::size_t drain(post_actor::PostQueue& q) {
  std::size_t n = 0;
  while (q.take()) ++n;
  return n;
}

// A run with an end: it waits for the end, then until the loop has dealt with every tick due
// by then, and counts what reached the collector by that moment and in the periods after.
struct EndCounts {
  std::size_t by_end = 0, after = 0;
};
asio::awaitable<EndCounts> count_around_the_end(runtime::Runtime& rt, const LoopRig& rig,
                                                std::shared_ptr<TickProgress> progress) {
  auto channel = make_finish_channel();
  auto handle = runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(),
                               run_statistics(rig.pipeline(), rig.period, channel.state, progress));
  asio::steady_timer wait(rt.main(), *progress->last);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await published_through(*progress, *progress->last);
  EndCounts counts;
  counts.by_end = drain(*rig.queue);
  wait.expires_after(3 * rig.period);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  counts.after = drain(*rig.queue);
  channel.sender.close();
  (void)co_await handle.join_for(5s);
  co_return counts;
}

// The tick due exactly at the end is published before the wait for it returns, whichever of
// the two timers fires first, and no tick after the end is published.
TEST(StatisticsLoop, EndPublishesTheTicksDueByItAndNoneAfter) {
  struct Case {
    const char* name;
    int end_in_tenths;  // of a period
    std::size_t ticks;
  };
  // With a period of 200 ms ticks fall due at 200, 400 and 600 ms. An end at 30 tenths is 600 ms
  // and includes the third, one at 25 tenths is 500 ms and leaves two.
  const Case cases[] = {{"end on a tick", 30, 3}, {"end between ticks", 25, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(1);
    LoopRig rig;
    rig.period = 200ms;
    // Much larger than the number of ticks, so no drop can falsify the counts.
    rig.queue = std::make_shared<post_actor::PostQueue>(100);
    auto progress = std::make_shared<TickProgress>();
    progress->start = Clock::now();
    // Multiplying before dividing keeps the half period: 200 ms * 25 / 10 is 500 ms, whereas 25 /
    // 10 alone would be cut to 2.
    progress->last = progress->start + rig.period * c.end_in_tenths / 10;
    ::testing::internal::CaptureStdout();
    const EndCounts counts = rt.block_on(count_around_the_end(rt, rig, progress));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(counts.by_end, c.ticks);
    EXPECT_EQ(counts.after, 0u);
    EXPECT_EQ(progress->next_due, Clock::time_point::max()) << "the ended loop must say so";
  }
}

TEST(StatisticsLoop, JsonTickPrintsExactlyTheTextItOffers) {
  runtime::Runtime rt(1);
  LoopRig rig;
  rig.queue = std::make_shared<post_actor::PostQueue>(4);
  rig.tag = "lab";
  rig.figures->count = 9;
  rig.figures->rtt_ns = 1500;
  ::testing::internal::CaptureStdout();
  auto queue = rig.queue;
  auto joined = rt.block_on(run_until(rt, rig, [queue] { return !queue->idle(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(joined);
  const auto offered = rig.queue->take();
  ASSERT_TRUE(offered);
  EXPECT_EQ(out, *offered + "\n");

  rapidjson::Document doc;
  doc.Parse(offered->c_str());
  ASSERT_TRUE(doc.IsObject()) << *offered;
  EXPECT_STREQ(doc["event"].GetString(), "stat");
  EXPECT_STREQ(doc["tag"].GetString(), "lab");
  EXPECT_EQ(doc["count"].GetUint64(), 9u);
  EXPECT_EQ(doc["rtt_ns"].GetUint64(), 1500u);
  EXPECT_GE(doc["uptime_ms"].GetUint64(), 1000u) << "first snapshot one interval after the start";
  EXPECT_TRUE(
      std::regex_match(doc["timestamp"].GetString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")))
      << doc["timestamp"].GetString();
}

TEST(StatisticsLoop, FullQueueReportsTheDropAndStillPrintsTheTextLine) {
  runtime::Runtime rt(1);
  LoopRig rig;
  rig.output = OutputFormat::Pretty;
  rig.queue = std::make_shared<post_actor::PostQueue>(1);
  ASSERT_EQ(rig.queue->offer("older"), post_actor::OfferResult::Accepted);
  rig.figures->count = 3;
  rig.figures->rtt_ns = 2000;
  testing::StderrCapture err;
  ASSERT_TRUE(err.ok());
  std::string seen;
  ::testing::internal::CaptureStdout();
  auto joined = rt.block_on(run_until(rt, rig, [&err, &seen] {
    seen += err.take();
    return seen.find('\n') != std::string::npos;
  }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(joined);
  EXPECT_EQ(seen, "post queue full, dropping snapshot\n");
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} count=3 \(rtt=2\.00µs\)\n)"))) << out;
  EXPECT_EQ(rig.queue->take(), std::optional<std::string>("older"));
}

}  // namespace
}  // namespace echovane::report
