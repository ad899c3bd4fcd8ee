#pragma once
// The last step of a run's shutdown: give the statistics task, whose final-record channel has
// just been closed, a bounded time to forward the final record and end.
#include <asio/awaitable.hpp>

#include "log/log.h"
#include "runtime/task.h"

namespace echovane::runtime {

// Waits at most 5 s for `stats` and logs the outcome under `target`.
asio::awaitable<void> drain_statistics(TaskHandle& stats, log::Target target);

}  // namespace echovane::runtime
