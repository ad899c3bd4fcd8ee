// The client statistics task: what it prints per tick, what it offers to the post queue, the
// final record forwarded without printing, and its end when the channel closes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <regex>

#include "post_actor/queue.h"
#include "ringbuffer/client_stats_task.h"
#include "runtime/final_record.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "stderr_capture.h"

namespace echovane::ringbuffer {
namespace {

using namespace std::chrono_literals;

// Drives the statistics task through a real runtime and checks its end, its standard output and
// the contents of its post queue. Each test sets counters in a Fixture, turns them into a task
// input with a baseline, and hands that to a coroutine that spawns the task, polls a readiness
// condition, closes the record channel and joins. Counters set before the input is built are part
// of the baseline, while those set afterwards count as activity of the interval. The fixture keeps
// its own reference to the queue, so a test can still take entries after the task has ended.
struct Fixture {
  std::shared_ptr<ClientSessionCounters> session = std::make_shared<ClientSessionCounters>();
  std::shared_ptr<post_actor::PostQueue> queue;
};

// Runs the task until `ready()` holds (at most 5 s), then offers `final_text` (if any),
// closes the channel and joins the task.
asio::awaitable<std::optional<runtime::JoinResult>> run_until(runtime::Runtime& rt, ClientStatsInput in,
                                                             std::function<bool()> ready,
                                                             std::optional<std::string> final_text) {
  auto channel = runtime::make_final_record_channel();
  // Must precede the move into the task below. The sending end stays in this coroutine, which
  // therefore decides when the task ends.
  in.final_records = channel.state;
  auto handle = runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(),
                               run_client_stats(std::move(in)));
  asio::steady_timer poll(rt.main());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Running out of time is not reported here: the loop just falls through, and the caller's own
  // checks on the queue or the output fail instead.
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(5ms);
    co_await poll.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (final_text) {
    // Offered before the close, so the task has a record to forward on its way out. The check is a
    // non-fatal one because the fatal assertions contain a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(channel.sender.offer(*final_text));
  }
  channel.sender.close();
  // Gives an empty result if the task has not ended in time, which the callers assert on.
  auto joined = co_await handle.join_for(5s);
  co_return joined;
}

ClientStatsInput input(Fixture& f, OutputFormat output, std::chrono::seconds interval) {
  ClientStatsInput in;
  in.sessions = {f.session};
  in.baseline = {read_session(*f.session)};
  in.interval = interval;
  in.start = std::chrono::steady_clock::now();
  in.output = output;
  // Without a queue in the fixture the input's optional stays empty.
  if (f.queue) in.post_queue.emplace(f.queue);
  return in;
}

TEST(ClientStatsTask, FinalRecordIsForwardedUnprintedAndClosingReleasesTheQueue) {
  runtime::Runtime rt(1);
  Fixture f;
  f.queue = std::make_shared<post_actor::PostQueue>(4);
  ::testing::internal::CaptureStdout();
  // The hour-long interval keeps any periodic tick out of the test, so the final record is the
  // only thing that can reach the queue.
  auto joined = rt.block_on(run_until(rt, input(f, OutputFormat::Json, 3600s), [] { return true; },
                                      std::string("{\"event\":\"final\"}")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(joined) << "still running 5 s after the channel closed";
  EXPECT_EQ(joined->end, runtime::TaskEnd::Normal);
  EXPECT_EQ(f.queue->take(), std::optional<std::string>("{\"event\":\"final\"}"));
  EXPECT_TRUE(f.queue->finished()) << "the task kept its queue sender";
}

TEST(ClientStatsTask, JsonTickPrintsExactlyTheTextItOffers) {
  runtime::Runtime rt(1);
  Fixture f;
  f.queue = std::make_shared<post_actor::PostQueue>(4);
  f.session->sent = 5;
  f.session->received = 4;
  ClientStatsInput in = input(f, OutputFormat::Json, 1s);
  in.tag = "lab";
  // The baseline holds 5, so a record of the interval's change would show 4; the 9 expected below
  // proves the total is reported.
  f.session->sent = 9;  // after the baseline: cumulative counters are still totals
  f.session->interval_rtt_min_ns = 1500;
  f.session->interval_rtt_max_ns = 2500;
  ::testing::internal::CaptureStdout();
  auto queue = f.queue;
  // Polling every 5 ms closes the channel long before a second tick at 2 s, which would add
  // another line and break the exact comparison of the output.
  auto joined = rt.block_on(run_until(rt, std::move(in), [queue] { return queue->size() >= 1; }, std::nullopt));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(joined);
  const auto offered = f.queue->take();
  ASSERT_TRUE(offered);
  EXPECT_EQ(out, *offered + "\n");

  rapidjson::Document doc;
  doc.Parse(offered->c_str());
  ASSERT_TRUE(doc.IsObject()) << *offered;
  EXPECT_STREQ(doc["event"].GetString(), "stat");
  EXPECT_STREQ(doc["tag"].GetString(), "lab");
  EXPECT_EQ(doc["sent"].GetUint64(), 9u);
  EXPECT_EQ(doc["received"].GetUint64(), 4u);
  EXPECT_EQ(doc["rtt_min_ns"].GetUint64(), 1500u);
  EXPECT_EQ(doc["rtt_max_ns"].GetUint64(), 2500u);
  EXPECT_GE(doc["uptime_ms"].GetUint64(), 1000u) << "first snapshot one interval after the start";
  EXPECT_TRUE(std::regex_match(doc["timestamp"].GetString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")))
      << doc["timestamp"].GetString();
}

TEST(ClientStatsTask, FullQueueReportsTheDropAndStillPrintsTheTextLine) {
  runtime::Runtime rt(1);
  Fixture f;
  f.queue = std::make_shared<post_actor::PostQueue>(1);
  // Fills the single slot, so the offer made by the first tick has to be refused.
  ASSERT_EQ(f.queue->offer("older"), post_actor::OfferResult::Accepted);
  ClientStatsInput in = input(f, OutputFormat::Pretty, 1s);
  f.session->sent = 3;
  f.session->icmp_host_unreachable = 1;
  testing::StderrCapture err;
  ASSERT_TRUE(err.ok());
  std::string seen;
  ::testing::internal::CaptureStdout();
  auto joined = rt.block_on(run_until(
      rt, std::move(in),
      [&err, &seen] {
        // Captured text is gathered across polls, and waiting for the newline means the comparison
        // below sees a whole message even if it arrives in pieces.
        seen += err.take();
        return seen.find('\n') != std::string::npos;
      },
      std::nullopt));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(joined);
  EXPECT_EQ(seen, "post queue full, dropping snapshot\n");
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} rtt_avg=0 rtt_max=0 rtt_min=0 sent=3 )"
                                               R"(received=0 lost=0 reordered=0 duplicated=0 )"
                                               R"(\(icmp_host_unreachable=1\)\n)")))
      << out;
  // The entry already queued survives: a full queue loses the new snapshot, not the oldest one.
  EXPECT_EQ(f.queue->take(), std::optional<std::string>("older"));
}

}  // namespace
}  // namespace echovane::ringbuffer
