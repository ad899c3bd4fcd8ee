#include "runtime/signal.h"

#include <asio/use_awaitable.hpp>

#include <csignal>

#include "runtime/nothrow.h"

namespace echovane::runtime {

InterruptListener::InterruptListener(asio::any_io_executor ex) : signals_(std::move(ex)) {
  signals_.add(SIGINT, add_error_);
}

asio::awaitable<std::error_code> InterruptListener::wait() {
  if (add_error_) co_return add_error_;
  auto [ec, signo] = co_await signals_.async_wait(runtime::use_nothrow);
  (void)signo;
  co_return ec;
}

}  // namespace echovane::runtime
