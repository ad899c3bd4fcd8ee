#pragma once
#include <asio/awaitable.hpp>

#include <system_error>

namespace echovane::runtime {

// Waits for SIGINT on the current executor. An error means the handler could not be installed.
asio::awaitable<std::error_code> wait_for_interrupt();

}  // namespace echovane::runtime
