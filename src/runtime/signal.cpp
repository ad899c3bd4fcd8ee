#include "runtime/signal.h"

#include <pthread.h>

#include <array>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/nothrow.h"

namespace echovane::runtime {

namespace detail {
// What the signal thread hands to the listener. Guarded by the state's mutex.
struct Mailbox {
  asio::any_io_executor ex;
  asio::steady_timer* wake = nullptr;  // the listener's timer; null once the listener is gone
  int signo = 0;
  bool drains = false;  // the stop starts a drain that the next stop signal ends
  int cut_signo = 0;    // the signal that ended the drain, 0 before one has
};
}  // namespace detail

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// The same signal again this soon after the one that started the shutdown is the same request
// delivered twice, not an impatient second one: `timeout` sends its signal to the child and
// then to the child's process group, so the child usually gets it twice, microseconds apart.
constexpr std::chrono::milliseconds kRepeatWindow{200};

enum class Phase {
  Idle,       // no run is listening: a signal has the effect it had at start
  Listening,  // the next signal goes to the listener
  Draining,   // a run is draining its sessions: the next signal ends the drain
  Stopping,   // a run is shutting down: a signal ends the process at once
};

struct State {
  std::mutex mutex;
  bool installed = false;
  std::error_code install_error;
  sigset_t taken{};  // the signals the thread waits for
  Phase phase = Phase::Idle;
  int first_signo = 0;  // the signal that started the shutdown, 0 when a deadline did
  std::chrono::steady_clock::time_point first_at;
  std::shared_ptr<detail::Mailbox> current;  // the listener's, while one exists
};

// Never destroyed: the signal thread may use it while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// The signal's default effect, whatever its disposition at start: the process dies by it.
[[noreturn]] void die_by(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(signo);
  std::_Exit(128 + signo);
}

void on_signal(int signo) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  switch (s.phase) {
    case Phase::Idle:
      // Whatever its disposition at start: a SIGHUP ignored then is never taken at all.
      lock.unlock();
      die_by(signo);
    case Phase::Listening: {
      s.phase = s.current->drains ? Phase::Draining : Phase::Stopping;
      s.first_signo = signo;
      s.first_at = std::chrono::steady_clock::now();
      s.current->signo = signo;
      // The listener's timer belongs to its executor's thread: wake it there.
      asio::post(s.current->ex, [box = s.current] {
        std::lock_guard guard(state().mutex);
        if (box->wake) box->wake->cancel();
      });
      return;
    }
    case Phase::Draining: {
      if (signo == s.first_signo && std::chrono::steady_clock::now() - s.first_at < kRepeatWindow) return;
      s.phase = Phase::Stopping;
      // The next one, even the same signal at once, ends the process.
      s.first_signo = 0;
      if (!s.current) return;
      s.current->cut_signo = signo;
      asio::post(s.current->ex, [box = s.current] {
        std::lock_guard guard(state().mutex);
        if (box->wake) box->wake->cancel();
      });
      return;
    }
    case Phase::Stopping:
      if (signo == s.first_signo && std::chrono::steady_clock::now() - s.first_at < kRepeatWindow) return;
      std::_Exit(128 + signo);
  }
}

// The deadline has passed: the process is stopping now, unless a signal came first.
bool stop_at_deadline(const detail::Mailbox& box) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (box.signo != 0) return false;
  s.phase = box.drains ? Phase::Draining : Phase::Stopping;
  return true;
}

void wait_for_signals(sigset_t set) {
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) == 0) on_signal(signo);
  }
}

}  // namespace

