/*
 * Runs a coroutine on one executor and lets its owner cancel and await it from another, without a
 * lock. spawn() builds one state that both sides share; cancel() posts a signal across to the
 * task's executor, and the task's end posts its outcome back, where it is stored before the waiter
 * is woken. join() and join_for() read the outcome from that state, so it can still be fetched
 * after the task has ended.
 */
#include "runtime/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <system_error>

namespace echovane::runtime {
namespace detail {

struct TaskState {
  // `waiter` is built from the member `home`, as `h` has been moved from by then, so `home` must
  // stay declared before it.
  TaskState(asio::any_io_executor h, asio::io_context& w, TaskId i)
      : home(std::move(h)), where(w.get_executor()), id(i), waiter(home) {}

  asio::any_io_executor home;
  asio::io_context::executor_type where;
  TaskId id;
  // Touched only on the task's executor.
  asio::cancellation_signal signal;
  bool ended = false;  // the coroutine has completed; a late cancel must not reach its state
  // Touched only on the home executor.
  bool cancel_requested = false;
  bool done = false;
  JoinResult result;
  asio::steady_timer waiter;  // woken (cancelled) when the task's end arrives home
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

// A plain return counts as Cancelled once cancel() was called; operation_aborted counts as
// Cancelled even without a call.
JoinResult classify(std::exception_ptr e, bool cancel_requested) {
  if (!e) return {cancel_requested ? TaskEnd::Cancelled : TaskEnd::Normal, {}};
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return {TaskEnd::Cancelled, {}};
    return {TaskEnd::Crashed, err.what()};
  } catch (const std::exception& err) {
    return {TaskEnd::Crashed, err.what()};
  } catch (...) {
    return {TaskEnd::Crashed, "unknown exception"};
  }
}

}  // namespace

TaskId next_task_id() noexcept {
  static std::atomic<TaskId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool TaskHandle::finished() const noexcept { return s_ && s_->done; }

void TaskHandle::cancel() {
  if (!s_ || s_->done) return;
  s_->cancel_requested = true;
  // A cancellation signal is not thread-safe, so it is emitted where the task runs. The copied
  // pointer keeps the state alive until then.
  asio::post(s_->where, [s = s_] {
    if (!s->ended) s->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<JoinResult> TaskHandle::join() {
  if (!s_) co_return JoinResult{};
  // Tested before waiting, because cancelling the timer wakes only waits already pending and the
  // task may have ended earlier.
  while (!s_->done) {
    s_->waiter.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await s_->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return s_->result;
}

asio::awaitable<std::optional<JoinResult>> TaskHandle::join_for(std::chrono::steady_clock::duration limit) {
  if (!s_) co_return JoinResult{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s_->done && std::chrono::steady_clock::now() < deadline) {
    s_->waiter.expires_at(deadline);
    asio::error_code ec;
    co_await s_->waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A result that is home by now is returned even if the deadline has passed.
  if (!s_->done) co_return std::nullopt;
  co_return s_->result;
}

TaskHandle spawn(asio::any_io_executor home, asio::io_context& where, TaskId id, asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>(std::move(home), where, id);
  auto on_end = [state](std::exception_ptr e) {
    // Runs on the task's executor.
    state->ended = true;
    state->signal.slot().clear();
    // The outcome is classified at home because `cancel_requested` belongs to that executor.
    asio::post(state->home, [state, e] {
      state->result = classify(e, state->cancel_requested);
      state->done = true;
      state->waiter.cancel();
    });
  };
  asio::co_spawn(where, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
  return TaskHandle(std::move(state));
}

asio::awaitable<void> stop_all(std::vector<TaskHandle>& tasks, std::function<void(const JoinResult&)> on_end) {
  for (auto& t : tasks) t.cancel();
  for (auto& t : tasks) {
    // An empty handle gives a Normal result at once, and `on_end` still gets it.
    const JoinResult r = co_await t.join();
    on_end(r);
  }
}

}  // namespace echovane::runtime
