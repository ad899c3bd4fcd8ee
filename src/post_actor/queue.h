#pragma once
// The post queue: a bounded FIFO of snapshot JSON texts from the statistics task to the post
// actor. Offering never waits. Storage grows only with the texts actually waiting, so a large
// bound costs nothing while the collector keeps up. When every sender is gone the actor still
// gets the texts queued before, then sees the end (Asio's channels would drop them on close).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace echovane::post_actor {

enum class OfferResult { Accepted, Rejected };

class PostQueue {
 public:
  explicit PostQueue(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // Rejected when `bound` texts are already waiting.
  OfferResult offer(std::string text);

  // The oldest waiting text, or nothing when none is waiting, without blocking.
  std::optional<std::string> take();
  // For the consumer on its own thread: blocks until a text is waiting (and gives it) or the
  // queue is finished (and gives nothing). The text given is in flight until finish_one().
  std::optional<std::string> wait_take();
  // The text from wait_take() has been delivered or dropped.
  void finish_one();
  // Nothing waiting and nothing in flight.
  bool idle() const;
  // True once every sender is gone and nothing is waiting.
  bool finished() const;

  // Sender bookkeeping, used by PostQueueSender.
  void add_sender();
  void release_sender();

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  std::condition_variable changed_;  // a text arrived or the last sender left
  std::size_t senders_ = 0;
  bool in_flight_ = false;
};

class PostQueueSender {
 public:
  explicit PostQueueSender(std::shared_ptr<PostQueue> q);
  PostQueueSender(const PostQueueSender& other);
  PostQueueSender(PostQueueSender&& other) noexcept = default;
  PostQueueSender& operator=(const PostQueueSender&) = delete;
  PostQueueSender& operator=(PostQueueSender&&) = delete;
  ~PostQueueSender();

  // Moves the text into the queue without waiting.
  OfferResult offer(std::string text) const { return q_->offer(std::move(text)); }
  // offer() for an interval snapshot: a full queue drops it with one line on standard error.
  void offer_snapshot(std::string text) const;

 private:
  std::shared_ptr<PostQueue> q_;
};

}  // namespace echovane::post_actor
