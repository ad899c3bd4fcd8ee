#pragma once
// Spawning tasks with process-unique ids, cancelling them and joining them.
//
// A task runs on the context it is spawned on (usually a worker); its handle lives on the
// spawner's "home" executor (the main context), and all of the handle's bookkeeping happens
// there, so it needs no lock: the task's completion is posted home.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace echovane::runtime {

using TaskId = std::uint64_t;

// A new id, unique among the tasks of the process (starting at 1).
TaskId next_task_id() noexcept;

enum class TaskEnd {
  Normal,     // the task returned by itself before anyone asked it to stop
  Cancelled,  // it ended after cancel() (by returning or with operation_aborted)
  Crashed,    // it ended with any other exception
};

struct JoinResult {
  TaskEnd end = TaskEnd::Normal;
  std::string what;  // the exception's text for a crash
};

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}

  bool finished() const noexcept;
  // Requests cancellation; the signal is emitted on the task's own executor. Call it from the
  // home executor. Cancel every task of a set before joining any of them.
  void cancel();
  // Waits for the task to end. Await on the home executor only.
  asio::awaitable<JoinResult> join();
  // join() with a time limit: nothing when the task is still running after `limit`.
  asio::awaitable<std::optional<JoinResult>> join_for(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<detail::TaskState> s_;
};

// Starts `task` on `where` with the given id; the handle reports to `home`.
TaskHandle spawn(asio::any_io_executor home, asio::io_context& where, TaskId id, asio::awaitable<void> task);

// Cancels every task of `tasks` first, so that none keeps running while an earlier one winds
// down, then joins them in order and hands each result to `on_end` as it arrives.
asio::awaitable<void> stop_all(std::vector<TaskHandle>& tasks, std::function<void(const JoinResult&)> on_end);

}  // namespace echovane::runtime
