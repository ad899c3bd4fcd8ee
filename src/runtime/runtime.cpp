#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <latch>

#include "socket/fd_limit.h"

namespace echovane::runtime {

std::size_t available_processors() noexcept {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

// Makes the context's reactor (an epoll, an eventfd and a timerfd descriptor) now. Made lazily,
// by the first socket or timer on the context, it would take its descriptors in the middle of
// a mode's socket set-up, and running out there would end the start with the reactor's own
// exception instead of the bind error of the socket that did not fit.
void make_reactor(asio::io_context& ctx) { asio::steady_timer reactor(ctx); }

}  // namespace

WorkerSet::WorkerSet(std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  workers_.reserve(workers);
  try {
    start(workers);
  } catch (...) {
    // Join the threads that did start, so a failed build reports its cause instead of
    // terminating on a joinable std::thread.
    stop();
    throw;
  }
}

void WorkerSet::start(std::size_t workers) {
  // Three descriptors per reactor, one reactor per context: on a machine with hundreds of
  // processors that alone can pass the usual soft limit.
  socket::ensure_fd_limit(3 * (workers + 1));
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    // Each context is run by exactly one thread; the hint lets Asio optimise for that while
    // keeping the locking that posts and registrations from the main thread need.
    w->ctx = std::make_unique<asio::io_context>(1);
    make_reactor(*w->ctx);
    w->guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(w->ctx->get_executor());
    asio::io_context* ctx = w->ctx.get();
    w->thread = std::thread([ctx] { ctx->run(); });
    workers_.push_back(std::move(w));
  }
  // Ready once every worker thread is in its loop and has polled its reactor: the handler
  // posted here runs after the reactor's first turn. Posted only now that nothing more can
  // throw, since the latch lives on this frame.
  std::latch running(static_cast<std::ptrdiff_t>(workers));
  for (auto& w : workers_) asio::post(*w->ctx, [&running] { running.count_down(); });
  running.wait();
}

WorkerSet::~WorkerSet() {
  stop();
  // The contexts go before the threads' records, each with its reactor's socket records and
  // whatever was still queued on it.
  for (auto& w : workers_) w->ctx.reset();
}

asio::io_context& WorkerSet::next() noexcept {
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->ctx;
}

void WorkerSet::keep(std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = workers; i < workers_.size(); ++i) {
    workers_[i]->guard.reset();
    workers_[i]->ctx->stop();
  }
  for (std::size_t i = workers; i < workers_.size(); ++i) workers_[i]->thread.join();
  if (workers < workers_.size()) workers_.resize(workers);
  next_.store(0, std::memory_order_relaxed);
}

void WorkerSet::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) {
    w->guard.reset();
    w->ctx->stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = available_processors();
  make_reactor(main_);
  workers_ = std::make_unique<WorkerSet>(workers);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_main_until(const std::atomic<bool>& done) {
  while (!done) {
    main_.restart();
    main_.run_one();
  }
}

}  // namespace echovane::runtime
