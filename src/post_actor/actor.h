#pragma once
// The post actor: publishes snapshot texts from the post queue to the HTTP collector.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "post_actor/config.h"
#include "post_actor/queue.h"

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
// the actor off the worker threads. Never waits. Fails, with the message, only when the HTTP
// client cannot be built.
Result<SpawnedPostActor, std::string> spawn_post_actor(PostConfig config);

// What a run holds of its collector: both empty when none is configured.
struct RunPublisher {
  std::optional<PostQueueSender> sender;  // moved into the collector's sink
  std::optional<PostActorHandle> handle;  // for the delivery at shutdown
};

// spawn_post_actor when a collector is configured.
Result<RunPublisher, std::string> start_publishing(const std::optional<PostConfig>& config);

}  // namespace echovane::post_actor
