#pragma once
// The final-record channel: capacity 1, from a run's reporter to its statistics task, both on
// the main context. It carries at most one item, the final records meant for the collector
// (one text per record group); closing it tells the statistics task to finish. Unlike Asio's
// channels, closing keeps a buffered item.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/periodic_timer.h"

namespace echovane::report {

namespace detail {
struct FinalRecordState {
  std::optional<std::vector<std::string>> item;
  bool closed = false;
  runtime::PeriodicTimer* waker = nullptr;  // the receiver's timer while it waits
  void wake() {
    if (waker) waker->cancel();
  }
};
}  // namespace detail

class FinalRecordSender {
 public:
  explicit FinalRecordSender(std::shared_ptr<detail::FinalRecordState> s) : s_(std::move(s)) {}
  FinalRecordSender(FinalRecordSender&&) = default;
  FinalRecordSender& operator=(FinalRecordSender&&) = default;
  ~FinalRecordSender() { close(); }

  // Never waits: false (and the texts are dropped) when the channel is full or closed.
  bool offer(std::vector<std::string> texts);
  void close();

 private:
  std::shared_ptr<detail::FinalRecordState> s_;
};

// What a statistics task wakes up for.
struct StatsEvent {
  enum Kind { FinalRecord, Closed, Tick, Cancelled } kind;
  std::vector<std::string> texts;  // the records for FinalRecord
};

// The receiving side, combined with the statistics task's periodic timer so that one wait
// serves both; when both are ready the channel is served first.
class StatsWaiter {
 public:
  StatsWaiter(std::shared_ptr<detail::FinalRecordState> s, runtime::PeriodicTimer timer);
  StatsWaiter(StatsWaiter&&) = default;
  ~StatsWaiter();

  asio::awaitable<StatsEvent> next();
  // When the timer's tick after the last one it delivered is due.
  std::chrono::steady_clock::time_point next_deadline() const noexcept { return timer_->next_deadline(); }

 private:
  std::shared_ptr<detail::FinalRecordState> s_;
  std::unique_ptr<runtime::PeriodicTimer> timer_;
  bool tick_pending_ = false;
};

struct FinalRecordChannel {
  FinalRecordSender sender;
  std::shared_ptr<detail::FinalRecordState> state;  // hand this to the StatsWaiter
};
FinalRecordChannel make_final_record_channel();

}  // namespace echovane::report
