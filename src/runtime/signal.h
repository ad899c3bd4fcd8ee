#pragma once
// The stop signals: SIGINT, SIGTERM and SIGHUP. The first one during a run starts its orderly
// shutdown (final summary, collector drain); any stop signal after that (after the second, for
// a run that drains its sessions) ends the process at once with status 128 + the signal number, so an impatient second
// Ctrl-C, `kill` or `systemctl stop` never waits out the bounded drains. The same signal again within 200 ms of the
// first counts as the first one delivered twice (`timeout` signals the child and its process group), not as a second
// one.
//
// The signals are taken by one thread with sigwait rather than by a handler: a handler would
// have to be swapped at the first signal, and a blocked main thread (a full standard output
// pipe) could not act on a handler's note, while the waiting thread ends the process itself.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "log/log.h"

namespace echovane::runtime {

// Blocks the stop signals in the calling thread (threads started later inherit that) and
// starts the thread that waits for them. Call it once, before any other thread exists.
// Until an InterruptListener exists, a stop signal ends the process by the signal, SIGINT and
// SIGTERM also when they were ignored at start (a shell starts a background job with SIGINT
// ignored). A SIGHUP that was ignored at start (`nohup`) stays ignored throughout.
std::error_code install_stop_signals();

namespace detail {
struct Mailbox;
}

// Starts listening when constructed, so a stop signal that arrives while a run is still
// setting up is held until wait() instead of killing the process half set up. One at a time.
class InterruptListener {
 public:
  explicit InterruptListener(asio::any_io_executor ex);
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  // Completes when a stop signal has arrived; from then on the process is stopping. An error
  // means the signals cannot be listened for (install_stop_signals() did not run or failed);
  // the run then shuts down at once.
  asio::awaitable<std::error_code> wait();

  // What ended wait_until().
  enum class Stop {
    Signal,    // a stop signal arrived; received() says which
    Deadline,  // the deadline passed first
    Failed,    // the signals cannot be listened for (as an error from wait())
  };
  // As wait(), but also completes when `deadline` has passed. Either way the process is
  // stopping from then on: a stop signal during the shutdown that follows ends it at once.
  asio::awaitable<Stop> wait_until(std::chrono::steady_clock::time_point deadline);

  // Call before waiting: the run drains its sessions when it stops. The stop (a signal or the
  // deadline) then starts the drain, the next stop signal ends the drain at once (the run
  // still prints its final record and ends normally), and only a signal after that one ends
  // the process with 128 + its number. The first signal again within the repeat window is still
  // the same request.
  void drain_on_stop();
  // Once the stop has come: completes when the stop signal that ends the drain arrives (true),
  // or after end_drain() (false). On this listener's executor, one waiter at a time.
  asio::awaitable<bool> wait_drain_cut();
  // The drain is over: wait_drain_cut() completes with false (unless a signal ended it), and
  // from now on any stop signal ends the process at once.
  void end_drain();

  // The signal that ended wait(), 0 before one has arrived.
  int received() const;
  // Why wait() failed, or nothing.
  std::error_code error() const noexcept { return error_; }

 private:
  asio::steady_timer wake_;
  std::shared_ptr<detail::Mailbox> mailbox_;
  std::error_code error_;
  bool drain_over_ = false;
};

// The wait-for-the-signal phase of a run: returns once the run is to stop, after logging why
// (INFO "Shutdown signal received, stopping {stopping}", the ERROR of a listener that failed,
// or, once `deadline` has passed, INFO "Duration reached, stopping {stopping}"). True when the
// deadline ended it.
asio::awaitable<bool> wait_for_shutdown(InterruptListener& interrupt, log::Target target, std::string_view stopping,
                                        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace echovane::runtime
