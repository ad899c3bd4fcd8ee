/*
 * Passes texts from senders to one consumer through a deque guarded by a mutex. offer() appends
 * and wakes waiters; wait_take() pops the oldest text and marks it in flight until finish_one(),
 * so idle() stays false while the consumer works on it. PostQueueSender handles count themselves
 * in and out, and the blocking wait ends with nothing once that count is zero and the deque is
 * drained.
 */
#include "post_actor/queue.h"

#include "common/output.h"

namespace echovane::post_actor {

OfferResult PostQueue::offer(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting texts count: with a bound of 2, two can wait while a third is in flight.
    if (texts_.size() >= bound_) return OfferResult::Rejected;
    texts_.push_back(std::move(text));
  }
  changed_.notify_all();
  return OfferResult::Accepted;
}

std::optional<std::string> PostQueue::take() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

std::optional<std::string> PostQueue::wait_take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !texts_.empty() || senders_ == 0; });
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  in_flight_ = true;
  return text;
}

void PostQueue::finish_one() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
}

bool PostQueue::idle() const {
  std::lock_guard lock(mutex_);
  return texts_.empty() && !in_flight_;
}

bool PostQueue::finished() const {
  std::lock_guard lock(mutex_);
  return senders_ == 0 && texts_.empty();
}

void PostQueue::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void PostQueue::release_sender() {
  {
    std::lock_guard lock(mutex_);
    if (--senders_ != 0) return;
  }
  changed_.notify_all();
}

PostQueueSender::PostQueueSender(std::shared_ptr<PostQueue> q) : q_(std::move(q)) { q_->add_sender(); }
PostQueueSender::PostQueueSender(const PostQueueSender& other) : q_(other.q_) { q_->add_sender(); }
PostQueueSender::~PostQueueSender() {
  // A moved-from handle holds a null pointer and must not lower the count.
  if (q_) q_->release_sender();
}

void PostQueueSender::offer_snapshot(std::string text) const {
  if (offer(std::move(text)) == OfferResult::Rejected) write_stderr("post queue full, dropping snapshot\n");
}

}  // namespace echovane::post_actor
