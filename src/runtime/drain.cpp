/*
 * A timeout is only logged, not returned, so the caller carries on after either outcome and cannot
 * tell them apart.
 */
#include "runtime/drain.h"

#include <chrono>

namespace echovane::runtime {

asio::awaitable<void> drain_statistics(TaskHandle& stats, log::Target target) {
  using namespace std::chrono_literals;
  if (co_await stats.join_for(5s)) {
    log::emit(log::Level::Debug, target, "Aggregator drained successfully");
  } else {
    log::emit(log::Level::Warn, target, "Aggregator drain timed out after 5s");
  }
}

}  // namespace echovane::runtime
