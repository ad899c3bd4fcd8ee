#pragma once
// The server's statistics task: one snapshot per interval, offered to the post queue and
// printed; it forwards the run's final record to the queue and ends when the run closes
// the final-record channel.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/output_format.h"
#include "post_actor/queue.h"
#include "runtime/final_record.h"
#include "server/report.h"

namespace echovane::server {

struct StatsSession {
  std::uint16_t port = 0;
  std::shared_ptr<ServerSessionCounters> counters;
};

struct ServerStatsState {
  std::vector<StatsSession> sessions;     // in port order
  std::vector<CounterValues> baseline;    // per session, the reading of the previous tick
  std::chrono::seconds period{1};         // statistics interval
  std::optional<std::string> tag;
  OutputFormat output = OutputFormat::Pretty;
  std::chrono::steady_clock::time_point start;  // the run's start; uptimes count from it
};

// Builds the state with the baseline read from the counters as they stand now. The period
// goes through the checked conversion (at most a century).
ServerStatsState make_stats_state(std::vector<StatsSession> sessions, std::uint64_t interval_secs,
                                  std::optional<std::string> tag, OutputFormat output,
                                  std::chrono::steady_clock::time_point start);

// The interval sums and totals of one tick; moves the baseline to the current readings.
struct TickFigures {
  CounterValues increases;
  CounterValues totals;
};
TickFigures take_tick(ServerStatsState& state);

// Runs on the main context. `channel` is the receiving side of the final-record channel.
asio::awaitable<void> run_server_statistics(ServerStatsState state,
                                            std::shared_ptr<runtime::detail::FinalRecordState> channel,
                                            std::optional<post_actor::PostQueueSender> post);

}  // namespace echovane::server
