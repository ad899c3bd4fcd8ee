// The statistics task's hand-offs: the run's final record goes to the post queue unprinted,
// and closing the final-record channel ends the task and releases the queue.
#include <gtest/gtest.h>

#include <chrono>

#include "post_actor/queue.h"
#include "runtime/final_record.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/statistics.h"

namespace echovane::server {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::optional<runtime::JoinResult> joined;
};

// Spawns the statistics task (hour-long period: no tick happens), offers `final_text` if
// any, closes the channel and waits for the task.
asio::awaitable<Outcome> forward_and_close(runtime::Runtime& rt, std::optional<post_actor::PostQueueSender> post,
                                           std::optional<std::string> final_text) {
  auto channel = runtime::make_final_record_channel();
  auto state = make_stats_state({}, 3600, std::nullopt, OutputFormat::Json, std::chrono::steady_clock::now());
  auto handle = runtime::spawn(rt.main().get_executor(), rt.main(), runtime::next_task_id(),
                               run_server_statistics(std::move(state), channel.state, std::move(post)));
  if (final_text) {
    EXPECT_TRUE(channel.sender.offer(*final_text));
  }
  channel.sender.close();
  // Awaited outside the braces: GCC 12 miscompiles co_await inside a braced initialiser.
  auto joined = co_await handle.join_for(5s);
  co_return Outcome{std::move(joined)};
}

TEST(ServerStatistics, ForwardsFinalRecordSilentlyThenEndsAndReleasesQueue) {
  runtime::Runtime rt(1);
  auto queue = std::make_shared<post_actor::PostQueue>(4);
  testing::internal::CaptureStdout();
  const Outcome out = rt.block_on(forward_and_close(rt, post_actor::PostQueueSender(queue), "{\"event\":\"final\"}"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(out.joined.has_value()) << "statistics task still running 5 s after the channel closed";
  EXPECT_EQ(out.joined->end, runtime::TaskEnd::Normal);
  EXPECT_EQ(queue->take(), std::optional<std::string>("{\"event\":\"final\"}"));
  EXPECT_TRUE(queue->finished()) << "the statistics task kept its queue sender";
}

TEST(ServerStatistics, FullQueueDropsFinalRecordWithoutMessage) {
  runtime::Runtime rt(1);
  auto queue = std::make_shared<post_actor::PostQueue>(1);
  ASSERT_EQ(queue->offer("older"), post_actor::OfferResult::Accepted);
  testing::internal::CaptureStderr();
  const Outcome out = rt.block_on(forward_and_close(rt, post_actor::PostQueueSender(queue), "final"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(out.joined.has_value());
  EXPECT_EQ(queue->take(), std::optional<std::string>("older"));
  EXPECT_EQ(queue->take(), std::nullopt);
}

TEST(ServerStatistics, EndsOnCloseWithoutCollector) {
  runtime::Runtime rt(1);
  const Outcome out = rt.block_on(forward_and_close(rt, std::nullopt, std::nullopt));
  ASSERT_TRUE(out.joined.has_value());
  EXPECT_EQ(out.joined->end, runtime::TaskEnd::Normal);
}

}  // namespace
}  // namespace echovane::server
