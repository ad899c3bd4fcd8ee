// The stop signals, in child processes (the layer is process-wide and ends processes): the
// first signal ends a run's wait, a second one the process with 128 + its number, and without
// a listener a signal keeps the effect it had at start.
#include "runtime/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace echovane::runtime {
namespace {

using namespace std::chrono_literals;

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits on `listener` on a fresh context for at most 10 s; the child exits 90 if that fails.
void wait_or_exit(asio::io_context& ctx, InterruptListener& listener) {
  bool done = false;
  std::error_code ec;
  asio::co_spawn(ctx, listener.wait(), [&](std::exception_ptr, std::error_code e) {
    ec = e;
    done = true;
  });
  ctx.run_for(10s);
  if (!done || ec) std::_Exit(90);
}

// Gives a signal sent just before time to end the child; exits 93 if it does not.
[[noreturn]] void wait_to_be_ended() {
  std::this_thread::sleep_for(10s);
  std::_Exit(93);
}

TEST_F(StopSignals, FirstEndsTheWaitAndASecondEndsTheProcessWith128PlusItsNumber) {
  struct Case {
    int first, second;
  };
  const Case cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGINT, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    EXPECT_EXIT(
        {
          if (install_stop_signals()) std::_Exit(91);
          asio::io_context ctx;
          InterruptListener listener(ctx.get_executor());
          // Sent before the wait starts: held, not lost and not fatal.
          ::kill(::getpid(), c.first);
          wait_or_exit(ctx, listener);
          if (listener.received() != c.first) std::_Exit(92);
          // The same signal again at once would be taken for the first one delivered twice.
          if (c.second == c.first) std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), c.second);
          wait_to_be_ended();
        },
        ::testing::ExitedWithCode(128 + c.second), "");
  }
}

// `timeout` signals its child and then the child's process group: the same signal twice, at
// once. The repeat is the first signal again, not a second one; another signal still ends it.
TEST_F(StopSignals, TheSameSignalAgainAtOnceIsTheFirstDeliveredTwice) {
  EXPECT_EXIT(
      {
        if (install_stop_signals()) std::_Exit(91);
        asio::io_context ctx;
        InterruptListener listener(ctx.get_executor());
        const auto sent = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGTERM);
        wait_or_exit(ctx, listener);
        // A machine too loaded to repeat it within the window leaves only the end to check.
        if (std::chrono::steady_clock::now() - sent < 150ms) {
          ::kill(::getpid(), SIGTERM);
          std::this_thread::sleep_for(50ms);
        }
        ::kill(::getpid(), SIGINT);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

// Before a run listens (a client still probing), a stop signal ends the process by the
// signal, also SIGINT or SIGTERM ignored at start (a script's background job); a SIGHUP
// ignored at start (`nohup`) stays ignored, and the child then ends by its own exit.
TEST_F(StopSignals, WithoutAListenerASignalEndsTheProcessByTheSignal) {
  struct Case {
    int signo;
    bool ignored_at_start;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signo << (c.ignored_at_start ? " ignored at start" : ""));
    auto child = [&c] {
      if (c.ignored_at_start) std::signal(c.signo, SIG_IGN);
      if (install_stop_signals()) std::_Exit(91);
      ::kill(::getpid(), c.signo);
      if (c.signo == SIGHUP) {
        std::this_thread::sleep_for(200ms);
        std::_Exit(0);
      }
      wait_to_be_ended();
    };
    if (c.signo == SIGHUP) {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signo), "");
    }
  }
  // A run that ended without a signal (a start-up failure) leaves the process as it was.
  EXPECT_EXIT(
      {
        if (install_stop_signals()) std::_Exit(91);
        asio::io_context ctx;
        { InterruptListener listener(ctx.get_executor()); }
        ::kill(::getpid(), SIGHUP);
        wait_to_be_ended();
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

// A background job of a shell starts with SIGINT ignored and must still stop on it; `nohup`
// ignores SIGHUP, and then it stays ignored. SIGHUP is the lower number, so it would be
// taken first if it were taken at all.
TEST_F(StopSignals, SigintIgnoredAtStartIsTakenAndSighupIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
        if (install_stop_signals()) std::_Exit(91);
        asio::io_context ctx;
        InterruptListener listener(ctx.get_executor());
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGINT);
        wait_or_exit(ctx, listener);
        std::_Exit(listener.received() == SIGINT ? 0 : 92);
      },
      ::testing::ExitedWithCode(0), "");
}

