#pragma once
// The post actor: publishes snapshot texts from the post queue to the HTTP collector.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "log/log.h"

#include "post_actor/config.h"
#include "post_actor/queue.h"
#include "runtime/final_record.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace echovane::post_actor {

namespace detail {
struct ActorShared;
}

// What a run keeps of the actor: only a way to wait, at shutdown, for the snapshots still
// queued or in flight to be delivered.
class PostActorHandle {
 public:
  explicit PostActorHandle(std::shared_ptr<detail::ActorShared> s) : s_(std::move(s)) {}
  // Waits (on the caller's executor) until nothing is queued or in flight, or `limit` passes.
  // True when the actor went idle in time.
  asio::awaitable<bool> wait_idle(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<detail::ActorShared> s_;
};

struct SpawnedPostActor {
  PostQueueSender sender;  // for the statistics task; releasing it closes the queue
  PostActorHandle handle;  // for the run's final drain
};

// Creates the queue (bound max_queue_size), the HTTP client (time-out timeout_secs) and starts
// the actor off the worker threads. Never waits.
SpawnedPostActor spawn_post_actor(runtime::Runtime& rt, PostConfig config);

// What a run holds of its collector: both empty when none is configured.
struct RunPublisher {
  std::optional<PostQueueSender> sender;  // moved into the statistics task
  std::optional<PostActorHandle> handle;  // for the delivery at shutdown
};

// spawn_post_actor when a collector is configured.
RunPublisher start_publishing(runtime::Runtime& rt, const std::optional<PostConfig>& config);

// The end of a run once its final summary is printed: offers `final_record` (the collector's
// copy, given only when a collector is configured; dropped if the channel cannot take it),
// closes the channel so the statistics task finishes, waits for that task at most 5 s, then
// waits at most 5 s for the actor to deliver what it still holds, so the final record is not
// lost to the process ending.
asio::awaitable<void> finish_publishing(RunPublisher& publisher, runtime::FinalRecordSender& channel,
                                        std::optional<std::string> final_record, runtime::TaskHandle& stats,
                                        log::Target target);

}  // namespace echovane::post_actor
