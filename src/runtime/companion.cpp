#include "runtime/companion.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "common/nothrow.h"

namespace echovane::runtime {
namespace {

// A task stopped by its owner may end with operation_aborted thrown from its next co_await;
// that is the stop it was asked for, not a failure.
std::exception_ptr real_failure(std::exception_ptr e) {
  if (!e) return e;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return nullptr;
  } catch (...) {
  }
  return e;
}

}  // namespace

std::shared_ptr<Companion> Companion::start(asio::any_io_executor ex, asio::awaitable<void> task,
                                            std::function<void()> on_failure) {
  auto c = std::make_shared<Companion>(ex);
  c->on_failure_ = std::move(on_failure);
  auto on_end = [c](std::exception_ptr e) {
    c->done_ = true;
    c->failure_ = real_failure(e);
    c->done_timer_.cancel();
    if (c->failure_ && c->on_failure_) c->on_failure_();
  };
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(c->signal_.slot(), std::move(on_end)));
  return c;
}

asio::awaitable<void> Companion::stop() {
  if (!done_) signal_.emit(asio::cancellation_type::terminal);
  while (!done_) {
    done_timer_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await done_timer_.async_wait(runtime::use_nothrow);
  }
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

}  // namespace echovane::runtime
