#pragma once
// Template part of Runtime::block_on.
#include <asio/co_spawn.hpp>

#include <optional>

namespace echovane::runtime {

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    run_main_until(done);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    run_main_until(done);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace echovane::runtime
