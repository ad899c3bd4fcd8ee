#pragma once
// The final-record channel: capacity 1, from a run to its statistics task, both on the main
// context. It carries at most one text (the final snapshot meant for the collector); closing it
// tells the statistics task to finish. Unlike Asio's channels, closing keeps a buffered text.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "runtime/periodic_timer.h"

namespace echovane::runtime {

namespace detail {
struct FinalRecordState {
  std::optional<std::string> item;
  bool closed = false;
  PeriodicTimer* waker = nullptr;  // the receiver's timer while it waits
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

  // Never waits: false (and the text is dropped) when the channel is full or closed.
  bool offer(std::string text);
  void close();

 private:
  std::shared_ptr<detail::FinalRecordState> s_;
};

// What a statistics task wakes up for.
struct StatsEvent {
  enum Kind { FinalRecord, Closed, Tick, Cancelled } kind;
  std::string text;  // the record for FinalRecord
};

// The receiving side, combined with the statistics task's periodic timer so that one wait
// serves both; when both are ready the channel is served first.
class StatsWaiter {
 public:
  StatsWaiter(std::shared_ptr<detail::FinalRecordState> s, PeriodicTimer timer);
  StatsWaiter(StatsWaiter&&) = default;
  ~StatsWaiter();

  asio::awaitable<StatsEvent> next();

 private:
  std::shared_ptr<detail::FinalRecordState> s_;
  std::unique_ptr<PeriodicTimer> timer_;
  bool tick_pending_ = false;
};

struct FinalRecordChannel {
  FinalRecordSender sender;
  std::shared_ptr<detail::FinalRecordState> state;  // hand this to the StatsWaiter
};
FinalRecordChannel make_final_record_channel();

}  // namespace echovane::runtime
