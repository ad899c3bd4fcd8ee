#include "runtime/signal.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

namespace echovane::runtime {

asio::awaitable<std::error_code> wait_for_interrupt() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  std::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return ec;
  auto [wait_ec, signo] = co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)signo;
  co_return wait_ec;
}

}  // namespace echovane::runtime
