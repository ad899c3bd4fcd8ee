#include "post_actor/actor.h"

namespace echovane::post_actor {
namespace detail {
struct ActorShared {
  std::shared_ptr<PostQueue> queue;
};
}  // namespace detail

// Placeholder until the HTTP actor lands: snapshots are queued and never sent.
asio::awaitable<bool> PostActorHandle::wait_idle(std::chrono::steady_clock::duration) { co_return true; }

SpawnedPostActor spawn_post_actor(runtime::Runtime&, PostConfig config) {
  auto shared = std::make_shared<detail::ActorShared>();
  shared->queue = std::make_shared<PostQueue>(config.max_queue_size);
  return SpawnedPostActor{PostQueueSender(shared->queue), PostActorHandle(shared)};
}

}  // namespace echovane::post_actor
