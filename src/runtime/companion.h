#pragma once
// A second coroutine that runs beside its owner on the owner's executor (so the two share
// state without a lock) and that the owner stops, and waits for, on its way out. The client
// session uses one for its receive loop, the probe for its re-sending loop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>

namespace echovane::runtime {

class Companion {
 public:
  // Starts `task` on `ex`. `on_failure` runs (on `ex`) when the task ends with an exception,
  // so the owner can wake up and stop; the exception is rethrown by stop().
  static std::shared_ptr<Companion> start(asio::any_io_executor ex, asio::awaitable<void> task,
                                          std::function<void()> on_failure = {});

  explicit Companion(const asio::any_io_executor& ex) : done_timer_(ex) {}

  // Cancels the task and waits until it has ended; rethrows the exception it ended with.
  // Call it from the owner's executor; an owner that was cancelled must reset its
  // cancellation state first, or this co_await throws.
  asio::awaitable<void> stop();

  bool done() const noexcept { return done_; }

 private:
  asio::cancellation_signal signal_;
  asio::steady_timer done_timer_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::function<void()> on_failure_;
};

}  // namespace echovane::runtime
