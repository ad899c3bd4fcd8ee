#pragma once
// Template part of Runtime::block_on.
#include <asio/co_spawn.hpp>
#include <optional>

namespace echovane::runtime {

namespace detail {
// Keeps the result in the caller's frame, so T needs no default constructor (co_spawn's own
// completion for awaitable<T> would default-construct it when the task throws).
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  auto on_end = [&](std::exception_ptr e) {
    error = e;
    done = true;
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_, std::move(task), on_end);
    run_main_until(done);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(main_, detail::store_result(std::move(task), result), on_end);
    run_main_until(done);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace echovane::runtime
