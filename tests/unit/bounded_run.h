#pragma once
// Test helpers for coroutines: a timer wait, and running one coroutine on a fresh
// single-threaded context with a time limit, so that a test never hangs.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace echovane::testing {

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs `task` for at most `limit`; false if it did not end. Its exception is rethrown.
template <typename T>
bool run_bounded(asio::awaitable<T> task, std::optional<T>& out,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  asio::io_context ctx;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  ctx.run_for(limit);
  if (error) std::rethrow_exception(error);
  return done;
}

}  // namespace echovane::testing
