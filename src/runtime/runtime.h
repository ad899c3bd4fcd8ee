#pragma once
// The task runtime: one io_context per worker thread (a context shared by many threads stops
// scaling after a few), plus the main thread's own context, which runs the launcher, the mode's
// run and its statistics task. A session and everything it touches live on one worker thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace echovane::runtime {

// The processors the process may run on: its affinity mask (as `taskset` sets it), or the
// machine's count where there is none. At least 1.
std::size_t available_processors() noexcept;

// Worker threads, one io_context each, that run until the set is stopped. The runtime has one
// set for the mode's sessions; a run can start another for a batch of work that comes and goes
// while the run goes on. Dropping such a set gives back what a context and a thread that live
// on would keep for reuse: its reactor's record of every socket it ever held (Asio frees those
// only with the context) and, as its threads end, their allocator caches.
class WorkerSet {
 public:
  // Starts `workers` (at least 1) and returns once each is in its loop. Throws what starting a
  // thread or a context throws, after joining those that started.
  explicit WorkerSet(std::size_t workers);
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;
  // Stops and joins the workers and frees their contexts, with whatever is still queued there.
  // Never from one of its own threads.
  ~WorkerSet();

  asio::io_context& at(std::size_t i) noexcept { return *workers_[i % workers_.size()]->ctx; }
  // Round-robin over the workers, for spreading sessions.
  asio::io_context& next() noexcept;
  std::size_t size() const noexcept { return workers_.size(); }
  // Stops and joins the workers beyond the first `workers` (at least 1). Only before anything
  // has been placed on them, and only from the thread that owns the set.
  void keep(std::size_t workers);
  // Stops the workers now; their contexts stay until the set is destroyed.
  void stop();

 private:
  struct Worker {
    std::unique_ptr<asio::io_context> ctx;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  void start(std::size_t workers);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

class Runtime {
 public:
  // `workers` = 0 means one worker per processor available to the process.
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins the workers; tasks still running there are dropped without completing.
  ~Runtime();

  asio::io_context& main() noexcept { return main_; }
  WorkerSet& workers() noexcept { return *workers_; }
  asio::io_context& worker(std::size_t i) noexcept { return workers_->at(i); }
  // Round-robin over the workers, for spreading sessions.
  asio::io_context& next_worker() noexcept { return workers_->next(); }
  std::size_t worker_count() const noexcept { return workers_->size(); }
  // Stops and joins the workers beyond the first `workers` (at least 1), for a mode that needs
  // fewer than were started. Only before anything has been placed on a worker, and only from
  // the main thread: the workers' contexts are taken out of the round-robin here.
  void keep_workers(std::size_t workers) { workers_->keep(workers); }

  // Runs `task` on the main context, on the calling thread, until it completes, and returns its
  // result. An exception escaping the task is rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> task);

  // Stops the workers now (also done by the destructor).
  void shutdown() { workers_->stop(); }

 private:
  void run_main_until(const std::atomic<bool>& done);

  asio::io_context main_;
  std::unique_ptr<WorkerSet> workers_;
};

}  // namespace echovane::runtime

#include "runtime/runtime_impl.h"