// A run that stops at its deadline is stopping as after a first signal: the next signal ends
// the process at once.
TEST_F(StopSignals, DeadlineEndsTheWaitAndASignalAfterItEndsTheProcess) {
  EXPECT_EXIT(
      {
        if (install_stop_signals()) std::_Exit(91);
        asio::io_context ctx;
        InterruptListener listener(ctx.get_executor());
        auto stop = InterruptListener::Stop::Failed;
        asio::co_spawn(ctx, listener.wait_until(std::chrono::steady_clock::now() + 50ms),
                       [&stop](std::exception_ptr, InterruptListener::Stop s) { stop = s; });
        ctx.run_for(10s);
        if (stop != InterruptListener::Stop::Deadline || listener.received() != 0) std::_Exit(92);
        ::kill(::getpid(), SIGTERM);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// Waits for the signal that cuts a drain, for at most 10 s; the child exits 94 if none came.
void wait_cut_or_exit(asio::io_context& ctx, InterruptListener& listener) {
  bool cut = false;
  ctx.restart();
  asio::co_spawn(ctx, listener.wait_drain_cut(), [&cut](std::exception_ptr, bool c) { cut = c; });
  ctx.run_for(10s);
  if (!cut) std::_Exit(94);
}

// A run that drains: the stop (a signal or the deadline) starts the drain, the next signal ends
// the drain and not the process (the same signal at once is still the first delivered twice),
// and the one after that ends the process with 128 + its number.
TEST_F(StopSignals, WhileDrainingTheSecondSignalEndsTheDrainAndAThirdTheProcess) {
  struct Case {
    int first, second, third;
    bool by_deadline;  // the drain starts at the deadline; `first` is not sent
  };
  const Case cases[] = {{SIGINT, SIGINT, SIGINT, false}, {SIGTERM, SIGINT, SIGHUP, false}, {0, SIGINT, SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second << " then " << c.third);
    EXPECT_EXIT(
        {
          if (install_stop_signals()) std::_Exit(91);
          asio::io_context ctx;
          InterruptListener listener(ctx.get_executor());
          listener.drain_on_stop();
          if (c.by_deadline) {
            asio::co_spawn(ctx, listener.wait_until(std::chrono::steady_clock::now() + 50ms), asio::detached);
            ctx.run_for(10s);
          } else {
            ::kill(::getpid(), c.first);
            wait_or_exit(ctx, listener);
            // The first signal again at once is the same request, and leaves the drain alone.
            ::kill(::getpid(), c.first);
          }
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), c.second);
          wait_cut_or_exit(ctx, listener);
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), c.third);
          wait_to_be_ended();
        },
        ::testing::ExitedWithCode(128 + c.third), "");
  }
  // A drain that ends by itself leaves the process stopping: the next signal ends it at once.
  EXPECT_EXIT(
      {
        if (install_stop_signals()) std::_Exit(91);
        asio::io_context ctx;
        InterruptListener listener(ctx.get_executor());
        listener.drain_on_stop();
        ::kill(::getpid(), SIGINT);
        wait_or_exit(ctx, listener);
        listener.end_drain();
        bool cut = true;
        ctx.restart();
        asio::co_spawn(ctx, listener.wait_drain_cut(), [&cut](std::exception_ptr, bool v) { cut = v; });
        ctx.run_for(10s);
        if (cut) std::_Exit(95);
        std::this_thread::sleep_for(300ms);
        ::kill(::getpid(), SIGTERM);
        wait_to_be_ended();
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(StopSignalsNotInstalled, WaitReportsTheFailureAtOnce) {
  asio::io_context ctx;
  InterruptListener listener(ctx.get_executor());
  std::error_code ec;
  asio::co_spawn(ctx, listener.wait(), [&](std::exception_ptr, std::error_code e) { ec = e; });
  ctx.run_for(5s);
  EXPECT_EQ(ec, std::errc::operation_not_supported);
}

}  // namespace
}  // namespace echovane::runtime
