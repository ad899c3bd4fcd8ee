#pragma once
// The completion token for awaiting an Asio operation without exceptions: the awaited result
// is a tuple whose first element is the error_code. Failures on sockets and timers are
// expected outcomes here (cancellation above all), not exceptional ones.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace echovane {

inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// The tasks of the runtime and the sessions spell it runtime::use_nothrow.
namespace runtime {
using echovane::use_nothrow;
}  // namespace runtime

}  // namespace echovane
