#include "runtime/signal.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

namespace echovane::runtime {

InterruptListener::InterruptListener(asio::any_io_executor ex) : signals_(std::move(ex)) {
  signals_.add(SIGINT, add_error_);
}

asio::awaitable<std::error_code> InterruptListener::wait() {
  if (add_error_) co_return add_error_;
  auto [ec, signo] = co_await signals_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)signo;
  co_return ec;
}

}  // namespace echovane::runtime