std::error_code install_stop_signals() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return s.install_error;
  s.installed = true;
  sigemptyset(&s.taken);
  for (const int signo : kStopSignals) {
    struct sigaction old {};
    sigaction(signo, nullptr, &old);
    // SIGINT and SIGTERM are taken even when ignored at start, in every phase: a shell starts
    // background jobs with SIGINT ignored, and `kill -INT` must still stop them. An ignored
    // SIGHUP is left alone, since ignoring it is what `nohup` asks for.
    if (signo == SIGHUP && old.sa_handler == SIG_IGN) continue;
    sigaddset(&s.taken, signo);
  }
  if (const int err = pthread_sigmask(SIG_BLOCK, &s.taken, nullptr); err != 0) {
    s.install_error = std::error_code(err, std::generic_category());
    return s.install_error;
  }
  try {
    std::thread(wait_for_signals, s.taken).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &s.taken, nullptr);
    s.install_error = e.code();
  }
  return s.install_error;
}

InterruptListener::InterruptListener(asio::any_io_executor ex) : wake_(ex) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.installed) {
    error_ = std::make_error_code(std::errc::operation_not_supported);
    return;
  }
  if (s.install_error) {
    error_ = s.install_error;
    return;
  }
  mailbox_ = std::make_shared<detail::Mailbox>();
  mailbox_->ex = std::move(ex);
  mailbox_->wake = &wake_;
  s.current = mailbox_;
  if (s.phase == Phase::Idle) s.phase = Phase::Listening;
}

InterruptListener::~InterruptListener() {
  if (!mailbox_) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  mailbox_->wake = nullptr;
  if (s.current == mailbox_) {
    s.current.reset();
    // A run that ends without a signal (a start-up failure) leaves the process as it was.
    if (s.phase == Phase::Listening) s.phase = Phase::Idle;
  }
}

asio::awaitable<std::error_code> InterruptListener::wait() {
  if (error_) co_return error_;
  (void)co_await wait_until(asio::steady_timer::time_point::max());
  co_return std::error_code{};
}

asio::awaitable<InterruptListener::Stop> InterruptListener::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (error_) co_return Stop::Failed;
  for (;;) {
    if (received() != 0) co_return Stop::Signal;
    wake_.expires_at(deadline);
    auto [ec] = co_await wake_.async_wait(runtime::use_nothrow);
    if (ec) continue;  // woken by the signal thread
    co_return stop_at_deadline(*mailbox_) ? Stop::Deadline : Stop::Signal;
  }
}

void InterruptListener::drain_on_stop() {
  if (!mailbox_) return;
  std::lock_guard lock(state().mutex);
  mailbox_->drains = true;
}

asio::awaitable<bool> InterruptListener::wait_drain_cut() {
  if (!mailbox_) co_return false;
  for (;;) {
    {
      std::lock_guard lock(state().mutex);
      if (mailbox_->cut_signo != 0) co_return true;
    }
    if (drain_over_) co_return false;
    wake_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wake_.async_wait(runtime::use_nothrow);
  }
}

void InterruptListener::end_drain() {
  {
    // From here on a stop signal ends the process at once, as after any run's first stop.
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (st.phase == Phase::Draining) st.phase = Phase::Stopping;
  }
  drain_over_ = true;
  wake_.cancel();
}

int InterruptListener::received() const {
  if (!mailbox_) return 0;
  std::lock_guard lock(state().mutex);
  return mailbox_->signo;
}

asio::awaitable<bool> wait_for_shutdown(InterruptListener& interrupt, log::Target target, std::string_view stopping,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Named first: GCC 12 miscompiles a co_await in a switch condition (it traps).
  const auto stop = co_await interrupt.wait_until(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  switch (stop) {
    case InterruptListener::Stop::Failed:
      log::emit(log::Level::Error, target, "Failed to listen for shutdown signal: {}", interrupt.error().message());
      co_return false;
    case InterruptListener::Stop::Signal:
      log::emit(log::Level::Info, target, "Shutdown signal received, stopping {}", stopping);
      co_return false;
    case InterruptListener::Stop::Deadline:
      log::emit(log::Level::Info, target, "Duration reached, stopping {}", stopping);
      co_return true;
  }
  co_return false;
}

}  // namespace echovane::runtime
