#pragma once
// Listening for the interrupt signal (SIGINT) that ends a run.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include <system_error>

namespace echovane::runtime {

// Starts listening when constructed, so an interrupt that arrives while a run is still
// setting up is held until wait() instead of killing the process half set up.
class InterruptListener {
 public:
  explicit InterruptListener(asio::any_io_executor ex);

  // Completes when SIGINT has arrived. An error means the handler could not be installed (or
  // the wait failed); the run then shuts down at once.
  asio::awaitable<std::error_code> wait();

 private:
  asio::signal_set signals_;
  std::error_code add_error_;
};

}  // namespace echovane::runtime
