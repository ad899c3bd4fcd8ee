#pragma once
// The client's statistics task: one snapshot per interval on standard output (JSON record or
// text line), each also offered to the post queue when a collector is configured, and the
// run's final record forwarded to that queue at the end.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/output_format.h"
#include "post_actor/queue.h"
#include "ringbuffer/client_stats.h"
#include "runtime/final_record.h"

namespace echovane::ringbuffer {

struct ClientStatsInput {
  IntervalAccumulator::CountersList sessions;  // in spawn order
  std::vector<SessionReading> baseline;        // each session's reading just before the spawn
  std::chrono::seconds interval{1};
  std::chrono::steady_clock::time_point start;  // the run's start instant (uptime_ms)
  OutputFormat output = OutputFormat::Pretty;
  std::optional<std::string> tag;
  std::shared_ptr<runtime::detail::FinalRecordState> final_records;  // receiving side
  std::optional<post_actor::PostQueueSender> post_queue;             // only with a collector
};

// Runs on the main context until the final-record channel is closed (or the task is
// cancelled). The post queue sender is released when it ends.
asio::awaitable<void> run_client_stats(ClientStatsInput input);

}  // namespace echovane::ringbuffer
